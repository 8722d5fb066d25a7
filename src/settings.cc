#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <istream>
#include <streambuf>
#include <utility>

#include "platform.h"
#include "settings_options.h"
#include "unique_fd.h"

namespace {

// The values in the order a record holds them; a missing one is named in this order.
enum Value { kHostName, kPortNumber, kUserId, kPasswd, kEmailDir, kLeaveOnServer, kValueCount };

const char* const kValueNames[kValueCount] = {
    "host name", "port number", "user ID", "password", "mail folder", "leave-on-server flag",
};

// Opens `path` only if it is a regular file, and judges the file that was opened, not whatever
// the name means a moment before or after: *mode gets that file's permission bits. A folder
// there cannot be read; opening a FIFO without O_NONBLOCK would wait for a writer that may
// never come, and reading one would wait for its data.
UniqueFd openRegularFile(const std::string& path, mode_t* mode) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  *mode = info.st_mode & 07777;
  return fd;
}

// The bytes of an open file as a stream, read in blocks. Keeps the errno of a failed read.
class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(int fd) : fd_(fd) {}
  int readError() const { return readError_; }

 private:
  // Called by the stream when it has read every byte of the block.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      ssize_t got = read(fd_, block_, sizeof block_);
      if (got > 0) {
        setg(block_, block_, block_ + got);
        return traits_type::to_int_type(block_[0]);
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) readError_ = errno;
      return traits_type::eof();
    }
  }

  int fd_;
  int readError_ = 0;
  char block_[4096];
};

// The bytes of a settings file as the record reader takes them: without the UTF-8 byte order
// mark that may begin the file, and with the line of the next byte and the double quotes of the
// current line known, for the words of a fault. A line ends at LF, at CR LF or at a lone CR.
// One byte is handed out at a time, so every byte the reader took has been counted by the
// time it asks.
class TrackedBuffer : public std::streambuf {
 public:
  // `source` may be null: then the bytes end at once.
  explicit TrackedBuffer(std::streambuf* source) : source_(source) {}

  // The line, from 1, of the next byte not yet taken (after the last line when none is left).
  long line() {
    settle();
    if (!afterCr_) return line_;
    return traits_type::eq_int_type(sgetc(), '\n') ? line_ : line_ + 1;
  }

  // How many double quotes the current line held up to the last byte taken.
  int quotesOnLine() {
    settle();
    return quotes_;
  }

 private:
  int_type underflow() override {
    settle();
    int_type next = take();
    if (traits_type::eq_int_type(next, traits_type::eof())) return next;
    byte_ = traits_type::to_char_type(next);
    setg(&byte_, &byte_, &byte_ + 1);
    return next;
  }

  // Counts the byte handed out last once the reader has taken it.
  void settle() {
    if (eback() == nullptr || gptr() < egptr()) return;
    setg(nullptr, nullptr, nullptr);
    if (afterCr_) {
      afterCr_ = false;
      newLine();
      if (byte_ == '\n') return;
    }
    if (byte_ == '\n') {
      newLine();
    } else if (byte_ == '\r') {
      afterCr_ = true;
    } else if (byte_ == '"') {
      ++quotes_;
    }
  }

  void newLine() {
    ++line_;
    quotes_ = 0;
  }

  // The next byte of the source; the first call drops a byte order mark that begins it.
  int_type take() {
    if (source_ == nullptr) return traits_type::eof();
    if (!started_) {
      started_ = true;
      static const char kMark[] = "\xEF\xBB\xBF";
      while (head_.size() < sizeof kMark - 1) {
        int_type c = source_->sbumpc();
        if (traits_type::eq_int_type(c, traits_type::eof())) break;
        head_.push_back(traits_type::to_char_type(c));
        if (head_.back() != kMark[head_.size() - 1]) break;
      }
      if (head_ == kMark) head_.clear();
    }
    if (headAt_ < head_.size()) return traits_type::to_int_type(head_[headAt_++]);
    return source_->sbumpc();
  }

  std::streambuf* source_;
  bool started_ = false;
  std::string head_;  // the first bytes, taken while looking for the byte order mark
  size_t headAt_ = 0;
  char byte_ = 0;
  long line_ = 1;
  bool afterCr_ = false;  // the last byte taken was a CR: the line ends there unless LF follows
  int quotes_ = 0;
};


std::string fileEndsAfter(long line) { return "the file ends after " + lineText(line); }

