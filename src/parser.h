// Mail filing: takes header values out of a downloaded message and stores the message as a
// mail file of its own, typed as e-mail and carrying its mail attributes.
#ifndef MAILTRAWL_PARSER_H_
#define MAILTRAWL_PARSER_H_

#include <string>

// What filing needs once per run rather than once per message.
class FilingContext {
 public:
  // Looks settype and addattr up on $PATH (once: keep the result for the whole run).
  static FilingContext Create();
  // With explicit tool paths; both empty means: write extended attributes directly.
  FilingContext(std::string settypePath, std::string addattrPath);

  // Flushes every mail file filed since the last flush to stable storage. True when there was
  // nothing to flush or the flush succeeded; false after an "Error: " line.
  bool flushFiled();

 private:
  friend class Parser;
  std::string settypePath_;
  std::string addattrPath_;
  // Set once the missing attribute support has been reported, so it is reported once per run.
  bool attributesReported_ = false;
  // Folder of the files filed since the last flush; "" when there are none.
  std::string unflushedFolder_;
};

class Parser {
 public:
  // Files `message` (raw bytes as downloaded) under a new name that begins with `emailDir`.
  // isFiled() tells whether the mail file now stands complete under its name; when it does not,
  // "Error: writeToFile() failed.\n" has been written and nothing was left under a mail name.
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
  // with "/" and NUL in the From value turned into "_" and the From value cut so that the last
  // name component fits 255 bytes.
  static std::string getFileName(const std::string& emailDir, const std::string& from);
  // True iff anything of that name exists (a file, folder or link, readable or not).
  static bool fileExists(const std::string& name);

 private:
  bool filed_ = false;
  std::string filedName_;
};

#endif  // MAILTRAWL_PARSER_H_
