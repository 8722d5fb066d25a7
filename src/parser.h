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

// Finds the From, Reply-To and Subject values of a message whose text comes in parts, with the
// same result as Parser's getters give for the whole text, while keeping only the values and the
// last few bytes. Not copyable.
class HeaderScanner {
 public:
  HeaderScanner();
  HeaderScanner(const HeaderScanner&) = delete;
  HeaderScanner& operator=(const HeaderScanner&) = delete;

  // Scans the next `length` bytes of the text.
  void scan(const char* data, size_t length);

  // The values for the text scanned so far (the fallback texts where a prefix never occurred).
  std::string getFromAddress() const { return fields_[0].result(); }
  std::string getReplyToAddress() const { return fields_[1].result(); }
  std::string getSubject() const { return fields_[2].result(); }

 private:
  struct Field {
    Field(const char* prefixText, const char* fallbackText)
        : prefix(prefixText), fallback(fallbackText) {}
    const char* prefix;
    const char* fallback;
    bool found = false;
    // Set once the value's CR or LF has been seen.
    bool ended = false;
    std::string value;
    std::string result() const { return found ? value : fallback; }
  };
  // Takes value bytes from data up to the first CR or LF.
  static void take(Field* field, const char* data, size_t length);

  Field fields_[3];
  // The last bytes scanned, one fewer than the longest prefix, for a prefix split between parts.
  std::string tail_;
};

// How many bytes of a message the Spool gathers before it writes them: a message of common size
// is written once, at filing; a longer one goes out part by part while it still arrives, so that
// the disk works while the network does and the message never has to be held whole in memory.
const size_t SPOOL_WRITE_LENGTH = 512 * 1024;

// The temporary file of one message, and its header values. The text is handed over as it
// arrives; a long one is written part by part, each part's write-back started at once, and the
// file system flushed in the background now and then, so that little is left for the flush
// before the first DELE. The file carries only a hidden temporary name, never a mail name, until
// the Parser moves it into place; whatever was not moved into place is removed when the Spool
// goes (or when the Parser fails). Not copyable.
class Spool {
 public:
  // Creates nothing yet. The message will be filed under a name that begins with `emailDir`;
  // `context` must outlive the spool.
  Spool(const std::string& emailDir, FilingContext* context);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Room for a text of about `length` bytes (capped at a write's worth), so that a short
  // message is gathered without copies.
  void reserve(size_t length);
  // Adds the next bytes of the text. Writes every SPOOL_WRITE_LENGTH bytes (creating the
  // temporary file first). A failure to create or write is kept for the Parser to report as a
  // failed filing; the text may go on coming, and nothing more is written.
  void append(const char* data, size_t length);
  // How many bytes of text were added so far.
  size_t size() const { return size_; }

 private:
  friend class Parser;

  // Creates the temporary file in the mail folder unless it is open. True iff it is open.
  bool open();
  // Writes the gathered bytes; true iff every byte so far is in the file.
  bool writePending();
  // Closes the file and removes it, if there is one.
  void discard();

  std::string emailDir_;
  FilingContext* context_;
  // The folder part of emailDir_ ("" for the current folder), where the temporary file goes.
  std::string folder_;
  std::string tempName_;
  platform::UniqueFd fd_;
  HeaderScanner headers_;
  // Bytes added and not written yet.
  std::string pending_;
  size_t size_ = 0;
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
  // The same for a message whose whole text went into `spool` while it arrived: the spool's
  // file is finished and filed, with the spool's header values, mail folder and context.
  explicit Parser(Spool* spool);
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
  bool file(Spool* spool);

  bool filed_ = false;
  std::string filedName_;
};

#endif  // MAILTRAWL_PARSER_H_
