// The run's filing into the mail folder, across messages: the attribute tools, the name counter
// that carries over from one message to the next, the one report of attributes that cannot be
// set, the record of what was filed before, and durability: the write-back started while the
// download goes on, which mail files still wait for stable storage, and the flush that must come
// before the server deletes anything.
#ifndef MAILTRAWL_MAIL_FOLDER_H_
#define MAILTRAWL_MAIL_FOLDER_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "state_record.h"
#include "unique_fd.h"

// How long settype or addattr may take on one mail file before it is killed.
const int TOOL_TIMEOUT_MS = 10000;

class MailFolder {
 public:
  // What one sync makes durable.
  enum class SyncTarget { ONE_FILE, FOLDER, FILE_SYSTEM };
  // Makes what was written through a descriptor durable (in place of fsync of a file or folder,
  // or syncfs of a file system); `doing` names it for the failure. Called from several threads
  // at once.
  using SyncFunction = Error (*)(int fd, SyncTarget target, const std::string& doing);

  // How the files filed are made durable.
  enum class FlushWay {
    // Each file and the folders that name them; or, when the system holds little unwritten data
    // besides ours, the whole file system at once, which then costs the same in one commit.
    CHEAPER,
    EACH_FILE,
    FILE_SYSTEM,
  };

  // Looks settype and addattr up on $PATH (once: keep the result for the whole run). The tools
  // are used only when both are found.
  static MailFolder Create();
  // With explicit tool paths; the tools are used iff both are non-empty, otherwise the filer
  // writes extended attributes itself.
  MailFolder(std::string settypePath, std::string addattrPath);
  ~MailFolder();
  MailFolder(MailFolder&&) noexcept;
  MailFolder& operator=(MailFolder&&) noexcept;
  MailFolder(const MailFolder&) = delete;
  MailFolder& operator=(const MailFolder&) = delete;

  bool usesTools() const { return !settypePath_.empty() && !addattrPath_.empty(); }
  const std::string& settypePath() const { return settypePath_; }
  const std::string& addattrPath() const { return addattrPath_; }

  // Runs the tool at `path` with `args` and waits for it to end, at most the tool bound; one
  // that is still running then is killed. No failure when it ran to its end (its exit status is
  // not judged); otherwise why not ("running <path>: <errno text>", "<path> did not finish
  // within 10 seconds ..."). A tool that had to be killed is not started again in this run, so
  // that a hanging tool costs the run one bound, not one per message.
  Error runTool(const std::string& path, const std::vector<std::string>& args);
  // Replaces the tool bound of TOOL_TIMEOUT_MS (for a test).
  void setToolTimeout(int timeoutMs) { toolTimeoutMs_ = timeoutMs; }

  // Whether a mail file is written without a name until it is filed, where the file system
  // allows (the default), so that a run that dies leaves nothing behind. Off, it is written
  // under a hidden temporary name, as on file systems that do not allow it.
  bool unnamedFiles() const { return unnamedFiles_; }
  void setUnnamedFiles(bool use) { unnamedFiles_ = use; }

  // The record that every filing consults and adds to; nullptr (the default) for none. It must
  // outlive the filing.
  void useRecord(StateRecord* record) { record_ = record; }
  StateRecord* record() const { return record_; }

  // `length` more bytes from `offset` were written through `fd` into `folder` (the folder part
  // of the mail folder, "" for the current one). Starts their write-back now and, once enough
  // have gathered while the system has little else unwritten, a flush of the file system in the
  // background, without waiting for either. Pass fd -1 for bytes whose write-back is left to the
  // flush.
  void wrote(const std::string& folder, int fd, size_t offset, size_t length);
  // The mail file `name` now stands in `folder`, open as `fd` (opened before it was written): it
  // is held until a flush makes it durable. Once heldFilesLimit() are held, they are made durable
  // at once (or, when the whole file system is the cheaper way, left to the next flush of it).
  void filed(const std::string& folder, const std::string& name, UniqueFd fd);
  // A file that an earlier run filed and that the record counts only while it stands (see
  // StateRecord::match): held for the flush like a file filed now. Nothing when none is open.
  void filedBefore(EarlierFile file);
  // Makes every mail file filed since the last flush, its content, attributes and name, safe on
  // stable storage. No failure when there was nothing to flush or the flush succeeded; otherwise
  // "flushFiled() failed: <what was being flushed>: <why>", for the first file or folder that
  // failed. Either way the next call starts afresh.
  Error flushFiled();
  // Replaces each sync of a file, folder or file system (for a test that counts them or needs
  // one to fail).
  void setSyncFunction(SyncFunction sync) { sync_ = sync; }
  // For benchmarks and tests: forces one way to flush.
  void setFlushWay(FlushWay way) { flushWay_ = way; }
  // How many filed files are held open before they are made durable while the download goes on
  // (a test sets it small).
  size_t heldFilesLimit() const { return heldFilesLimit_; }
  void setHeldFilesLimit(size_t limit) { heldFilesLimit_ = limit > 0 ? limit : 1; }

  // Where the name counter starts for a message from `from`: past the last name this run took
  // when that had the same mail folder, From value and the current second; otherwise 0.
  int firstCounter(const std::string& emailDir, const std::string& from) const;
  void rememberName(const std::string& emailDir, const std::string& from, long seconds,
                    int counter);

  // How many filed files are held before they are made durable while the download goes on.
  static const size_t DEFAULT_HELD_FILES_LIMIT = 256;

 private:
  struct Unflushed;
  // A filed file waiting for the flush, and a file kept open to flush the file system it is on.
  struct Held {
    std::string name;
    UniqueFd fd;
  };
  struct Witness {
    dev_t device;
    Held file;
  };

  // The entry of `folder`, made when there is none.
  Unflushed* unflushedFolder(const std::string& folder);
  // Whether the whole file system is the cheaper way to make our files durable now.
  bool fileSystemIsCheaper() const;
  // Closes the held files but one per file system, kept in witnesses_ for the flush of the
  // whole file system.
  void keepWitnesses();
  // Syncs each held file, several at once, and closes them; the first failure goes to *failure
  // unless it holds one already.
  void syncEachHeld(Error* failure);
  Error syncOne(int fd, SyncTarget target, const std::string& doing) const;
  // Notes `error` as the failure the next flush reports, unless one is noted already.
  void noteFailure(const Error& error);

  std::string settypePath_;
  std::string addattrPath_;
  int toolTimeoutMs_ = TOOL_TIMEOUT_MS;
  // Tools killed at the bound in this run.
  std::vector<std::string> hungTools_;
  bool unnamedFiles_ = true;
  StateRecord* record_ = nullptr;
  SyncFunction sync_ = nullptr;
  FlushWay flushWay_ = FlushWay::CHEAPER;
  // Files filed since the last flush that are not durable yet, and the folders that name files
  // filed since the last flush.
  std::vector<Held> held_;
  size_t heldFilesLimit_ = DEFAULT_HELD_FILES_LIMIT;
  std::vector<std::unique_ptr<Unflushed>> unflushed_;
  // Files were let go without a sync of their own: the next flush must be of the whole file
  // system, through these.
  bool wholeFileSystem_ = false;
  std::vector<Witness> witnesses_;
  // Bytes written to the held files (and to files that were not filed after all).
  size_t heldBytes_ = 0;
  // The first failure since the last flush, which that flush reports.
  Error failure_;

  // The last name this run filed under.
  std::string lastEmailDir_;
  std::string lastFrom_;
  long lastSeconds_ = -1;
  int lastCounter_ = 0;
};

#endif  // MAILTRAWL_MAIL_FOLDER_H_
