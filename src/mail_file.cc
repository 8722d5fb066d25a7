#include "mail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform.h"

namespace {

// The longest single name component Linux file systems accept.
const size_t NAME_MAX_BYTES = 255;
// A name counter this high means something is badly wrong with the folder; give up, do not spin.
const int MAX_NAME_COUNTER = 1000000;
// Tries at a temporary name that another filer in this process or a dead one already holds.
const int MAX_TEMP_TRIES = 100;

const char EMAIL_TYPE[] = "text/x-email";

// Numbers the temporary files of this process, so that filers on several threads never meet.
std::atomic<unsigned long> tempCounter{0};

bool isUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned long code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static const unsigned long smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// How many leading bytes of `text` fit in `limit` without splitting a character, when the text
// is UTF-8; other bytes are cut where the limit falls.
size_t cutLength(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  if (!isUtf8(text)) return limit;
  size_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

// The name for one try, or false when the last component cannot be made to fit.
bool makeFileName(const std::string& emailDir, const std::string& from, long seconds, int counter,
                  std::string* name) {
  std::string suffix = std::to_string(seconds) + "_" + std::to_string(counter);
  size_t slash = emailDir.rfind('/');
  size_t folderTail = slash == std::string::npos ? emailDir.size() : emailDir.size() - slash - 1;
  if (folderTail + suffix.size() > NAME_MAX_BYTES) return false;
  size_t keep = cutLength(from, NAME_MAX_BYTES - folderTail - suffix.size());
  *name = emailDir;
  for (size_t i = 0; i < keep; ++i) {
    char c = from[i];
    name->push_back(c == '/' || c == '\0' ? '_' : c);
  }
  *name += suffix;
  return true;
}

// Advances *counter from its value to the first free name, reading the clock for every try;
// *seconds gets the time in that name. False when none fits.
bool nextFreeName(const std::string& emailDir, const std::string& from, int* counter, long* seconds,
                  std::string* name) {
  for (; *counter < MAX_NAME_COUNTER; ++*counter) {
    *seconds = static_cast<long>(time(nullptr));
    if (!makeFileName(emailDir, from, *seconds, *counter, name)) return false;
    struct stat info;
    if (lstat(name->c_str(), &info) == 0) continue;
    // A folder we cannot search or a path too long will not get better with another counter.
    return errno == ENOENT;
  }
  return false;
}

// Runs the platform's settype tool on the mail file; false when it could not be started.
bool setFileType(const std::string& settype, const std::string& name) {
  return platform::runTool(settype, {"-t", EMAIL_TYPE, name});
}

// Runs the platform's addattr tool; an empty value is left out (true, nothing run).
bool addAttr(const std::string& addattr, const std::string& attribute, const std::string& value,
             const std::string& name) {
  if (value.empty()) return true;
  return platform::runTool(addattr, {attribute, value, name});
}

}  // namespace

MailFile::MailFile(const std::string& emailDir, MailFolder* folder)
    : emailDir_(emailDir), mailFolder_(folder) {
  // The temporary file sits in the mail folder itself, so that the move into place is a rename
  // within one file system.
  size_t slash = emailDir_.rfind('/');
  folder_ = slash == std::string::npos ? "" : emailDir_.substr(0, slash + 1);
}

MailFile::~MailFile() { discard(); }

void MailFile::reserve(size_t length) { pending_.reserve(std::min(length, SPOOL_WRITE_LENGTH)); }

void MailFile::append(const char* data, size_t length) {
  headers_.scan(data, length);
  size_ += length;
  while (length > 0) {
    size_t take = std::min(length, SPOOL_WRITE_LENGTH - pending_.size());
    if (!failed_) pending_.append(data, take);
    data += take;
    length -= take;
    if (pending_.size() < SPOOL_WRITE_LENGTH) break;
    size_t start = written_;
    if (!writeToFile()) {
      pending_.clear();
      continue;
    }
    mailFolder_->wrote(folder_, fd_.get(), start, written_ - start);
  }
}

bool MailFile::createTemporary() {
  if (fd_.valid()) return true;
  if (failed_) return false;
  // The name is hidden, says what it is, and ends in ".tmp" where every mail name ends in
  // digits, so the two never meet.
  for (int tries = 0; tries < MAX_TEMP_TRIES; ++tries) {
    std::string name = folder_ + ".mailtrawl-" + std::to_string(getpid()) + "-" +
                       std::to_string(tempCounter.fetch_add(1)) + ".tmp";
    fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
    if (fd_.valid()) {
      tempName_ = name;
      mailFolder_->noteFile(folder_, fd_.get());
      return true;
    }
    if (errno != EEXIST) break;
  }
  failed_ = true;
  return false;
}

bool MailFile::writeToFile() {
  // After a failed write the file's end is unknown, so nothing more may go after it.
  if (failed_ || !createTemporary()) return false;
  if (!platform::writeAll(fd_.get(), pending_.data(), pending_.size())) {
    failed_ = true;
    return false;
  }
  written_ += pending_.size();
  pending_.clear();
  return true;
}

void MailFile::discard() {
  fd_.reset();
  if (!tempName_.empty()) unlink(tempName_.c_str());
  tempName_.clear();
}

int MailFile::setAttributesOnFile(const std::string& from, const std::string& replyTo,
                                  const std::string& subject) {
  const std::pair<const char*, const std::string*> attributes[] = {
      {"MAIL:from", &from}, {"MAIL:reply", &replyTo}, {"MAIL:subject", &subject}};
  int failure = 0;
  int err = 0;
  if (!platform::setAttribute(fd_.get(), "mime_type", EMAIL_TYPE, &err)) failure = err;
  for (const auto& attribute : attributes) {
    if (attribute.second->empty()) continue;
    if (!platform::setAttribute(fd_.get(), attribute.first, *attribute.second, &err) &&
        failure == 0) {
      failure = err;
    }
  }
  if (!platform::setAttribute(fd_.get(), "MAIL:status", "New", &err) && failure == 0) {
    failure = err;
  }
  return failure;
}

bool MailFile::moveIntoPlace(const std::string& from) {
  int counter = mailFolder_->firstCounter(emailDir_, from);
  long seconds = 0;
  std::string name;
  while (true) {
    if (!nextFreeName(emailDir_, from, &counter, &seconds, &name)) return false;
    int err = 0;
    if (platform::renameNoReplace(tempName_, name, &err)) break;
    // Someone took the name since we looked: another run filing into the same folder.
    if (err != EEXIST) return false;
    ++counter;
  }
  // The file is the mail file now, no longer ours to remove.
  tempName_.clear();
  name_ = name;
  mailFolder_->rememberName(emailDir_, from, seconds, counter);
  return true;
}

bool MailFile::file(std::vector<Error>* errors) {
  std::string from = headers_.getFromAddress();
  std::string replyTo = headers_.getReplyToAddress();
  std::string subject = headers_.getSubject();

  // What was written while the text arrived has had its write-back started already.
  size_t writtenEarly = written_;
  bool ok = writeToFile();
  // Set on the temporary file, a mail file never stands under its name without its type.
  int attributeError = ok && !mailFolder_->usesTools() ? setAttributesOnFile(from, replyTo, subject)
                                                       : 0;
  // Some file systems (NFS among them) report a failed write only at close.
  ok = ok && fd_.close() && moveIntoPlace(from);
  if (!ok) {
    discard();
    name_.clear();
    errors->push_back(Error("writeToFile() failed"));
    return false;
  }

  Error attributeFailure;
  if (mailFolder_->usesTools()) {
    std::string failed;
    if (!setFileType(mailFolder_->settypePath(), name_)) failed = mailFolder_->settypePath();
    const std::pair<const char*, std::string> attributes[] = {{"MAIL:from", from},
                                                              {"MAIL:reply", replyTo},
                                                              {"MAIL:subject", subject},
                                                              {"MAIL:status", "New"}};
    for (const auto& attribute : attributes) {
      if (!addAttr(mailFolder_->addattrPath(), attribute.first, attribute.second, name_) &&
          failed.empty()) {
        failed = mailFolder_->addattrPath();
      }
    }
    if (!failed.empty()) attributeFailure = mailFolder_->attributeFailure("cannot run " + failed);
  } else if (attributeError != 0) {
    attributeFailure = mailFolder_->attributeFailure(platform::errorText(attributeError));
  }
  if (attributeFailure.failed()) errors->push_back(attributeFailure);
  // The disk can work on this message while the next one arrives. Its descriptor is closed, so
  // the write-back of these last bytes is left to the flush.
  mailFolder_->wrote(folder_, -1, writtenEarly, written_ - writtenEarly);
  return true;
}

Parser::Parser(const std::string& message, const std::string& emailDir, MailFolder* folder) {
  MailFolder local("", "");
  MailFile mailFile(emailDir, folder != nullptr ? folder : &local);
  mailFile.reserve(message.size());
  mailFile.append(message.data(), message.size());
  filed_ = mailFile.file(&errors_);
  filedName_ = mailFile.name();
}

std::string getFileName(const std::string& emailDir, const std::string& from) {
  int counter = 0;
  long seconds = 0;
  std::string name;
  if (!nextFreeName(emailDir, from, &counter, &seconds, &name)) return "";
  return name;
}

bool fileExists(const std::string& name) {
  struct stat info;
  // lstat, so that a link pointing nowhere still counts as taken and is never written through.
  // Any answer but "no such entry" counts as taken too: filing must never guess a name is free.
  return lstat(name.c_str(), &info) == 0 || errno != ENOENT;
}
