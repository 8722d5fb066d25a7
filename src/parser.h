// Mail filing: takes header values out of a downloaded message and stores the message as a
// mail file of its own, typed as e-mail and carrying its mail attributes.
#ifndef MAILTRAWL_PARSER_H_
#define MAILTRAWL_PARSER_H_

#include <memory>
#include <string>
#include <vector>

#include "platform.h"

// What filing needs once per run rather than once per message: the attribute tools, whether a
// failure to set attributes was already reported, and what still waits for a flush to disk.
// Movable, not copyable.
class FilingContext {
 public:
  // Looks settype and addattr up on $PATH (once: keep the result for the whole run). The tools
  // are used only when both are found.
  static FilingContext Create();
  // With explicit tool paths; the tools are used iff both are non-empty, otherwise the filer
  // writes extended attributes itself.
  FilingContext(std::string settypePath, std::string addattrPath);

  // Makes every mail file filed since the last flush, its content, attributes and name, safe on
  // stable storage. True when there was nothing to flush or the flush succeeded; false after one
  // line "Error: flushFiled() failed: <reason>.\n". Either way the next call starts afresh.
  bool flushFiled();

 private:
  friend class Parser;
  friend class Spool;

  bool usesTools() const { return !settypePath_.empty() && !addattrPath_.empty(); }
  // Remembers that a file was just filed through `fd` in `folder`; `fd` stays the caller's.
  void noteFiled(const std::string& folder, int fd);
  // Notes that `bytes` more were written to `folder` (one that noteFiled() named); once enough
  // have gathered, has them sent on to stable storage in the background, without waiting.
  void flushInBackground(const std::string& folder, size_t bytes);
  // Where the name counter starts for a message from `from`: past the last name this run took
  // when that had the same folder, From value and the current second; otherwise 0.
  int firstCounter(const std::string& emailDir, const std::string& from) const;
  void rememberName(const std::string& emailDir, const std::string& from, long seconds,
                    int counter);
  // Writes the one "Error: " line of this run for attributes that could not be set.
  void reportAttributeFailure(const std::string& reason);

  std::string settypePath_;
  std::string addattrPath_;
  // Set once the missing attribute support has been reported, so it is reported once per run.
  bool attributesReported_ = false;

  // A folder that holds files filed since the last flush, with a descriptor on its file system
  // that was opened before the first of them was written (-1 when none could be had).
  struct Unflushed {
    std::string folder;
    platform::UniqueFd fd;
    // Flushes the file system in the background while the download goes on, so that little is
    // left for flushFiled(). Its descriptor is one of its own: a write-back error is reported
    // once to each open file, and the one that counts is fd's.
    platform::UniqueFd flusherFd;
    std::unique_ptr<platform::DataFlusher> flusher;
    // Written since the flusher was last asked to run.
    size_t unflushedBytes = 0;
  };
  std::vector<Unflushed> unflushed_;

  // The last name this run filed under.
  std::string lastEmailDir_;
  std::string lastFrom_;
  long lastSeconds_ = -1;
  int lastCounter_ = 0;
};

// How many bytes of a message that is still arriving the Spool gathers before it writes them:
// large enough that a message of common size is written once, at filing, and that a long one
// costs few writes; small enough that the disk starts early and the part left for the flush
// before the first DELE is short.
const size_t SPOOL_WRITE_LENGTH = 2 * 1024 * 1024;

// The temporary file of one message. A long text is written while it still arrives, part by part
// as it grows, and each part is sent on to the disk and made durable in the background, so that
// the disk works while the network does and little is left for the flush before the first DELE.
// A short text is written only when the Parser files it. The file carries only a hidden
// temporary name, never a mail name, until the Parser moves it into place; whatever was not moved
// into place is removed when the Spool goes (or when the Parser fails). Not copyable.
class Spool {
 public:
  // Creates nothing yet. The message will be filed under a name that begins with `emailDir`;
  // `context` must outlive the spool.
  Spool(const std::string& emailDir, FilingContext* context);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // To be called as the message text grows; `text` must only ever have been appended to since
  // the last call. Once SPOOL_WRITE_LENGTH bytes or more of it are not written yet, writes them
  // (creating the temporary file first). A failure to create or write is kept for the Parser to
  // report as a failed filing; the text may go on growing, and nothing more is written.
  void grow(const std::string& text);

 private:
  friend class Parser;

  // Creates the temporary file in the mail folder unless it is open. True iff it is open.
  bool open();
  // Writes the bytes of `text` past those already written; true iff all are in the file.
  bool writeRest(const std::string& text);
  // Writes the rest of the whole text and stops the background flushing, so that the file can be
  // closed; true iff the whole text is in the file.
  bool finish(const std::string& text);
  // Stops the background flushing, closes the file and removes it, if there is one.
  void discard();

  std::string emailDir_;
  FilingContext* context_;
  // The folder part of emailDir_ ("" for the current folder), where the temporary file goes.
  std::string folder_;
  std::string tempName_;
  platform::UniqueFd fd_;
  // How many leading bytes of the text are in the file.
  size_t written_ = 0;
  bool failed_ = false;
};

class Parser {
 public:
  // Files `message` (raw bytes as downloaded) under a new name that begins with `emailDir`.
  // isFiled() tells whether the mail file now stands complete under its name; when it does not,
  // "Error: writeToFile() failed.\n" has been written and nothing was left under a mail name.
  // Attributes that could not be set do not stop the filing; the first such failure of a run
  // gets one line "Error: addAttr() failed: <reason>.\n". Otherwise nothing is printed.
  // `context` must outlive the call; nullptr files without tools and without a later flush.
  Parser(const std::string& message, const std::string& emailDir, FilingContext* context);
  // The same for a message whose text went through `spool` while it arrived: the spool's file
  // is finished (the rest of the text written) rather than written anew, and the spool's mail
  // folder and context are used. `message` is the whole text, of which the spool holds a prefix.
  Parser(const std::string& message, Spool* spool);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool isFiled() const { return filed_; }
  // The name the message was filed under, or "" when it was not filed.
  const std::string& getFiledName() const { return filedName_; }

  // Header values: the bytes after the first occurrence of the prefix anywhere in the message,
  // up to the next CR or LF or the end of the text; the fallback text when it does not occur.
  static std::string getFromAddress(const std::string& message);
  static std::string getToAddress(const std::string& message);
  static std::string getReplyToAddress(const std::string& message);
  static std::string getSubject(const std::string& message);

  // Decodes =XY hexadecimal escapes; anything else is copied unchanged.
  static std::string unEscape(const std::string& text);
  static bool isHexish(char c);

  // The first name "<emailDir><from><seconds since the epoch>_<counter>" that does not exist,
  // with "/" and NUL in the From value turned into "_" and the From value cut (at a character
  // boundary when it is UTF-8) so that the last name component fits 255 bytes. "" when the last
  // component would not fit even with the From value left out.
  static std::string getFileName(const std::string& emailDir, const std::string& from);
  // True iff anything of that name exists (a file, folder or link, readable or not).
  static bool fileExists(const std::string& name);

 private:
  // Finishes the spool's file, types it and moves it into place; true iff it now stands under
  // filedName_.
  bool file(const std::string& message, Spool* spool);

  bool filed_ = false;
  std::string filedName_;
};

#endif  // MAILTRAWL_PARSER_H_
