// The run's filing into the mail folder, across messages: the attribute tools, the name counter
// that carries over from one message to the next, the one report of attributes that cannot be
// set, and durability: which mail files still wait for stable storage, the write-back started
// while the download goes on, and the flush that must come before the server deletes anything.
#ifndef MAILTRAWL_MAIL_FOLDER_H_
#define MAILTRAWL_MAIL_FOLDER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

// How long settype or addattr may take on one mail file before it is killed.
const int TOOL_TIMEOUT_MS = 10000;

class MailFolder {
 public:
  // Makes what was written through a descriptor on one file system durable: true on success,
  // otherwise false with *err set to errno.
  using SyncFunction = bool (*)(int fd, int* err);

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

  // Remembers that a mail file is being written through `fd` in `folder` (the folder part of
  // the mail folder, "" for the current one); `fd` stays the caller's.
  void noteFile(const std::string& folder, int fd);
  // `length` more bytes from `offset` were written through `fd` into `folder` (one noteFile()
  // named). Starts their write-back now and, once enough have gathered, a flush of the file
  // system in the background, without waiting for either. Pass fd -1 for bytes whose
  // write-back is already under way.
  void wrote(const std::string& folder, int fd, size_t offset, size_t length);
  // Makes every mail file filed since the last flush, its content, attributes and name, safe on
  // stable storage. True when there was nothing to flush or the flush succeeded; false with
  // *error set ("flushFiled() failed: <reason>"). Either way the next call starts afresh.
  bool flushFiled(Error* error);
  // Replaces the flush (for a test that needs it to fail).
  void setSyncFunction(SyncFunction sync) { sync_ = sync; }

  // Where the name counter starts for a message from `from`: past the last name this run took
  // when that had the same mail folder, From value and the current second; otherwise 0.
  int firstCounter(const std::string& emailDir, const std::string& from) const;
  void rememberName(const std::string& emailDir, const std::string& from, long seconds,
                    int counter);

  // The "addAttr() failed: <reason>" error the first time in this run; no failure after that.
  Error attributeFailure(const std::string& reason);

 private:
  struct Unflushed;

  std::string settypePath_;
  std::string addattrPath_;
  bool attributesReported_ = false;
  int toolTimeoutMs_ = TOOL_TIMEOUT_MS;
  // Tools killed at the bound in this run.
  std::vector<std::string> hungTools_;
  SyncFunction sync_;
  std::vector<std::unique_ptr<Unflushed>> unflushed_;

  // The last name this run filed under.
  std::string lastEmailDir_;
  std::string lastFrom_;
  long lastSeconds_ = -1;
  int lastCounter_ = 0;
};

#endif  // MAILTRAWL_MAIL_FOLDER_H_
