/*
 * Carries out the file operations of the FileSystem interface on the real disk. Plain POSIX calls
 * are made here and their errno becomes a kSystem error; the rest is handed to the platform
 * functions, whose errors pass through unchanged. The object keeps no state, so one instance
 * serves every caller, and descriptors stay the caller's to manage.
 */
#include "file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

namespace {

// Takes errno by value, so that it is read before building the strings can change it.
Error failure(const std::string& doing, int err) {
  return Error::fromErrno(Error::Kind::kSystem, doing, err);
}

// The operating system's file system, through the platform shims.
class RealFileSystem : public FileSystem {
 public:
  Error openAt(int dirFd, const std::string& name, int flags, unsigned mode, UniqueFd* fd,
               const std::string& doing) override {
    int got;
    do {
      got = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (got < 0 && errno == EINTR);
    // *fd is replaced only on success; after a failure it still holds what it held before.
    if (got < 0) return failure(doing, errno);
    fd->reset(got);
    return Error();
  }

  Error createUnnamed(const std::string& folder, UniqueFd* fd) override {
    return platform::createUnnamed(folder, fd);
  }

  Error write(int fd, const char* data, size_t length, const std::string& doing) override {
    return platform::writeAll(fd, data, length, doing);
  }

  Error readAt(int fd, char* data, size_t length, long long offset, size_t* got,
               const std::string& doing) override {
    // A signal that interrupts the read before any byte came restarts it. A short read is not
    // continued: the caller must go by *got, which is left unset on failure.
    ssize_t n;
    do {
      n = ::pread(fd, data, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failure(doing, errno);
    *got = static_cast<size_t>(n);
    return Error();
  }

  Error truncate(int fd, long long length, const std::string& doing) override {
    int result;
    do {
      result = ::ftruncate(fd, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? Error() : failure(doing, errno);
  }

  Error sync(int fd, SyncTarget target, const std::string& doing) override {
    // A folder is flushed the same way as a file; only kFileSystem takes the other path.
    return target == SyncTarget::kFileSystem ? platform::syncFileSystem(fd, doing)
                                             : platform::syncFile(fd, doing);
  }

  Error rename(int dirFd, const std::string& from, const std::string& to,
               const std::string& doing) override {
    // Both names are looked up in the same folder, dirFd.
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? Error()
                                                                   : failure(doing, errno);
  }

  Error renameNoReplace(int dirFd, const std::string& from, const std::string& to) override {
    // With AT_FDCWD the names are paths of their own; otherwise they are relative to dirFd.
    return dirFd == AT_FDCWD ? platform::renameNoReplace(from, to)
                             : platform::renameNoReplaceAt(dirFd, from, to);
  }

  Error nameUnnamed(int fd, const std::string& to) override {
    return platform::nameUnnamed(fd, to);
  }

  Error remove(int dirFd, const std::string& name, const std::string& doing) override {
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? Error() : failure(doing, errno);
  }

  Error setAttribute(int fd, const std::string& name, const std::string& value) override {
    return platform::setAttribute(fd, name, value);
  }
};

}  // namespace

// The first call constructs the instance, which C++ makes safe among threads. Callers share it and
// must not delete it.
FileSystem* FileSystem::real() {
  // It holds nothing, so its destruction at exit cannot race a thread still using it.
  static RealFileSystem fileSystem;
  return &fileSystem;
}
