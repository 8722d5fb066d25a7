#include "parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

namespace {

// The longest single name component Linux file systems accept.
const size_t NAME_MAX_BYTES = 255;
// A name counter this high means something is badly wrong with the folder; give up, do not spin.
const int MAX_NAME_COUNTER = 1000000;
// Tries at a temporary name that another filer in this process or a dead one already holds.
const int MAX_TEMP_TRIES = 100;

const char EMAIL_TYPE[] = "text/x-email";

// How much has to be written before the file system is flushed in the background.
const size_t BACKGROUND_FLUSH_LENGTH = 1024 * 1024;

// Numbers the temporary files of this process, so that filers on several threads never meet.
std::atomic<unsigned long> tempCounter{0};

std::string field(const std::string& message, const char* prefix, const char* fallback) {
  size_t start = message.find(prefix);
  if (start == std::string::npos) return fallback;
  start += strlen(prefix);
  size_t end = start;
  while (end < message.size() && message[end] != '\r' && message[end] != '\n') ++end;
  return message.substr(start, end - start);
}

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

bool writeAll(int fd, const char* data, size_t left) {
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

FilingContext FilingContext::Create() {
  std::string settype = platform::findOnPath("settype");
  std::string addattr = platform::findOnPath("addattr");
  if (settype.empty() || addattr.empty()) return FilingContext("", "");
  return FilingContext(settype, addattr);
}

FilingContext::FilingContext(std::string settypePath, std::string addattrPath)
    : settypePath_(std::move(settypePath)), addattrPath_(std::move(addattrPath)) {}

void FilingContext::noteFiled(const std::string& folder, int fd) {
  for (const Unflushed& entry : unflushed_) {
    if (entry.folder == folder) return;
  }
  // syncfs reports a write-back error only to descriptors opened before it happened (or to the
  // first to ask), so keep one from before this batch was written rather than open one at the
  // flush. A copy of the first file's own descriptor is on the right file system by definition.
  Unflushed entry;
  entry.folder = folder;
  entry.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  unflushed_.push_back(std::move(entry));
}

void FilingContext::flushInBackground(const std::string& folder, size_t bytes) {
  for (Unflushed& entry : unflushed_) {
    if (entry.folder != folder) continue;
    // Every flush of the file system also commits its journal, which holds up the creation and
    // renaming of the next mail files; for a run of small messages that costs more than it saves.
    entry.unflushedBytes += bytes;
    if (entry.unflushedBytes < BACKGROUND_FLUSH_LENGTH) return;
    entry.unflushedBytes = 0;
    if (entry.flusher == nullptr) {
      entry.flusherFd.reset(
          open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!entry.flusherFd.valid()) return;
      entry.flusher = std::make_unique<platform::DataFlusher>();
      entry.flusher->start(entry.flusherFd.get());
    }
    entry.flusher->wrote();
    return;
  }
}

bool FilingContext::flushFiled() {
  // One syncfs per file system is far cheaper than an fsync of every file and its folder
  // (bench/filing_bench.cc measures both), and it covers the renames and attributes as well.
  // The background flusher has done most of the work by now; what it did is not relied on.
  bool ok = true;
  int failure = 0;
  for (Unflushed& entry : unflushed_) {
    if (entry.flusher != nullptr) entry.flusher->stop();
    int err = 0;
    bool synced = entry.fd.valid()
                      ? platform::syncFileSystem(entry.fd.get(), &err)
                      : platform::syncFileSystem(entry.folder.empty() ? "." : entry.folder, &err);
    if (!synced && ok) {
      ok = false;
      failure = err;
    }
  }
  unflushed_.clear();
  if (!ok) std::cout << "Error: flushFiled() failed: " << platform::errorText(failure) << ".\n";
  return ok;
}

int FilingContext::firstCounter(const std::string& emailDir, const std::string& from) const {
  // Many messages from one sender within one second are common (a batch of notices). The names
  // below the last counter are this run's own from the same second, so probing starts after
  // them instead of walking all of them again for every message.
  if (lastSeconds_ == static_cast<long>(time(nullptr)) && lastFrom_ == from &&
      lastEmailDir_ == emailDir) {
    return lastCounter_ + 1;
  }
  return 0;
}

void FilingContext::rememberName(const std::string& emailDir, const std::string& from, long seconds,
                                 int counter) {
  lastEmailDir_ = emailDir;
  lastFrom_ = from;
  lastSeconds_ = seconds;
  lastCounter_ = counter;
}

void FilingContext::reportAttributeFailure(const std::string& reason) {
  if (attributesReported_) return;
  attributesReported_ = true;
  std::cout << "Error: addAttr() failed: " << reason << ".\n";
}

HeaderScanner::HeaderScanner()
    : fields_{{"From: ", "Unknown fromAddress"},
              {"Reply-To: ", "Unknown replyToAddress"},
              {"Subject: ", "Unknown Subject"}} {}

void HeaderScanner::take(Field* field, const char* data, size_t length) {
  size_t end = 0;
  while (end < length && data[end] != '\r' && data[end] != '\n') ++end;
  field->value.append(data, end);
  field->ended = end < length;
}

void HeaderScanner::scan(const char* data, size_t length) {
  for (Field& field : fields_) {
    if (field.found) {
      if (!field.ended) take(&field, data, length);
      continue;
    }
    // A prefix may begin in the bytes kept from before and end in these. A match found there
    // comes before any that lies wholly in these bytes.
    size_t prefixLength = strlen(field.prefix);
    std::string joint = tail_;
    joint.append(data, std::min(length, prefixLength - 1));
    size_t at = joint.find(field.prefix);
    size_t valueStart;
    if (at != std::string::npos) {
      valueStart = at + prefixLength - tail_.size();
    } else {
      const void* hit = memmem(data, length, field.prefix, prefixLength);
      if (hit == nullptr) continue;
      valueStart = static_cast<size_t>(static_cast<const char*>(hit) - data) + prefixLength;
    }
    field.found = true;
    take(&field, data + valueStart, length - valueStart);
  }
  // Keep what a prefix split by the next part could begin with: one byte fewer than the longest.
  const size_t keep = strlen("Reply-To: ") - 1;
  if (length >= keep) {
    tail_.assign(data + length - keep, keep);
  } else {
    tail_.append(data, length);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
}

Spool::Spool(const std::string& emailDir, FilingContext* context)
    : emailDir_(emailDir), context_(context) {}

Spool::~Spool() { discard(); }

void Spool::reserve(size_t length) { pending_.reserve(std::min(length, SPOOL_WRITE_LENGTH)); }

void Spool::append(const char* data, size_t length) {
  headers_.scan(data, length);
  size_ += length;
  while (length > 0) {
    size_t take = std::min(length, SPOOL_WRITE_LENGTH - pending_.size());
    if (!failed_) pending_.append(data, take);
    data += take;
    length -= take;
    if (pending_.size() < SPOOL_WRITE_LENGTH) break;
    size_t start = written_;
    if (!writePending()) {
      pending_.clear();
      continue;
    }
    // Left alone, the data would sit in the page cache until the flush before the first DELE,
    // which would then wait for all of it to reach the device. The write-back starts at once,
    // and the background flush gets it made durable.
    platform::startWriteBack(fd_.get(), static_cast<long long>(start),
                             static_cast<long long>(written_ - start));
    context_->flushInBackground(folder_, written_ - start);
  }
}

bool Spool::open() {
  if (fd_.valid()) return true;
  if (failed_) return false;
  // The temporary file sits in the mail folder itself, so that the move into place is a rename
  // within one file system. Its name is hidden, says what it is, and ends in ".tmp" where every
  // mail name ends in digits, so the two never meet.
  size_t slash = emailDir_.rfind('/');
  folder_ = slash == std::string::npos ? "" : emailDir_.substr(0, slash + 1);
  for (int tries = 0; tries < MAX_TEMP_TRIES; ++tries) {
    std::string name = folder_ + ".mailtrawl-" + std::to_string(getpid()) + "-" +
                       std::to_string(tempCounter.fetch_add(1)) + ".tmp";
    fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
    if (fd_.valid()) {
      tempName_ = name;
      context_->noteFiled(folder_, fd_.get());
      return true;
    }
    if (errno != EEXIST) break;
  }
  failed_ = true;
  return false;
}

bool Spool::writePending() {
  // After a failed write the file's end is unknown, so nothing more may go after it.
  if (failed_ || !open()) return false;
  if (!writeAll(fd_.get(), pending_.data(), pending_.size())) {
    failed_ = true;
    return false;
  }
  written_ += pending_.size();
  pending_.clear();
  return true;
}

void Spool::discard() {
  fd_.reset();
  if (!tempName_.empty()) unlink(tempName_.c_str());
  tempName_.clear();
}

Parser::Parser(const std::string& message, const std::string& emailDir, FilingContext* context) {
  FilingContext local("", "");
  Spool spool(emailDir, context != nullptr ? context : &local);
  spool.reserve(message.size());
  spool.append(message.data(), message.size());
  filed_ = file(&spool);
  if (!filed_) {
    spool.discard();
    filedName_.clear();
    std::cout << "Error: writeToFile() failed.\n";
  }
}

Parser::Parser(Spool* spool) {
  filed_ = file(spool);
  if (!filed_) {
    spool->discard();
    filedName_.clear();
    std::cout << "Error: writeToFile() failed.\n";
  }
}

bool Parser::file(Spool* spool) {
  const std::string& emailDir = spool->emailDir_;
  FilingContext* context = spool->context_;
  std::string from = spool->headers_.getFromAddress();
  std::string replyTo = spool->headers_.getReplyToAddress();
  std::string subject = spool->headers_.getSubject();

  // What the spool wrote while the text arrived has been counted for the flusher already.
  size_t writtenEarly = spool->written_;
  if (!spool->writePending()) return false;
  platform::UniqueFd& fd = spool->fd_;

  // Set on the temporary file, a mail file never stands under its name without its type.
  int attributeError = 0;
  if (!context->usesTools()) {
    const std::pair<const char*, const std::string*> attributes[] = {
        {"MAIL:from", &from}, {"MAIL:reply", &replyTo}, {"MAIL:subject", &subject}};
    int err = 0;
    if (!platform::setAttribute(fd.get(), "mime_type", EMAIL_TYPE, &err)) attributeError = err;
    for (const auto& attribute : attributes) {
      if (attribute.second->empty()) continue;
      if (!platform::setAttribute(fd.get(), attribute.first, *attribute.second, &err) &&
          attributeError == 0) {
        attributeError = err;
      }
    }
    if (!platform::setAttribute(fd.get(), "MAIL:status", "New", &err) && attributeError == 0) {
      attributeError = err;
    }
  }

  // Some file systems (NFS among them) report a failed write only at close.
  if (!fd.close()) return false;

  int counter = context->firstCounter(emailDir, from);
  long seconds = 0;
  std::string name;
  while (true) {
    if (!nextFreeName(emailDir, from, &counter, &seconds, &name)) return false;
    int err = 0;
    if (platform::renameNoReplace(spool->tempName_, name, &err)) break;
    // Someone took the name since we looked: another run filing into the same folder.
    if (err != EEXIST) return false;
    ++counter;
  }
  // The file is the mail file now, no longer the spool's to remove.
  spool->tempName_.clear();
  filedName_ = name;
  context->rememberName(emailDir, from, seconds, counter);

  if (context->usesTools()) {
    std::string failed;
    if (!platform::runTool(context->settypePath_, {"-t", EMAIL_TYPE, name})) {
      failed = context->settypePath_;
    }
    const std::pair<const char*, std::string> attributes[] = {{"MAIL:from", from},
                                                              {"MAIL:reply", replyTo},
                                                              {"MAIL:subject", subject},
                                                              {"MAIL:status", "New"}};
    for (const auto& attribute : attributes) {
      if (attribute.second.empty()) continue;
      if (!platform::runTool(context->addattrPath_, {attribute.first, attribute.second, name}) &&
          failed.empty()) {
        failed = context->addattrPath_;
      }
    }
    if (!failed.empty()) context->reportAttributeFailure("cannot run " + failed);
  } else if (attributeError != 0) {
    context->reportAttributeFailure(platform::errorText(attributeError));
  }
  // The disk can work on this message while the next one arrives.
  context->flushInBackground(spool->folder_, spool->written_ - writtenEarly);
  return true;
}

std::string Parser::getFromAddress(const std::string& message) {
  return field(message, "From: ", "Unknown fromAddress");
}

std::string Parser::getToAddress(const std::string& message) {
  return field(message, "To: ", "Unknown toAddress");
}

std::string Parser::getReplyToAddress(const std::string& message) {
  return field(message, "Reply-To: ", "Unknown replyToAddress");
}

std::string Parser::getSubject(const std::string& message) {
  return field(message, "Subject: ", "Unknown Subject");
}

bool Parser::isHexish(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string Parser::unEscape(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '=' && i + 2 < text.size() && isHexish(text[i + 1]) && isHexish(text[i + 2])) {
      auto digit = [](char c) {
        return c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' + 10 : c - 'a' + 10);
      };
      result.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
      i += 3;
    } else {
      result.push_back(text[i]);
      ++i;
    }
  }
  return result;
}

std::string Parser::getFileName(const std::string& emailDir, const std::string& from) {
  int counter = 0;
  long seconds = 0;
  std::string name;
  if (!nextFreeName(emailDir, from, &counter, &seconds, &name)) return "";
  return name;
}

bool Parser::fileExists(const std::string& name) {
  struct stat info;
  // lstat, so that a link pointing nowhere still counts as taken and is never written through.
  // Any answer but "no such entry" counts as taken too: filing must never guess a name is free.
  return lstat(name.c_str(), &info) == 0 || errno != ENOENT;
}