// "second", ..., "tenth", "11th", "21st".
std::string ordinal(int n) {
  static const char* const kWords[] = {"first", "second",  "third",  "fourth", "fifth",
                                       "sixth", "seventh", "eighth", "ninth",  "tenth"};
  if (n >= 1 && n <= 10) return kWords[n - 1];
  int last = n % 10;
  bool teen = n % 100 >= 11 && n % 100 <= 13;
  const char* suffix = teen ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

enum class Quoted { kClosed, kFileEnded, kTooLong };

// The most bytes a value of the record may hold: the password may be an access token.
size_t maxLengthOf(Value which) {
  return static_cast<size_t>(which == kPasswd ? OPTION_VALUE_MAX_LENGTH : SETTING_MAX_LENGTH - 1);
}

// Reads the characters after an opening quote into *text up to the closing quote, which is
// consumed and not stored. A value never grows past `maxLength` bytes: the reading stops at its
// first extra byte.
Quoted readQuoted(std::istream& file, std::string* text, size_t maxLength) {
  char c;
  while (file.get(c)) {
    if (c == '"') return Quoted::kClosed;
    if (text->size() == maxLength) return Quoted::kTooLong;
    text->push_back(c);
  }
  return Quoted::kFileEnded;
}

// The steps of reading a record, each taking exactly what the record puts in its place, and the
// first place where the record is not what it should be, in the words a message gives it
// ("line 3, the password ends at its second double quote"). A value left unset is always the
// result of such a place, and the first one explains what follows it: once the record is out
// of step, every later value is taken from the wrong characters. The words describe what is
// there (a blank, an empty line, a comment) but never repeat what the file holds.
class RecordReader {
 public:
  RecordReader(std::streambuf* bytes, const std::istream* format) : bytes_(bytes), file_(&bytes_) {
    if (format != nullptr) {
      file_.imbue(format->getloc());
      file_.flags(format->flags());
      file_.setstate(format->rdstate());
    }
  }

  // Reads the first character of a pass; false at the end of the file. *opensHost tells
  // whether it is the host name's opening quote, which the first pass must begin with.
  bool startPass(bool first, bool* opensHost) {
    fresh_ = false;
    if (blankTaken_) {
      // recordEnds() took the blanks after the flag, the first of which this pass began with.
      blankTaken_ = false;
      *opensHost = false;
      return true;
    }
    char c;
    if (!file_.get(c)) return false;
    *opensHost = c == '"';
    if (first && !*opensHost) note(lineBegins(1, kHostName, static_cast<unsigned char>(c)));
    return true;
  }

  // Reads a value after its opening quote; *value is replaced only when the value closes.
  Quoted readValue(Value which, std::string* value) {
    long opened = bytes_.line();
    std::string text;
    Quoted result = readQuoted(file_, &text, maxLengthOf(which));
    bool spansLines = text.find_first_of("\r\n") != std::string::npos;
    if (result == Quoted::kClosed) {
      *value = std::move(text);
      valueLine_[which] = opened;
      fresh_ = true;
      last_ = which;
      lastOpened_ = opened;
      lastSpansLines_ = spansLines;
      lastQuote_ = bytes_.quotesOnLine();
    } else if (result == Quoted::kFileEnded || spansLines) {
      note(unclosedText(which, opened));
    } else {
      note(lineText(opened));
    }
    return result;
  }

  // Extracts the port number; true iff one was stored in *port. A number that does not fit
  // sets *outOfRange.
  bool readPort(int* port, bool* outOfRange) {
    bool wasGood = static_cast<bool>(file_);
    long before = bytes_.line();
    // A failed extraction stores 0 for "no number here" and the nearest limit for a number
    // out of range, so a nonzero result tells the two apart.
    int number = 0;
    bool extracted = static_cast<bool>(file_ >> number);
    if (extracted) {
      *port = number;
      valueLine_[kPortNumber] = bytes_.line();
    } else if (number != 0) {
      *outOfRange = true;
      note(lineText(bytes_.line()));
    } else if (wasGood) {
      if (unclosedJustRead(kHostName)) {
        note(unclosedText(kHostName, lastOpened_));
      } else if (file_.eof()) {
        note(fileEndsAfter(before));
      } else {
        note(lineText(before) + ", no port number follows the host name");
      }
    }
    fresh_ = false;
    return extracted;
  }

  // Skips the one separator character before a quoted value (a CR LF counts as one, being one
  // line end) and reports whether the character after it opens the value `which`. `after` is
  // what the record holds before it.
  bool quoteFollows(Value which, Value after) {
    if (!file_) {
      fresh_ = false;
      return false;
    }
    long afterLine = bytes_.line();
    std::istream::int_type separator = file_.get();
    bool lineEnd = separator == '\n' || separator == '\r';
    if (separator == '\r' && file_.peek() == '\n') file_.get();
    long nextLine = bytes_.line();
    std::istream::int_type c = file_.get();
    const std::string afterName = kValueNames[after];
    if (c == '"') {
      // A value read here is taken from where the record puts it, but when its separator was
      // neither a line end nor a blank, the quote that opens it most likely belongs to the value
      // before it, and the next fault is this one's doing.
      if (lineEnd) {
        suspect_.clear();
      } else if (separator != ' ' && separator != '\t' && where_.empty() && suspect_.empty() &&
                 (after == kPortNumber || (fresh_ && last_ == after))) {
        suspect_ = after == kPortNumber ? followsPort(afterLine) : endsAtQuote(afterLine, after);
      }
      fresh_ = false;
      return true;
    }
    if (unclosedJustRead(after)) {
      note(unclosedText(after, lastOpened_));
    } else if (separator == std::istream::traits_type::eof() ||
               (lineEnd && c == std::istream::traits_type::eof())) {
      note(fileEndsAfter(afterLine));
    } else if (lineEnd) {
      note(lineBegins(nextLine, which, c));
    } else if (separator == ' ' || separator == '\t') {
      note(lineText(afterLine) + ", a blank follows the " +
           (after == kPortNumber ? afterName : afterName + "'s closing double quote"));
    } else if (after == kPortNumber) {
      note(followsPort(afterLine));
    } else if (fresh_ && last_ == after) {
      note(endsAtQuote(afterLine, after));
    }
    fresh_ = false;
    return false;
  }

  // Extracts the leave-on-server flag; true iff one was stored in *flag. A number other than 0
  // and 1 sets *notBinary.
  bool readFlag(bool* flag, bool* notBinary) {
    bool wasGood = static_cast<bool>(file_);
    long before = bytes_.line();
    // Without boolalpha only 0 and 1 are flags; any other number fails and stores true, while
    // no number at all stores false.
    bool value = false;
    bool extracted = static_cast<bool>(file_ >> value);
    if (extracted) {
      *flag = value;
      suspect_.clear();
    } else if (value) {
      *notBinary = true;
      note(lineText(bytes_.line()));
    } else if (wasGood) {
      long at = bytes_.line();
      if (unclosedJustRead(kEmailDir)) {
        note(unclosedText(kEmailDir, lastOpened_));
      } else if (file_.eof()) {
        note(fileEndsAfter(before));
      } else if (at == before && fresh_ && last_ == kEmailDir) {
        note(endsAtQuote(at, kEmailDir));
      } else {
        note(lineText(at) + " is not 0 or 1");
      }
    }
    fresh_ = false;
    return extracted;
  }

  bool readFailed() const { return file_.bad(); }

  // After a pass: true iff the flag ends its line (blanks may follow it) or the file, so that
  // the lines after it are option lines; the line end is taken. Otherwise the next pass reads
  // on right after the flag, as a record that follows the flag's digit directly.
  bool recordEnds() {
    if (!file_) return false;
    typedef std::istream::traits_type Traits;
    std::istream::int_type c = file_.peek();
    while (c == ' ' || c == '\t') {
      file_.get();
      blankTaken_ = true;
      c = file_.peek();
    }
    if (Traits::eq_int_type(c, Traits::eof())) {
      file_.clear(file_.rdstate() & ~std::ios::eofbit);
      blankTaken_ = false;
      return true;
    }
    if (c != '\n' && c != '\r') return false;
    blankTaken_ = false;
    file_.get();
    if (c == '\r' && file_.peek() == '\n') file_.get();
    return true;
  }

  // Reads the next line after the record into *text without its line end; at most `keep`
  // bytes of it are kept, and *tooLong tells whether it had more. *line gets its number. False
  // at the end of the file.
  bool readLine(std::string* text, size_t keep, bool* tooLong, long* line) {
    text->clear();
    *tooLong = false;
    if (!file_) return false;
    *line = bytes_.line();
    std::istream::int_type c = file_.get();
    if (c == std::istream::traits_type::eof()) return false;
    while (c != std::istream::traits_type::eof() && c != '\n' && c != '\r') {
      if (text->size() < keep) {
        text->push_back(std::istream::traits_type::to_char_type(c));
      } else {
        *tooLong = true;
      }
      c = file_.get();
    }
    if (c == '\r' && file_.peek() == '\n') file_.get();
    // The end of the file after a last line without its line end is no failure of the next one.
    file_.clear(file_.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
    return true;
  }

  // Whether the next line after the record begins with a double quote: a second record.
  bool secondRecordFollows() { return file_ && file_.peek() == '"'; }

  // The line where `which` was read last; 0 when it was not.
  long valueLine(Value which) const { return valueLine_[which]; }
  // The first place the record went wrong is a value without its closing double quote.
  bool whereIsUnclosed() const { return whereIsUnclosed_; }

  // The first place the record went wrong; "" while it has not.
  const std::string& where() const { return where_; }

 private:
  void note(const std::string& text) {
    if (where_.empty()) {
      where_ = suspect_.empty() ? text : suspect_;
      whereIsUnclosed_ =
          suspect_.empty() && text.find(" has no closing double quote") != std::string::npos;
    }
  }

  // The value read last, which `which` is, ended at its closing quote on line `line`, and more
  // than a blank follows it there.
  std::string endsAtQuote(long line, Value which) const {
    return lineText(line) + ", the " + kValueNames[which] + " ends at its " + ordinal(lastQuote_) +
           " double quote";
  }

  static std::string followsPort(long line) {
    return lineText(line) + ", something other than the line end follows the port number";
  }

  // True iff `which` is the value read last, nothing has been taken after it, and it holds a
  // line end: its closing quote is missing, and the next value's opening quote closed it.
  bool unclosedJustRead(Value which) const { return fresh_ && last_ == which && lastSpansLines_; }

  static std::string unclosedText(Value which, long opened) {
    return lineText(opened) + ", the " + kValueNames[which] + " has no closing double quote";
  }

  // Line `line` should begin with the opening quote of `which`; `c` begins it instead.
  static std::string lineBegins(long line, Value which, std::istream::int_type c) {
    const std::string quote = std::string("the ") + kValueNames[which] + "'s double quote";
    std::string text = lineText(line);
    if (c == '\n' || c == '\r') return text + " is empty; it must begin with " + quote;
    if (c == ' ' || c == '\t') return text + " begins with a blank; it must begin with " + quote;
    if (c == '#') {
      return text + " is a comment, but the format has none; it must begin with " + quote;
    }
    return text + " does not begin with " + quote;
  }

  TrackedBuffer bytes_;
  std::istream file_;
  std::string where_;
  // Where the record most likely went out of step although the value after it was read; it
  // stands for the next fault, unless the record is back in step first.
  std::string suspect_;
  // The value read last, and where, while fresh_ says that nothing has been taken after it.
  bool fresh_ = false;
  Value last_ = kHostName;
  long lastOpened_ = 0;
  bool lastSpansLines_ = false;
  int lastQuote_ = 0;  // its closing quote's place among the double quotes of its line
  long valueLine_[kValueCount] = {};
  bool whereIsUnclosed_ = false;
  bool blankTaken_ = false;
};

}  // namespace

Settings::Settings(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    mode_t mode = 0;
    UniqueFd fd = openRegularFile(path, &mode);
    if (!fd.valid()) continue;
    path_ = path;
    // The file holds the password in the clear, so one that others may read is refused before
    // anything is read from it, and the run never reaches the server.
    if ((mode & (S_IRGRP | S_IROTH)) != 0) {
      char octal[8];
      snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      error_ = Error(Error::Kind::kSettings,
                     "mailtrawl.settings file " + path + " can be read by group or others (mode " +
                         octal + "), and it holds the password",
                     "make it private with chmod 600");
      return;
    }
    FileBuffer buffer(fd.get());
    valid_ = read(&buffer, nullptr);
    // A read that failed ends the stream like the end of the file; it is the more telling fault.
    if (buffer.readError() != 0) {
      valid_ = false;
      error_ = Error::fromErrno(Error::Kind::kSettings, "mailtrawl.settings could not be read",
                                buffer.readError());
    }
    return;
  }
  fault("file not found", "tried " + listed(paths));
}

