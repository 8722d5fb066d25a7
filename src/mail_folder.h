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
  // Makes what was written through a descriptor durable (in place of fsync of a file or folder,
  // or syncfs of a file system): true on success, otherwise false with *err set to errno. Called
  // from several threads at once.
  using SyncFunction = bool (*)(int fd, int* err);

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
  // that is still running then is killed. "" when it ran to its end (its exit status is not
  // judged), otherwise why not ("running <path>: <errno text>", "<path> did not finish within
  // 10 seconds ..."). A tool that had to be killed is not started again in this run, so that a
  // hanging tool costs the run one bound, not one per message.
  std::string runTool(const std::string& path, const std::vector<std::string>& args);
  // Replaces the tool bound of TOOL_TIMEOUT_MS (for a test).
  void setToolTimeout(int timeoutMs) { toolTimeoutMs_ = timeoutMs; }

  // Whether a mail file is written without a name until it is filed, where the file system
  // allows (the default), so that a run that dies leaves nothing behind. Off, it is written
  // under a hidden temporary name, as on file systems that do not allow it.
  bool unnamedFiles() const { return unnamedFiles_; }
  void setUnnamedFiles(bool use) { unnamedFiles_ = use; }

  // The record that every filing consults and adds to; nullptr (the default) for none. It must
  // outlive the filing and the flushes.
  void useRecord(StateRecord* record) { record_ = record; }
  StateRecord* record() const { return record_; }

  // `length` more bytes from `offset` were written through `fd` into `folder` (the folder part
  // of the mail folder, "" for the current one). Starts their write-back now and, once enough
  // have gathered while the system has little else unwritten, a flush of the file system in the
  // background, without waiting for either. Pass fd -1 for bytes whose write-back is left to the
  // flush.
  void wrote(const std::string& folder, int fd, size_t offset, size_t length);
  // A mail file now stands in `folder`, open as `fd` (opened before it was written): it is held
  // until a flush makes it durable. When many are held, they are made durable at once.
  void filed(const std::string& folder, UniqueFd fd);
  // Makes every mail file filed since the last flush, its content, attributes and name, safe on
  // stable storage, then the record's entries of those files durable and the record written
  // anew. True when there was nothing to flush or the flush succeeded; false with *error set
  // ("flushFiled() failed: <reason>"). Either way the next call starts afresh.
  bool flushFiled(Error* error);
  // Replaces each sync of a file, folder or file system (for a test that needs it to fail).
  void setSyncFunction(SyncFunction sync) { sync_ = sync; }
  // For benchmarks and tests: forces one way to flush.
  void setFlushWay(FlushWay way) { flushWay_ = way; }

  // Where the name counter starts for a message from `from`: past the last name this run took
  // when that had the same mail folder, From value and the current second; otherwise 0.
  int firstCounter(const std::string& emailDir, const std::string& from) const;
  void rememberName(const std::string& emailDir, const std::string& from, long seconds,
                    int counter);

  // The "addAttr() failed: <reason>" error the first time in this run; no failure after that.
  Error attributeFailure(const std::string& reason);

 private:
  struct Unflushed;
  struct Witness {
    dev_t device;
    UniqueFd fd;
  };

  // The entry of `folder`, made when there is none.
  Unflushed* unflushedFolder(const std::string& folder);
  // Whether the whole file system is the cheaper way to make our files durable now.
  bool fileSystemIsCheaper() const;
  // Closes the held files but one per file system, kept in witnesses_ for the flush of the
  // whole file system.
  void keepWitnesses();
  // Syncs each held file, several at once, and closes them; the errno of the first failure goes
  // to *failure unless it holds one already.
  void syncEachHeld(int* failure);
  bool syncOne(int fd, bool fileSystem, int* err) const;

  std::string settypePath_;
  std::string addattrPath_;
  bool attributesReported_ = false;
  int toolTimeoutMs_ = TOOL_TIMEOUT_MS;
  // Tools killed at the bound in this run.
  std::vector<std::string> hungTools_;
  bool unnamedFiles_ = true;
  StateRecord* record_ = nullptr;
  SyncFunction sync_ = nullptr;
  FlushWay flushWay_ = FlushWay::CHEAPER;
  // Files filed since the last flush that are not durable yet, and the folders that name files
  // filed since the last flush.
  std::vector<UniqueFd> held_;
  std::vector<std::unique_ptr<Unflushed>> unflushed_;
  // Files were let go without a sync of their own: the next flush must be of the whole file
  // system, through these.
  bool wholeFileSystem_ = false;
  std::vector<Witness> witnesses_;
  // Bytes written to the held files (and to files that were not filed after all).
  size_t heldBytes_ = 0;
  // The first failure since the last flush, which that flush reports.
  int failure_ = 0;

  // The last name this run filed under.
  std::string lastEmailDir_;
  std::string lastFrom_;
  long lastSeconds_ = -1;
  int lastCounter_ = 0;
};

#endif  // MAILTRAWL_MAIL_FOLDER_H_
