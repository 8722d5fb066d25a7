#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <streambuf>
#include <utility>

#include "platform.h"
#include "unique_fd.h"

namespace {

// The values in the order a record holds them; a missing one is named in this order.
enum Value { kHostName, kPortNumber, kUserId, kPasswd, kEmailDir, kLeaveOnServer, kValueCount };

const char* const kValueNames[kValueCount] = {
    "host name", "port number", "user ID", "password", "mail folder", "leave-on-server flag",
};

// Opens `path` only if it is a regular file, and judges the file that was opened, not whatever
// the name means a moment before or after. A folder there cannot be read; opening a FIFO
// without O_NONBLOCK would wait for a writer that may never come, and reading one would wait
// for its data.
UniqueFd openRegularFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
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

enum class Quoted { kClosed, kFileEnded, kTooLong };

// Reads the characters after an opening quote up to the closing quote, which is consumed and
// not stored. *value is replaced only when the value closes within SETTING_MAX_LENGTH - 1
// bytes; a longer one is never cut to fit, and the reading stops at its first extra byte.
Quoted readQuoted(std::istream& file, std::string* value) {
  std::string text;
  char c;
  while (file.get(c)) {
    if (c == '"') {
      *value = std::move(text);
      return Quoted::kClosed;
    }
    if (text.size() == static_cast<size_t>(SETTING_MAX_LENGTH - 1)) return Quoted::kTooLong;
    text.push_back(c);
  }
  return Quoted::kFileEnded;
}

// Skips the one separator character before a quoted value and reports whether the character
// after it opens the value.
bool quoteFollows(std::istream& file) {
  file.get();
  char c;
  return file.get(c) && c == '"';
}

}  // namespace

Settings::Settings(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    UniqueFd fd = openRegularFile(path);
    if (!fd.valid()) continue;
    path_ = path;
    FileBuffer buffer(fd.get());
    std::istream file(&buffer);
    valid_ = read(file);
    // A read that failed ends the stream like the end of the file; it is the more telling fault.
    if (buffer.readError() != 0) {
      valid_ = false;
      error_ = Error::fromErrno(Error::Kind::kSettings, "mailtrawl.settings could not be read",
                                buffer.readError());
    }
    return;
  }
  fault("file not found");
}

Settings::Settings(std::istream& text) { valid_ = read(text); }

bool Settings::fault(const std::string& what) {
  error_ = Error(Error::Kind::kSettings, "mailtrawl.settings " + what);
  return false;
}

// The reading follows the file one character at a time, exactly as files written for earlier
// versions expect: each value is taken only where its record puts it, a failed extraction
// leaves the stream failed so the rest of the pass reads nothing, and passes repeat while a
// character is left. That is why a line end after the flag, or a second record on a line of
// its own, changes nothing, while a record that starts right after the flag's digit replaces
// the values before it. What the reading never supplies is refused rather than guessed.
bool Settings::read(std::istream& file) {
  bool supplied[kValueCount] = {};
  // Why an extraction failed, for the message when its value is never supplied.
  bool portOutOfRange = false;
  bool flagNotBinary = false;
  bool anyCharacter = false;

  auto readValue = [&](Value which, std::string* value) {
    Quoted result = readQuoted(file, value);
    if (result == Quoted::kClosed) {
      supplied[which] = true;
      return true;
    }
    if (result == Quoted::kFileEnded) {
      return fault(std::string("ends inside the quoted ") + kValueNames[which]);
    }
    return fault(std::string("has a ") + kValueNames[which] + " longer than " +
                       std::to_string(SETTING_MAX_LENGTH - 1) + " bytes");
  };

  char c;
  while (file.get(c)) {
    anyCharacter = true;
    if (c == '"' && !readValue(kHostName, &hostName_)) return false;

    // A failed extraction stores 0 for "no number here" and the nearest limit for a number
    // out of range, so a nonzero result tells the two apart.
    int port = 0;
    if (file >> port) {
      portNumber_ = port;
      supplied[kPortNumber] = true;
    } else if (port != 0) {
      portOutOfRange = true;
    }

    if (quoteFollows(file) && !readValue(kUserId, &userId_)) return false;
    if (quoteFollows(file) && !readValue(kPasswd, &passwd_)) return false;
    if (quoteFollows(file) && !readValue(kEmailDir, &emailDir_)) return false;

    // Without boolalpha only 0 and 1 are flags; any other number fails and stores true, while
    // no number at all stores false.
    bool flag = false;
    if (file >> flag) {
      leaveOnServer_ = flag;
      supplied[kLeaveOnServer] = true;
    } else if (flag) {
      flagNotBinary = true;
    }
  }

  if (file.bad()) return fault("could not be read");
  if (!anyCharacter) return fault("is empty");
  for (int which = 0; which < kValueCount; ++which) {
    if (supplied[which]) continue;
    if (which == kPortNumber && portOutOfRange) {
      return fault("has a port number out of range");
    }
    if (which == kLeaveOnServer && flagNotBinary) {
      return fault("has a leave-on-server flag other than 0 or 1");
    }
    return fault(std::string("has no ") + kValueNames[which]);
  }
  return true;
}