Settings::Settings(std::istream& text) { valid_ = read(text.rdbuf(), &text); }

bool Settings::fault(const std::string& what, const std::string& where) {
  error_ = Error(Error::Kind::kSettings, "mailtrawl.settings " + what, where);
  return false;
}

// The format is strict, and the reading follows it one character at a time so that a file
// has one meaning: each value is taken only where its record puts it, a failed extraction
// leaves the stream failed so the rest of the pass reads nothing, and passes repeat while a
// character is left. A line end after the flag, or a second record on a line of its own,
// therefore changes nothing, while a record that starts right after the flag's digit replaces
// the values before it. What the reading never supplies is refused rather than guessed, with
// the place where the record first went wrong.
bool Settings::read(std::streambuf* bytes, const std::istream* format) {
  RecordReader record(bytes, format);
  bool supplied[kValueCount] = {};
  bool portOutOfRange = false;
  bool flagNotBinary = false;
  bool anyCharacter = false;
  optionLines_.assign(kOptionCount, 0);

  auto readValue = [&](Value which, std::string* value) {
    Quoted result = record.readValue(which, value);
    if (result == Quoted::kClosed) {
      supplied[which] = true;
      return true;
    }
    if (result == Quoted::kFileEnded) {
      return fault(std::string("ends inside the quoted ") + kValueNames[which], record.where());
    }
    return fault(std::string("has a ") + kValueNames[which] + " longer than " +
                     std::to_string(maxLengthOf(which)) + " bytes",
                 record.where());
  };

  bool opensHost = false;
  bool recordEnded = false;
  for (bool first = true; record.startPass(first, &opensHost); first = false) {
    anyCharacter = true;
    if (opensHost && !readValue(kHostName, &hostName_)) return false;
    if (record.readPort(&portNumber_, &portOutOfRange)) supplied[kPortNumber] = true;
    if (record.quoteFollows(kUserId, kPortNumber) && !readValue(kUserId, &userId_)) return false;
    if (record.quoteFollows(kPasswd, kUserId) && !readValue(kPasswd, &passwd_)) return false;
    if (record.quoteFollows(kEmailDir, kPasswd) && !readValue(kEmailDir, &emailDir_)) {
      return false;
    }
    if (record.readFlag(&leaveOnServer_, &flagNotBinary)) supplied[kLeaveOnServer] = true;
    if (record.recordEnds()) {
      recordEnded = true;
      break;
    }
  }

  if (record.readFailed()) return fault("could not be read");
  if (!anyCharacter) return fault("is empty");
  for (int which = 0; which < kValueCount; ++which) {
    if (supplied[which]) continue;
    if (which == kPortNumber && portOutOfRange) {
      return fault("has a port number out of range",
                   record.where() + "; a port number is 1 to 65535");
    }
    if (which == kLeaveOnServer && flagNotBinary) {
      return fault("has a leave-on-server flag other than 0 or 1", record.where());
    }
    if (record.whereIsUnclosed()) return fault("has an unclosed double quote", record.where());
    return fault(std::string("has no ") + kValueNames[which], record.where());
  }

  // The option lines, up to a second record.
  while (recordEnded && !record.secondRecordFollows()) {
    std::string text;
    bool tooLong = false;
    long line = 0;
    if (!record.readLine(&text, OPTION_VALUE_MAX_LENGTH + 64, &tooLong, &line)) break;
    if (record.readFailed()) return fault("could not be read");
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text[start] == '#') continue;
    OptionLine parsed = parseOptionLine(text, line);
    size_t index = 0;
    while (index < kOptionCount && parsed.name != kOptions[index].name) ++index;
    if (index == kOptionCount) {
      return fault("has an unknown option", lineText(line) + "; the options are " + optionNames());
    }
    const std::string takes =
        std::string(kOptions[index].name) + " takes " + kOptions[index].allowed;
    if (tooLong || parsed.value.size() > static_cast<size_t>(OPTION_VALUE_MAX_LENGTH)) {
      return fault("has " + aValueOf(kOptions[index].name) + " longer than " +
                       std::to_string(OPTION_VALUE_MAX_LENGTH) + " bytes",
                   lineText(line));
    }
    if (!parsed.what.empty()) {
      return fault(parsed.what,
                   parsed.where.empty() ? lineText(line) + "; " + takes : parsed.where);
    }
    if (optionLines_[index] != 0) {
      return fault(std::string("has ") + kOptions[index].name + " twice",
                   "lines " + std::to_string(optionLines_[index]) + " and " + std::to_string(line) +
                       "; keep one of them");
    }
    optionLines_[index] = line;
    if (!setOption(index, parsed.value)) {
      return fault("has " + aValueOf(kOptions[index].name) + " that is not allowed",
                   lineText(line) + "; " + takes);
    }
  }

  long valueLines[kValueCount];
  for (int which = 0; which < kValueCount; ++which)
    valueLines[which] = record.valueLine(static_cast<Value>(which));
  return checkValues(valueLines);
}

