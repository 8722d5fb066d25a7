// The disk as the filing and the record reach it: every call that creates, writes, flushes,
// names or removes a mail file or a record file goes through one FileSystem, so that a test can
// put one in its place that counts the calls or fails a chosen one (tests/faulty_file_system.h).
// The real one forwards to the operating system through the platform shims. Every call returns
// an Error of Kind::kSystem built where the call failed: `doing` (what the call was for, naming
// the file), then the errno text, with the errno value kept.
#ifndef MAILTRAWL_FILE_SYSTEM_H_
#define MAILTRAWL_FILE_SYSTEM_H_

#include <cstddef>
#include <string>

#include "error.h"
#include "unique_fd.h"

class FileSystem {
 public:
  // The calls, one name each, for a test that fails or counts one kind of them.
  enum class Call {
    kOpen,            // openAt()
    kCreateUnnamed,   // createUnnamed()
    kWrite,           // write()
    kReadAt,          // readAt()
    kTruncate,        // truncate()
    kSyncFile,        // sync(fd, SyncTarget::kFile or kFolder)
    kSyncFileSystem,  // sync(fd, SyncTarget::kFileSystem)
    kRename,          // rename()
    kRenameNoReplace, // renameNoReplace()
    kNameUnnamed,     // nameUnnamed()
    kRemove,          // remove()
    kSetAttribute,    // setAttribute()
  };
  // What a sync makes durable: one file's data and metadata, the names in a folder, or the
  // whole file system that holds the descriptor.
  enum class SyncTarget { kFile, kFolder, kFileSystem };

  virtual ~FileSystem() = default;

  // The file system of this machine. Lives as long as the process.
  static FileSystem* real();

  // openat(dirFd, name, flags, mode) into *fd; O_CLOEXEC is always added. dirFd may be AT_FDCWD
  // and name a path.
  virtual Error openAt(int dirFd, const std::string& name, int flags, unsigned mode,
                       UniqueFd* fd, const std::string& doing) = 0;
  // A file without a name in `folder`, open for writing, mode 0600 (platform::createUnnamed).
  virtual Error createUnnamed(const std::string& folder, UniqueFd* fd) = 0;
  // Writes all `length` bytes (short writes completed, EINTR retried).
  virtual Error write(int fd, const char* data, size_t length, const std::string& doing) = 0;
  // pread of at most `length` bytes at `offset`; *got is how many came (0 at the end).
  virtual Error readAt(int fd, char* data, size_t length, long long offset, size_t* got,
                       const std::string& doing) = 0;
  // ftruncate to `length` bytes.
  virtual Error truncate(int fd, long long length, const std::string& doing) = 0;
  // fsync of a file or a folder, or syncfs of the file system behind fd.
  virtual Error sync(int fd, SyncTarget target, const std::string& doing) = 0;
  // renameat within the folder dirFd, replacing what `to` names.
  virtual Error rename(int dirFd, const std::string& from, const std::string& to,
                       const std::string& doing) = 0;
  // Moves `from` to `to` (paths, or names in dirFd when dirFd is not AT_FDCWD) only if nothing
  // is named `to` (errno EEXIST when it is): platform::renameNoReplaceAt / renameNoReplace.
  virtual Error renameNoReplace(int dirFd, const std::string& from, const std::string& to) = 0;
  // Gives the unnamed file `fd` the name `to`, only if the name is free (platform::nameUnnamed).
  virtual Error nameUnnamed(int fd, const std::string& to) = 0;
  // unlinkat(dirFd, name, 0).
  virtual Error remove(int dirFd, const std::string& name, const std::string& doing) = 0;
  // The extended attribute "user." + name on the open file (platform::setAttribute).
  virtual Error setAttribute(int fd, const std::string& name, const std::string& value) = 0;
};

#endif  // MAILTRAWL_FILE_SYSTEM_H_
