// Mail filing: takes header values out of a downloaded message and stores the message as a
// mail file of its own, typed as e-mail and carrying its mail attributes.
#ifndef MAILTRAWL_PARSER_H_
#define MAILTRAWL_PARSER_H_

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

  bool usesTools() const { return !settypePath_.empty() && !addattrPath_.empty(); }
  // Remembers that a file was just filed through `fd` in `folder`; `fd` stays the caller's.
  void noteFiled(const std::string& folder, int fd);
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
  };
  std::vector<Unflushed> unflushed_;

  // The last name this run filed under.
  std::string lastEmailDir_;
  std::string lastFrom_;
  long lastSeconds_ = -1;
  int lastCounter_ = 0;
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
  // Writes, types and moves the message into place; true iff it now stands under filedName_.
  bool file(const std::string& message, const std::string& emailDir, FilingContext* context);

  bool filed_ = false;
  std::string filedName_;
};

#endif  // MAILTRAWL_PARSER_H_