bool Settings::setOption(size_t index, const std::string& value) {
  switch (static_cast<Option>(index)) {
    case kTls:
      tlsGiven_ = true;
      if (value == "implicit") {
        tls_ = TlsMode::kImplicit;
      } else if (value == "starttls") {
        tls_ = TlsMode::kStartTls;
      } else if (value == "none") {
        tls_ = TlsMode::kNone;
      } else {
        return false;
      }
      return true;
    case kAuth:
      if (value == "user") {
        auth_ = AuthMechanism::kUser;
      } else if (value == "plain") {
        auth_ = AuthMechanism::kPlain;
      } else if (value == "xoauth2") {
        auth_ = AuthMechanism::kXoauth2;
      } else if (value == "oauthbearer") {
        auth_ = AuthMechanism::kOauthBearer;
      } else {
        return false;
      }
      return true;
    case kPasswordCommand:
      passwordCommand_ = value;
      return !value.empty();
    case kCaFile:
      caFile_ = value;
      return !value.empty();
    case kTlsFingerprint:
      tlsFingerprint_ = parseFingerprint(value);
      return !tlsFingerprint_.empty();
    case kKeepDays: {
      // Digits only, without a leading zero: 1 to 36500 (a hundred years).
      if (value.empty() || value.size() > 5 || value[0] == '0' ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      keepDays_ = std::stoi(value);
      return keepDays_ <= KEEP_DAYS_MAX;
    }
    case kOptionCount:
      break;
  }
  return false;
}

TlsMode Settings::getTlsMode() const {
  if (tlsGiven_) return tls_;
  if (portNumber_ == 995) return TlsMode::kImplicit;
  return isLoopbackHost(hostName_) ? TlsMode::kNone : TlsMode::kStartTls;
}

bool Settings::checkValues(const long* valueLines) {
  if (portNumber_ < 1 || portNumber_ > 65535) {
    return fault("has a port number out of range",
                 lineText(valueLines[kPortNumber]) + "; a port number is 1 to 65535");
  }
  if (hostName_.empty()) {
    return fault(
        "has an empty host name",
        lineText(valueLines[kHostName]) + "; write the server's name between the double quotes");
  }
  // "~/" at the start of a path is the user's home folder, as in a shell.
  auto expandHome = [&](std::string* path, const std::string& where) {
    if (path->compare(0, 2, "~/") != 0) return true;
    std::string home = platform::homeFolder();
    if (home.empty()) {
      return fault("has a path that begins with ~/, but HOME is not set", where);
    }
    if (home.back() == '/') home.pop_back();
    *path = home + path->substr(1);
    return true;
  };
  if (!expandHome(&emailDir_, lineText(valueLines[kEmailDir]))) return false;
  // The mail folder is a prefix of every file name: one that names a folder without its "/"
  // would file every message beside that folder, under names that begin with its last part.
  struct stat info;
  if (!emailDir_.empty() && emailDir_.back() != '/' && stat(emailDir_.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return fault("has a mail folder without its trailing /",
                 lineText(valueLines[kEmailDir]) + " names a folder; end it with /");
  }
  if (!caFile_.empty() && !expandHome(&caFile_, lineText(optionLines_[kCaFile]))) return false;
  // Without mail left on the server every message is deleted once it is filed: there is
  // nothing to keep for a number of days.
  if (optionLines_[kKeepDays] != 0 && !leaveOnServer_) {
    return fault("has keep-days without mail left on the server",
                 lineText(optionLines_[kKeepDays]) +
                     "; set the leave-on-server flag to 1, or remove keep-days");
  }
  if (getTlsMode() == TlsMode::kNone) {
    for (Option option : {kCaFile, kTlsFingerprint}) {
      if (optionLines_[option] == 0) continue;
      return fault(
          std::string("has ") + kOptions[option].name + " for a connection without TLS",
          lineText(optionLines_[option]) + "; remove it, or add tls implicit or tls starttls");
    }
  }
  // An OAuth2 login needs a token; an empty one would only be refused by the server.
  if ((auth_ == AuthMechanism::kXoauth2 || auth_ == AuthMechanism::kOauthBearer) &&
      passwd_.empty() && passwordCommand_.empty()) {
    return fault(std::string("has auth ") +
                     (auth_ == AuthMechanism::kXoauth2 ? "xoauth2" : "oauthbearer") +
                     " without a token",
                 lineText(optionLines_[kAuth]) +
                     "; add password-command \"...\" with the token helper that prints the "
                     "access token, or write the token as the password");
  }
  return true;
}
