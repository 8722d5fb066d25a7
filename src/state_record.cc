#include "state_record.h"

#include <fcntl.h>
// The low-level digest calls are deprecated in OpenSSL 3 in favour of EVP, but they remain and
// compute the same digest at a fraction of the memory.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace {

const char RECORD_HEADER[] = "mailtrawl record 1";
const char HEX_DIGITS[] = "0123456789ABCDEF";

void appendEscaped(unsigned char c, std::string* out) {
  out->push_back('%');
  out->push_back(HEX_DIGITS[c >> 4]);
  out->push_back(HEX_DIGITS[c & 0x0F]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Printable ASCII but "%" and the blank stay as they are; everything else becomes %XX.
std::string encodeName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(c, &out);
    }
  }
  return out;
}

bool decodeName(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (c != '%') {
      name->push_back(static_cast<char>(c));
      continue;
    }
    if (text.size() - i < 3) return false;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    name->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return !name->empty();
}

bool parseFingerprint(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool parseSize(const std::string& text, uint64_t* size) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *size = value;
  return true;
}

bool parseLine(const std::string& line, RecordEntry* entry) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 4) {
    size_t blank = line.find(' ', start);
    if (fields.size() == 3) blank = std::string::npos;
    fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos
                                                                   : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 4 || !parseFingerprint(fields[0]) || !parseSize(fields[1], &entry->size)) {
    return false;
  }
  if (fields[2] != "durable" && fields[2] != "pending") return false;
  entry->fingerprint = fields[0];
  entry->durable = fields[2] == "durable";
  return decodeName(fields[3], &entry->name);
}

bool readWhole(int fd, std::string* text, int* err) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *err = errno;
      return false;
    }
    if (got == 0) return true;
    text->append(buffer, static_cast<size_t>(got));
  }
}

// The 32 bytes of a fingerprint written as 64 hex digits; false when it is not one.
bool digestOf(const std::string& fingerprint, unsigned char* digest) {
  if (!parseFingerprint(fingerprint)) return false;
  for (size_t i = 0; i < 32; ++i) {
    digest[i] = static_cast<unsigned char>(hexValue(fingerprint[2 * i]) * 16 +
                                           hexValue(fingerprint[2 * i + 1]));
  }
  return true;
}

uint64_t digestKey(const unsigned char* digest) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return key;
}

// Writes `text` out once it holds this much, so that writing a long record needs little memory.
const size_t WRITE_CHUNK_LENGTH = 64 * 1024;

// True iff the file open as `fd` is a regular file of `size` bytes whose digest is `fingerprint`.
bool holdsText(int fd, const std::string& fingerprint, uint64_t size) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) != size) {
    return false;
  }
  Fingerprint digest;
  char buffer[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    digest.update(buffer, static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  return total == size && digest.hex() == fingerprint;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Moves `from` over `to` and flushes the folder that names it.
Error moveDurably(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return Error::fromErrno(Error::Kind::kSystem, "moving it into place", errno);
  }
  const std::string folder = folderOf(to);
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(Error::Kind::kSystem, "opening " + folder, errno);
  return platform::syncFile(fd.get(), "flushing " + folder);
}

}  // namespace

Fingerprint::Fingerprint() : context_(std::make_unique<SHA256_CTX>()) {
  failed_ = SHA256_Init(context_.get()) != 1;
}

Fingerprint::~Fingerprint() = default;

void Fingerprint::update(const char* data, size_t length) {
  if (failed_ || length == 0) return;
  failed_ = SHA256_Update(context_.get(), data, length) != 1;
}

std::string Fingerprint::hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const unsigned int length = SHA256_DIGEST_LENGTH;
  if (failed_ || SHA256_Final(digest, context_.get()) != 1) {
    failed_ = true;
    return "";
  }
  failed_ = true;
  static const char lower[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(lower[digest[i] >> 4]);
    text.push_back(lower[digest[i] & 0x0F]);
  }
  return text;
}

std::string formatRecordLine(const RecordEntry& entry) {
  return entry.fingerprint + " " + std::to_string(entry.size) + " " +
         (entry.durable ? "durable " : "pending ") + encodeName(entry.name) + "\n";
}

std::string formatRecord(const std::vector<RecordEntry>& entries) {
  std::string text = std::string(RECORD_HEADER) + "\n";
  for (const RecordEntry& entry : entries) text += formatRecordLine(entry);
  return text;
}

bool parseRecord(const std::string& text, std::vector<RecordEntry>* entries, size_t* badLine) {
  entries->clear();
  size_t start = 0;
  for (size_t number = 1;; ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // The header must be whole; a torn last entry is dropped.
      if (number > 1) return true;
      *badLine = 1;
      return false;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (number == 1) {
      if (line != RECORD_HEADER) {
        *badLine = 1;
        return false;
      }
      continue;
    }
    RecordEntry entry;
    if (!parseLine(line, &entry)) {
      *badLine = number;
      return false;
    }
    entries->push_back(std::move(entry));
  }
}

std::string accountName(const std::string& host, int port, const std::string& user) {
  const std::string parts[] = {host, std::to_string(port), user};
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) out.push_back(',');
    for (unsigned char c : parts[i]) {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
      if (plain) {
        out.push_back(static_cast<char>(c));
      } else {
        appendEscaped(c, &out);
      }
    }
  }
  return out;
}

Error StateRecord::load(const std::string& path, bool writable, StateRecord* loaded) {
  *loaded = StateRecord();
  StateRecord& record = *loaded;
  record.path_ = path;
  record.writable_ = writable;
  // What a run killed while writing the record anew left behind; the lock says it is dead.
  if (writable) unlink((path + ".new").c_str());

  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() && errno == ENOENT) return Error();
  std::string text;
  int err = fd.valid() ? 0 : errno;
  std::vector<RecordEntry> entries;
  size_t badLine = 0;
  std::string problem;
  if (fd.valid() && readWhole(fd.get(), &text, &err)) {
    if (parseRecord(text, &entries, &badLine)) {
      for (const RecordEntry& entry : entries) record.addSlot(entry);
      return Error();
    }
    problem = "is damaged at line " + std::to_string(badLine);
  } else {
    problem = "cannot be read: " + platform::errorText(err);
  }
  fd.reset();
  if (!writable) {
    return Error::verbatim(Error::Kind::kRecord,
                           "the record " + path + " " + problem + "; it is left as it is.");
  }

  // Kept for whoever wants to look at it; a name that exists is never replaced.
  std::string aside = path + ".damaged-" + std::to_string(static_cast<long long>(time(nullptr)));
  std::string tried = aside;
  Error moved;
  for (int n = 1; n <= 100; ++n) {
    moved = platform::renameNoReplace(path, tried);
    if (!moved.failed() || moved.errnoValue() != EEXIST) break;
    tried = aside + "-" + std::to_string(n);
  }
  if (!moved.failed()) {
    return Error::verbatim(Error::Kind::kRecord, "the record " + path + " " + problem +
                                                     "; it was moved to " + tried + ".");
  }
  record.writable_ = false;
  return Error::verbatim(Error::Kind::kRecord,
                         "the record " + path + " " + problem + " and cannot be moved aside: " +
                             platform::errorText(moved.errnoValue()) +
                             "; it is not written in this run.");
}

bool StateRecord::addSlot(const RecordEntry& entry) {
  Slot slot;
  if (!digestOf(entry.fingerprint, slot.digest)) return false;
  slot.size = entry.size;
  slot.name = entry.name;
  slot.durable = entry.durable;
  slot.thisRun = false;
  slot.awaitingFlush = false;
  slot.deleted = false;
  slot.gone = false;
  byDigest_.emplace(digestKey(slot.digest), slots_.size());
  slots_.push_back(std::move(slot));
  return true;
}

RecordEntry StateRecord::entryOf(const Slot& slot) const {
  static const char lower[] = "0123456789abcdef";
  RecordEntry entry;
  for (unsigned char byte : slot.digest) {
    entry.fingerprint.push_back(lower[byte >> 4]);
    entry.fingerprint.push_back(lower[byte & 0x0F]);
  }
  entry.size = slot.size;
  entry.durable = slot.durable;
  entry.name = slot.name;
  return entry;
}

long StateRecord::match(const std::string& fingerprint, uint64_t size, UniqueFd* file) {
  unsigned char digest[32];
  if (!digestOf(fingerprint, digest)) return -1;
  // The earliest entry that counts, so that the same mailbox matches the same entries every run.
  long found = -1;
  UniqueFd foundFile;
  auto range = byDigest_.equal_range(digestKey(digest));
  for (auto it = range.first; it != range.second; ++it) {
    size_t id = it->second;
    Slot& slot = slots_[id];
    if ((found >= 0 && id > static_cast<size_t>(found)) || slot.gone || slot.thisRun ||
        slot.size != size || std::memcmp(slot.digest, digest, sizeof digest) != 0) {
      continue;
    }
    UniqueFd fd;
    if (!slot.durable) {
      // The file may never have reached the disk; only its content standing now proves it.
      fd.reset(open(slot.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!fd.valid() || !holdsText(fd.get(), fingerprint, size)) continue;
    }
    found = static_cast<long>(id);
    foundFile = std::move(fd);
  }
  if (found < 0) return -1;
  Slot& slot = slots_[static_cast<size_t>(found)];
  slot.thisRun = true;
  if (foundFile.valid()) {
    slot.awaitingFlush = true;
    *file = std::move(foundFile);
  }
  return found;
}

Error StateRecord::add(const std::string& fingerprint, uint64_t size, const std::string& name,
                       long* id) {
  *id = -1;
  if (!addSlot(RecordEntry{fingerprint, size, false, name})) return Error();
  Slot& slot = slots_.back();
  slot.thisRun = true;
  slot.awaitingFlush = true;
  changed_ = true;
  *id = static_cast<long>(slots_.size() - 1);
  return append(slot);
}

Error StateRecord::rename(long id, const std::string& name) {
  if (id < 0) return Error();
  Slot& slot = slots_[static_cast<size_t>(id)];
  slot.name = name;
  changed_ = true;
  // The line of the name it was to get stays in the file until it is written anew: it counts for
  // nothing, since no file with this content stands under that name.
  return append(slot);
}

void StateRecord::remove(long id) {
  if (id < 0) return;
  slots_[static_cast<size_t>(id)].gone = true;
  changed_ = true;
}

void StateRecord::flushed(bool ok) {
  for (Slot& slot : slots_) {
    if (!slot.awaitingFlush) continue;
    slot.awaitingFlush = false;
    if (ok && !slot.durable) {
      slot.durable = true;
      changed_ = true;
    }
  }
}

void StateRecord::keepOnlyThisRun() {
  for (Slot& slot : slots_) {
    if (slot.gone || slot.thisRun) continue;
    slot.gone = true;
    changed_ = true;
  }
}

void StateRecord::noteDeleted(long id) {
  if (id >= 0) slots_[static_cast<size_t>(id)].deleted = true;
}

void StateRecord::dropDeleted() {
  for (Slot& slot : slots_) {
    if (slot.gone || !slot.deleted) continue;
    slot.gone = true;
    changed_ = true;
  }
}

Error StateRecord::save() { return changed_ ? writeAnew() : Error(); }

std::vector<RecordEntry> StateRecord::entries() const {
  std::vector<RecordEntry> entries;
  for (const Slot& slot : slots_) {
    if (!slot.gone) entries.push_back(entryOf(slot));
  }
  return entries;
}

Error StateRecord::append(const Slot& slot) {
  if (path_.empty() || !writable_) return Error();
  // The first entry of a run starts from a fresh file, so that no line of a killed run (torn,
  // or of a file that never got its name) is ever followed by another.
  if (!file_.valid()) return writeAnew();
  std::string line = formatRecordLine(entryOf(slot));
  Error error = platform::writeAll(file_.get(), line.data(), line.size(), "adding an entry");
  if (error.failed()) {
    // A line cut short would spoil the lines after it; the next one starts a fresh file.
    file_.reset();
    return cannotWrite(error);
  }
  unflushedLines_ = true;
  return Error();
}

Error StateRecord::flushAdded() {
  if (!unflushedLines_ || !file_.valid()) return Error();
  Error error = platform::syncFile(file_.get(), "flushing " + path_);
  if (error.failed()) return cannotWrite(error);
  unflushedLines_ = false;
  return Error();
}

Error StateRecord::writeAnew() {
  if (path_.empty() || !writable_) return Error();
  file_.reset();
  std::string temporary = path_ + ".new";
  // Flushed before it replaces the old record, and the folder after, so that a power cut leaves
  // one or the other whole.
  Error error = writeDurably(temporary, &file_);
  if (!error.failed()) error = moveDurably(temporary, path_);
  if (error.failed()) {
    file_.reset();
    unlink(temporary.c_str());
    return cannotWrite(error);
  }
  changed_ = false;
  unflushedLines_ = false;
  return Error();
}

Error StateRecord::writeDurably(const std::string& path, UniqueFd* fd) const {
  fd->reset(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd->valid()) return Error::fromErrno(Error::Kind::kSystem, "creating " + path, errno);
  std::string text = std::string(RECORD_HEADER) + "\n";
  for (size_t i = 0; i <= slots_.size(); ++i) {
    if (i < slots_.size() && !slots_[i].gone) text += formatRecordLine(entryOf(slots_[i]));
    if (text.size() < WRITE_CHUNK_LENGTH && i < slots_.size()) continue;
    Error error = platform::writeAll(fd->get(), text.data(), text.size(), "writing " + path);
    if (error.failed()) return error;
    text.clear();
  }
  return platform::syncFile(fd->get(), "flushing " + path);
}

Error StateRecord::cannotWrite(const Error& why) const {
  return why.within(Error::Kind::kRecord, "the record " + path_ + " cannot be written");
}

Error openAccountState(const std::string& folder, const std::string& account, AccountState* state) {
  if (folder.empty()) return Error(Error::Kind::kRecord, "no state folder", "HOME is not set");
  Error error = platform::makeFolders(folder, 0700);
  if (error.failed()) {
    return Error(Error::Kind::kRecord, "the state folder " + folder + " cannot be made",
                 platform::errorText(error.errnoValue()), error.errnoValue());
  }
  std::string base = folder + "/" + account;
  error = state->lock.take(base + ".lock");
  // Without the lock another run may be writing the record: it is neither read nor written.
  if (error.failed()) return error;
  return StateRecord::load(base + ".record", true, &state->record);
}
