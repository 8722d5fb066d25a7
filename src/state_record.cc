#include "state_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace {

// How many bytes of changed lines are added to the record at a time.
const size_t CHANGES_WRITE_LENGTH = 64 * 1024;

// How much of the file is read at a time.
const size_t READ_CHUNK_LENGTH = 256 * 1024;
// A line longer than this is not one the record writes (a name is at most a path's length).
const size_t MAX_LINE_LENGTH = 64 * 1024;
// Written out once this much has gathered while the record is written anew.
const size_t WRITE_CHUNK_LENGTH = 64 * 1024;
// The file is written anew when it holds more than twice what its entries need and this much
// more: a small record is left to grow a while.
const uint64_t REWRITE_SLACK = 64 * 1024;
// Changes to note before the file is rather written anew than added to.
const size_t MAX_CHANGES_BEYOND_LIVE = 4096;
const uint32_t NO_SLOT = UINT32_MAX;
// Texts matched by looking through every slot before the index is built.
const int MATCHES_BEFORE_INDEX = 8;

uint64_t hashBytes(const char* data, size_t length) {
  // FNV-1a: ids are short, and the server that picks them gains nothing by making them collide.
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

size_t tableSizeFor(size_t count) {
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  return size;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes a uid field (checked when it was read) into `out`, which has room for MAX_UID_LENGTH
// bytes; its length.
size_t decodeUid(const char* data, size_t length, char* out) {
  size_t used = 0;
  for (size_t i = 0; i < length && used < MAX_UID_LENGTH; ++i) {
    if (data[i] == '%' && length - i >= 3) {
      out[used++] = static_cast<char>(hexValue(data[i + 1]) * 16 + hexValue(data[i + 2]));
      i += 2;
    } else {
      out[used++] = data[i];
    }
  }
  return used;
}

// True iff the file open as `fd` is a regular file whose text has the entry's digest.
bool holdsText(int fd, const RecordEntry& entry) {
  struct stat info;
  bool whole = entry.kind == RecordEntry::Kind::kWholeText;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      (whole ? static_cast<uint64_t>(info.st_size) != entry.size
             : static_cast<uint64_t>(info.st_size) < entry.size)) {
    return false;
  }
  Fingerprint fingerprint(whole);
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    fingerprint.update(buffer, static_cast<size_t>(got));
  }
  TextDigests digests;
  if (!fingerprint.finish(&digests)) return false;
  return whole ? digests.wholeText == entry.digest && digests.wholeSize == entry.size
               : digests.fingerprint == entry.digest && digests.fingerprintSize == entry.size;
}

// The beginning of a record's file that a run killed while making it leaves: nothing, or the
// start of the header.
bool isHeaderCutShort(const char* data, size_t length) {
  if (length == 0) return true;
  for (const char* header : {RECORD_HEADER, FIRST_FORM_HEADER}) {
    if (length <= std::strlen(header) && std::memcmp(data, header, length) == 0) return true;
  }
  return false;
}

bool isLine(const char* data, size_t length, const char* text) {
  return length == std::strlen(text) && std::memcmp(data, text, length) == 0;
}

Error syncFolder(int fd, const std::string& path) {
  return platform::syncFile(fd, "flushing " + path);
}

}  // namespace

// ---- UniqueIdList ---------------------------------------------------------------------------

void UniqueIdList::add(const char* uid, size_t length) {
  bytes_.append(uid, length);
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
}

std::string UniqueIdList::at(size_t index) const {
  size_t start = index == 0 ? 0 : ends_[index - 1];
  return bytes_.substr(start, ends_[index] - start);
}

bool UniqueIdList::index() {
  table_.assign(tableSizeFor(ends_.size()), 0);
  size_t mask = table_.size() - 1;
  for (size_t i = 0; i < ends_.size(); ++i) {
    size_t start = i == 0 ? 0 : ends_[i - 1];
    const char* uid = bytes_.data() + start;
    size_t length = ends_[i] - start;
    if (messageOf(uid, length) >= 0) return false;
    size_t place = hashBytes(uid, length) & mask;
    while (table_[place] != 0) place = (place + 1) & mask;
    table_[place] = static_cast<uint32_t>(i + 1);
  }
  return true;
}

long UniqueIdList::messageOf(const char* uid, size_t length) const {
  if (table_.empty()) return -1;
  size_t mask = table_.size() - 1;
  for (size_t place = hashBytes(uid, length) & mask; table_[place] != 0;
       place = (place + 1) & mask) {
    size_t i = table_[place] - 1;
    size_t start = i == 0 ? 0 : ends_[i - 1];
    if (ends_[i] - start == length && std::memcmp(bytes_.data() + start, uid, length) == 0) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// ---- Reading the file line by line --------------------------------------------------------

// Reads a file from its start, one line at a time, in large reads. Lines are handed out without
// their line feed; a last line without one is not handed out (torn() says it was there).
class StateRecord::LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(READ_CHUNK_LENGTH) {
    lseek(fd_, 0, SEEK_SET);
  }

  // The next whole line; false at the end of the file, or when it could not be read (error()),
  // or when a line is too long (tooLong()).
  bool next(const char** data, size_t* length, uint64_t* offset) {
    for (;;) {
      const char* start = buffer_.data() + begin_;
      const void* found = std::memchr(start, '\n', end_ - begin_);
      if (found != nullptr) {
        *data = start;
        *length = static_cast<size_t>(static_cast<const char*>(found) - start);
        *offset = base_ + begin_;
        begin_ += *length + 1;
        return true;
      }
      if (eof_ || error_ != 0) return false;
      if (end_ - begin_ > MAX_LINE_LENGTH) {
        tooLong_ = true;
        return false;
      }
      // The start of the unfinished line goes to the front, then more is read behind it.
      std::memmove(buffer_.data(), start, end_ - begin_);
      base_ += begin_;
      end_ -= begin_;
      begin_ = 0;
      ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error_ = errno;
      } else if (got == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<size_t>(got);
      }
    }
  }
  // After next() came to the end: whether bytes without a line feed followed the last line.
  bool torn() const { return end_ > begin_; }
  // The offset just past the last line handed out.
  uint64_t wholeEnd() const { return base_ + begin_; }
  // What the bytes left after the last whole line are (the start of a header, for one).
  const char* rest() const { return buffer_.data() + begin_; }
  size_t restLength() const { return end_ - begin_; }
  int error() const { return error_; }
  bool tooLong() const { return tooLong_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
  int error_ = 0;
  bool tooLong_ = false;
};

// A record being written anew under its temporary name: what it holds so far, and where each
// entry now stands in it, applied to the record only once it is in place.
struct StateRecord::Rewrite {
  UniqueFd out;
  std::string path;
  std::string pending;
  uint64_t written = 0;
  uint32_t nextId = 1;
  uint64_t entryLines = 0;
  uint64_t entryLineBytes = 0;
  // Entries of the record: slot, its new offset, its new id.
  struct Moved {
    uint32_t slot;
    uint32_t offset;
    uint32_t fileId;
  };
  std::vector<Moved> moved;
  // Entries carried over from the first form.
  std::vector<Slot> added;
  std::vector<uint8_t> addedFlags;
  Error error;

  // Adds an entry line for `entry` with the next id; its offset.
  uint32_t put(const RecordEntry& entry) {
    std::string line = formatEntryLine(nextId++, entry);
    uint32_t offset = static_cast<uint32_t>(written + pending.size());
    pending += line;
    ++entryLines;
    entryLineBytes += line.size();
    if (pending.size() >= WRITE_CHUNK_LENGTH) flush();
    return offset;
  }
  void flush() {
    if (error.failed() || pending.empty()) return;
    error = platform::writeAll(out.get(), pending.data(), pending.size(), "writing " + path);
    written += pending.size();
    pending.clear();
  }
  bool tooLarge() const { return written + pending.size() > UINT32_MAX - MAX_LINE_LENGTH; }
};

// ---- StateRecord ----------------------------------------------------------------------------

StateRecord::~StateRecord() = default;
StateRecord::StateRecord(StateRecord&&) noexcept = default;
StateRecord& StateRecord::operator=(StateRecord&&) noexcept = default;

Error StateRecord::load(const std::string& path, StateRecord* record) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    *record = StateRecord();
    return Error::fromErrno(Error::Kind::kRecord, "opening " + folder, errno);
  }
  return load(std::move(fd), folder, path.substr(slash == std::string::npos ? 0 : slash + 1), {},
              record);
}

Error StateRecord::load(UniqueFd folder, const std::string& folderPath, const std::string& name,
                        const std::vector<std::string>& carried, StateRecord* loaded) {
  *loaded = StateRecord();
  StateRecord& record = *loaded;
  record.folder_ = std::move(folder);
  record.folderPath_ = folderPath;
  record.name_ = name;
  record.path_ = folderPath + "/" + name;
  record.writable_ = true;
  const int dir = record.folder_.get();
  // What a run killed while writing the record anew left behind; the lock says it is dead.
  unlinkat(dir, (name + ".new").c_str(), 0);

  // Records of the first form to carry over, with their names.
  std::vector<std::pair<std::string, int>> firstForm;
  std::vector<UniqueFd> firstFormFds;
  std::string problem;
  UniqueFd fd(openat(dir, name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() && (errno == EACCES || errno == EROFS)) {
    // Read, though a write will fail and say so.
    fd.reset(openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  }
  if (fd.valid()) {
    LineReader reader(fd.get());
    const char* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    if (!reader.next(&data, &length, &offset)) {
      if (reader.error() != 0) {
        problem = "cannot be read: " + platform::errorText(reader.error());
      } else if (!reader.tooLong() && isHeaderCutShort(reader.rest(), reader.restLength())) {
        // A run was killed while it made the file: an empty record, begun afresh.
        record.file_ = std::move(fd);
        record.rewriteNeeded_ = ftruncate(record.file_.get(), 0) != 0;
      } else {
        problem = "is damaged at line 1";
      }
    } else if (isLine(data, length, RECORD_HEADER)) {
      record.file_ = std::move(fd);
      size_t badLine = record.readLog(&reader);
      if (reader.error() != 0) {
        problem = "cannot be read: " + platform::errorText(reader.error());
      } else if (badLine != 0) {
        problem = "is damaged at line " + std::to_string(badLine);
      } else {
        record.fileEnd_ = reader.wholeEnd();
        // A last line cut short is what a run killed while adding it leaves: it goes, so that
        // no line ever follows it.
        if (reader.torn() && ftruncate(record.file_.get(),
                                       static_cast<off_t>(record.fileEnd_)) != 0) {
          record.rewriteNeeded_ = true;
        }
      }
    } else if (isLine(data, length, FIRST_FORM_HEADER)) {
      firstForm.emplace_back(name, fd.get());
      firstFormFds.push_back(std::move(fd));
    } else {
      problem = "is damaged at line 1";
    }
  } else if (errno != ENOENT) {
    problem = "cannot be read: " + platform::errorText(errno);
  }

  Error error;
  if (!problem.empty()) {
    // The record is moved aside; the run goes on with an empty one.
    UniqueFd dirFd = std::move(record.folder_);
    record = StateRecord();
    record.folder_ = std::move(dirFd);
    record.folderPath_ = folderPath;
    record.name_ = name;
    record.path_ = folderPath + "/" + name;
    record.writable_ = true;
    // Kept for whoever wants to look at it; a name that exists is never replaced.
    std::string aside =
        name + ".damaged-" + std::to_string(static_cast<long long>(time(nullptr)));
    std::string tried = aside;
    Error moved;
    for (int n = 1; n <= 100; ++n) {
      moved = platform::renameNoReplaceAt(dir, name, tried);
      if (!moved.failed() || moved.errnoValue() != EEXIST) break;
      tried = aside + "-" + std::to_string(n);
    }
    if (moved.failed()) {
      record.writable_ = false;
      return Error::verbatim(Error::Kind::kRecord,
                             "the record " + record.path_ + " " + problem +
                                 " and cannot be moved aside: " +
                                 platform::errorText(moved.errnoValue()) +
                                 "; it is not written in this run.");
    }
    error = Error::verbatim(Error::Kind::kRecord, "the record " + record.path_ + " " + problem +
                                                      "; it was moved to " +
                                                      folderPath + "/" + tried + ".");
  }

  for (const std::string& other : carried) {
    UniqueFd otherFd(openat(dir, other.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!otherFd.valid()) continue;
    LineReader reader(otherFd.get());
    const char* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    // Only the first form was ever written under another name.
    if (!reader.next(&data, &length, &offset) || !isLine(data, length, FIRST_FORM_HEADER)) {
      continue;
    }
    firstForm.emplace_back(other, otherFd.get());
    firstFormFds.push_back(std::move(otherFd));
  }
  if (firstForm.empty()) return error;

  // Carried over into the record in its present form; a carried record that is damaged is moved
  // aside like this one, and the rest carried over without it.
  while (!firstForm.empty()) {
    size_t badLine = 0;
    std::string badSource;
    Error written = record.writeAnew(firstForm, &badLine, &badSource);
    if (badLine == 0) {
      if (written.failed()) return error.failed() ? error : written;
      break;
    }
    std::string aside = badSource + ".damaged-" +
                        std::to_string(static_cast<long long>(time(nullptr)));
    Error moved = platform::renameNoReplaceAt(dir, badSource, aside);
    Error damaged = Error::verbatim(
        Error::Kind::kRecord,
        "the record " + folderPath + "/" + badSource + " is damaged at line " +
            std::to_string(badLine) +
            (moved.failed() ? "; it is left as it is." : "; it was moved to " + folderPath +
                                                              "/" + aside + "."));
    if (!error.failed()) error = damaged;
    firstForm.erase(std::find_if(firstForm.begin(), firstForm.end(),
                                 [&](const std::pair<std::string, int>& source) {
                                   return source.first == badSource;
                                 }));
  }
  // The carried records are in this one, which is on stable storage: they can go.
  bool removed = false;
  for (const auto& source : firstForm) {
    if (source.first == name) continue;
    removed = unlinkat(dir, source.first.c_str(), 0) == 0 || removed;
  }
  // Their removal is made durable too, or they come back after a power cut and are carried again.
  Error synced = removed ? syncFolder(dir, folderPath) : Error();
  if (synced.failed() && !error.failed()) error = record.cannotWrite(synced);
  return error;
}

size_t StateRecord::readLog(LineReader* reader) {
  const char* data = nullptr;
  size_t length = 0;
  uint64_t offset = 0;
  size_t number = 1;
  struct stat info;
  if (fstat(file_.get(), &info) == 0 && info.st_size > 0) {
    // Every entry line is longer than this: room enough, and what is never touched costs no
    // memory.
    slots_.reserve(static_cast<size_t>(info.st_size) / 64 + 1);
    flags_.reserve(static_cast<size_t>(info.st_size) / 64 + 1);
  }
  while (reader->next(&data, &length, &offset)) {
    ++number;
    RecordLine line;
    if (offset > UINT32_MAX - MAX_LINE_LENGTH || !scanRecordLine(data, length, &line)) {
      return number;
    }
    // Ids come in order: a new entry takes the next one.
    if (line.id > nextFileId_ || (line.id < nextFileId_ && has(line.id - 1, kGone)) ||
        (line.id == nextFileId_ && line.type != RecordLine::Type::kEntry)) {
      return number;
    }
    size_t slot = static_cast<size_t>(line.id - 1);
    switch (line.type) {
      case RecordLine::Type::kEntry: {
        if (line.id == nextFileId_) {
          slots_.push_back(Slot{0, 0, static_cast<uint32_t>(line.id)});
          flags_.push_back(0);
          ++nextFileId_;
          ++live_;
        } else if (has(slot, kWholeText)) {
          --wholeTextEntries_;
        }
        slots_[slot].key = line.key;
        slots_[slot].offset = static_cast<uint32_t>(offset);
        uint8_t flags = 0;
        if (line.durable) flags |= kDurable;
        if (line.uid != nullptr) flags |= kHasUid;
        if (line.kind == RecordEntry::Kind::kWholeText) {
          flags |= kWholeText;
          ++wholeTextEntries_;
        }
        flags_[slot] = flags;
        ++entryLines_;
        entryLineBytes_ += length + 1;
        break;
      }
      case RecordLine::Type::kDurable:
        flags_[slot] |= kDurable;
        break;
      case RecordLine::Type::kGone:
        if (has(slot, kWholeText)) --wholeTextEntries_;
        flags_[slot] |= kGone;
        --live_;
        break;
    }
  }
  return reader->tooLong() ? number + 1 : 0;
}

std::vector<uint32_t> StateRecord::slotsByFileId() const {
  std::vector<uint32_t> slots;
  if (idsInOrder_) return slots;
  slots.assign(nextFileId_, NO_SLOT);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!has(i, kGone)) slots[slots_[i].fileId] = static_cast<uint32_t>(i);
  }
  return slots;
}

bool StateRecord::lineAt(uint32_t offset, std::string* line) const {
  line->clear();
  char buffer[1024];
  uint64_t at = offset;
  while (line->size() < MAX_LINE_LENGTH) {
    ssize_t got = pread(file_.get(), buffer, sizeof buffer, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const void* end = std::memchr(buffer, '\n', static_cast<size_t>(got));
    if (end != nullptr) {
      line->append(buffer, static_cast<size_t>(static_cast<const char*>(end) - buffer));
      return true;
    }
    line->append(buffer, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return false;
}

bool StateRecord::entryOf(size_t slot, RecordEntry* entry) const {
  if (has(slot, kInMemory)) {
    auto found = memoryLines_.find(static_cast<uint32_t>(slot));
    if (found == memoryLines_.end()) return false;
    *entry = found->second;
  } else {
    std::string text;
    RecordLine line;
    if (!file_.valid() || !lineAt(slots_[slot].offset, &text) ||
        !parseRecordLine(text.data(), text.size(), &line) ||
        line.type != RecordLine::Type::kEntry) {
      return false;
    }
    *entry = decodeEntry(line);
  }
  entry->durable = has(slot, kDurable);
  return true;
}

bool StateRecord::counts(size_t slot, const RecordEntry& entry, EarlierFile* file) const {
  if (has(slot, kDurable)) return true;
  // The file may never have reached the disk; only its content standing now proves it.
  UniqueFd fd(open(entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() || !holdsText(fd.get(), entry)) return false;
  file->name = entry.name;
  file->fd = std::move(fd);
  return true;
}

void StateRecord::drop(size_t slot) {
  if (has(slot, kGone)) return;
  if (has(slot, kWholeText)) --wholeTextEntries_;
  flags_[slot] |= kGone;
  --live_;
  if (has(slot, kInMemory)) {
    memoryLines_.erase(static_cast<uint32_t>(slot));
    return;
  }
  if (rewriteNeeded_) return;
  changes_.emplace_back(static_cast<uint32_t>(slot), false);
  // So many changes: writing the record anew says it in fewer bytes.
  if (changes_.size() > live_ + MAX_CHANGES_BEYOND_LIVE) {
    rewriteNeeded_ = true;
    changes_.clear();
    changes_.shrink_to_fit();
  }
}

void StateRecord::buildIndex() {
  size_t count = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!has(i, kGone) && !has(i, kThisRun) && !(listed_ && has(i, kHasUid))) ++count;
  }
  index_.assign(tableSizeFor(count), 0);
  size_t mask = index_.size() - 1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (has(i, kGone) || has(i, kThisRun) || (listed_ && has(i, kHasUid))) continue;
    size_t place = slots_[i].key & mask;
    while (index_[place] != 0) place = (place + 1) & mask;
    index_[place] = static_cast<uint32_t>(i + 1);
  }
}

bool StateRecord::holdsUniqueIds() const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (has(i, kHasUid) && !has(i, kGone)) return true;
  }
  return false;
}

Error StateRecord::matchUniqueIds(const UniqueIdList& uids, std::vector<long>* entries,
                                  std::vector<EarlierFile>* files) {
  listed_ = true;
  entries->assign(uids.size(), -1);
  index_.clear();
  bool anyUid = false;
  for (size_t i = 0; i < slots_.size() && !anyUid; ++i) {
    anyUid = has(i, kHasUid) && !has(i, kGone);
  }
  if (!anyUid) return Error();

  char uid[MAX_UID_LENGTH];
  // An entry of a listed id: it counts for its message, or makes room for it to be filed anew.
  auto consider = [&](size_t slot, const RecordEntry& entry, size_t uidLength) {
    long message = uids.messageOf(uid, uidLength);
    if (message < 0) return;
    long& matched = (*entries)[static_cast<size_t>(message)];
    EarlierFile file;
    if (matched >= 0 || !counts(slot, entry, &file)) {
      drop(slot);
      return;
    }
    matched = static_cast<long>(slot);
    flags_[slot] |= kThisRun;
    if (file.fd.valid()) {
      flags_[slot] |= kAwaitingFlush;
      awaitingFlush_.push_back(static_cast<uint32_t>(slot));
      files->push_back(std::move(file));
    }
  };
  for (const auto& memory : memoryLines_) {
    if (has(memory.first, kGone) || memory.second.uid.empty()) continue;
    std::memcpy(uid, memory.second.uid.data(), memory.second.uid.size());
    RecordEntry entry = memory.second;
    entry.durable = has(memory.first, kDurable);
    consider(memory.first, entry, entry.uid.size());
  }
  if (!file_.valid()) return Error();
  std::vector<uint32_t> byFileId = slotsByFileId();
  LineReader reader(file_.get());
  const char* data = nullptr;
  size_t length = 0;
  uint64_t offset = 0;
  bool header = true;
  while (reader.next(&data, &length, &offset)) {
    if (header) {
      header = false;
      continue;
    }
    uint64_t id = 0;
    const char* field = nullptr;
    size_t fieldLength = 0;
    if (!peekEntryLine(data, length, &id, &field, &fieldLength) || field == nullptr) continue;
    size_t slot = byFileId.empty() ? static_cast<size_t>(id - 1)
                 : id < byFileId.size() ? byFileId[id] : NO_SLOT;
    if (slot >= slots_.size() || has(slot, kGone) || has(slot, kInMemory) ||
        slots_[slot].offset != offset || slots_[slot].fileId != id) {
      continue;
    }
    size_t uidLength = decodeUid(field, fieldLength, uid);
    if (uids.messageOf(uid, uidLength) < 0) continue;
    // A durable entry counts as it is; only one that is not needs its line whole, for its file.
    RecordEntry entry;
    RecordLine line;
    if (!has(slot, kDurable)) {
      if (!parseRecordLine(data, length, &line)) continue;
      entry = decodeEntry(line);
    }
    entry.durable = has(slot, kDurable);
    consider(slot, entry, uidLength);
  }
  return Error();
}

Error StateRecord::match(const TextDigests& text, const std::string& uid, long* id,
                         EarlierFile* file) {
  *id = -1;
  if (live_ == 0) return Error();
  const uint64_t key = text.fingerprint.prefix();
  const uint64_t wholeKey =
      text.hasWholeText && wholeTextEntries_ > 0 ? text.wholeText.prefix() : key;
  std::vector<uint32_t> candidates;
  if (index_.empty() && unindexedMatches_ < MATCHES_BEFORE_INDEX) {
    // A run that matches a few texts only (the new mail of a mailbox the record knows by its
    // ids) looks through the slots rather than build an index of all of them.
    ++unindexedMatches_;
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].key == key || slots_[slot].key == wholeKey) {
        candidates.push_back(static_cast<uint32_t>(slot));
      }
    }
  } else {
    if (index_.empty()) buildIndex();
    size_t mask = index_.size() - 1;
    auto probe = [&](uint64_t wanted) {
      for (size_t place = wanted & mask; index_[place] != 0; place = (place + 1) & mask) {
        uint32_t slot = index_[place] - 1;
        if (slots_[slot].key == wanted) candidates.push_back(slot);
      }
    };
    probe(key);
    if (wholeKey != key) probe(wholeKey);
  }
  // The earliest entry that counts, so that the same mailbox matches the same entries every run.
  std::sort(candidates.begin(), candidates.end());
  for (uint32_t slot : candidates) {
    if (has(slot, kGone) || has(slot, kThisRun) || (listed_ && has(slot, kHasUid))) continue;
    RecordEntry entry;
    if (!entryOf(slot, &entry)) continue;
    bool same = entry.kind == RecordEntry::Kind::kFingerprint
                    ? entry.digest == text.fingerprint && entry.size == text.fingerprintSize
                    : text.hasWholeText && entry.digest == text.wholeText &&
                          entry.size == text.wholeSize;
    EarlierFile earlier;
    if (!same || !counts(slot, entry, &earlier)) continue;
    *id = static_cast<long>(slot);
    flags_[slot] |= kThisRun;
    if (earlier.fd.valid()) {
      flags_[slot] |= kAwaitingFlush;
      awaitingFlush_.push_back(slot);
      *file = std::move(earlier);
    }
    bool gainsUid = !uid.empty() && entry.uid.empty();
    if (entry.kind == RecordEntry::Kind::kFingerprint && !gainsUid) return Error();
    // From now on it is known by the fingerprint, and by the server's id when there is one.
    if (entry.kind == RecordEntry::Kind::kWholeText) {
      --wholeTextEntries_;
      flags_[slot] &= static_cast<uint8_t>(~kWholeText);
    }
    entry.kind = RecordEntry::Kind::kFingerprint;
    entry.digest = text.fingerprint;
    entry.size = text.fingerprintSize;
    if (gainsUid) {
      entry.uid = uid;
      flags_[slot] |= kHasUid;
    }
    slots_[slot].key = text.fingerprint.prefix();
    return writeEntry(slot, entry);
  }
  return Error();
}

size_t StateRecord::newSlot(const RecordEntry& entry) {
  size_t slot = slots_.size();
  slots_.push_back(Slot{entry.digest.prefix(), 0, nextFileId_++});
  uint8_t flags = kThisRun | kAwaitingFlush;
  if (!entry.uid.empty()) flags |= kHasUid;
  flags_.push_back(flags);
  awaitingFlush_.push_back(static_cast<uint32_t>(slot));
  ++live_;
  idsInOrder_ = idsInOrder_ && slots_[slot].fileId == slot + 1;
  return slot;
}

Error StateRecord::add(const TextDigests& text, const std::string& uid, const std::string& name,
                       long* id) {
  RecordEntry entry;
  entry.digest = text.fingerprint;
  entry.size = text.fingerprintSize;
  entry.uid = uid;
  entry.name = name;
  size_t slot = newSlot(entry);
  *id = static_cast<long>(slot);
  return writeEntry(slot, entry);
}

Error StateRecord::rename(long id, const std::string& name) {
  if (id < 0) return Error();
  size_t slot = static_cast<size_t>(id);
  RecordEntry entry;
  if (!entryOf(slot, &entry)) entry = RecordEntry();
  entry.name = name;
  // The line of the name it was to get stays in the file: it counts for nothing, since no file
  // with this content stands under that name.
  return writeEntry(slot, entry);
}

void StateRecord::remove(long id) {
  if (id >= 0) drop(static_cast<size_t>(id));
}

void StateRecord::flushed(bool ok) {
  for (uint32_t slot : awaitingFlush_) {
    flags_[slot] &= static_cast<uint8_t>(~kAwaitingFlush);
    if (!ok || has(slot, kDurable) || has(slot, kGone)) continue;
    flags_[slot] |= kDurable;
    if (has(slot, kInMemory)) {
      memoryLines_[slot].durable = true;
    } else if (!rewriteNeeded_) {
      changes_.emplace_back(slot, true);
    }
  }
  awaitingFlush_.clear();
}

void StateRecord::keepOnlyThisRun() {
  size_t kept = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!has(i, kGone) && has(i, kThisRun)) ++kept;
  }
  // Most of the record goes: the file is written anew rather than told of each.
  if (live_ - kept > kept + MAX_CHANGES_BEYOND_LIVE) rewriteNeeded_ = true;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!has(i, kGone) && !has(i, kThisRun)) drop(i);
  }
}

void StateRecord::noteDeleted(long id) {
  if (id < 0) return;
  flags_[static_cast<size_t>(id)] |= kDeleted;
  deleted_.push_back(static_cast<uint32_t>(id));
}

void StateRecord::dropDeleted() {
  for (uint32_t slot : deleted_) drop(slot);
  deleted_.clear();
}

Error StateRecord::appendText(const std::string& text) {
  if (!file_.valid()) {
    file_.reset(openat(folder_.get(), name_.c_str(),
                       O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file_.valid()) {
      return Error::fromErrno(Error::Kind::kSystem, "creating " + path_, errno);
    }
    created_ = true;
    fileEnd_ = 0;
  }
  std::string withHeader;
  const std::string* out = &text;
  if (fileEnd_ == 0) {
    withHeader = std::string(RECORD_HEADER) + "\n" + text;
    out = &withHeader;
  }
  if (fileEnd_ + out->size() > UINT32_MAX - MAX_LINE_LENGTH) {
    return Error::fromErrno(Error::Kind::kSystem, "adding to " + path_, EFBIG);
  }
  Error error = platform::writeAll(file_.get(), out->data(), out->size(), "adding to " + path_);
  if (error.failed()) {
    // A line cut short would spoil the lines after it.
    if (ftruncate(file_.get(), static_cast<off_t>(fileEnd_)) != 0) rewriteNeeded_ = true;
    return error;
  }
  fileEnd_ += out->size();
  unsynced_ = true;
  return Error();
}

Error StateRecord::writeEntry(size_t slot, const RecordEntry& entry) {
  if (writable_ && !rewriteNeeded_) {
    std::string line = formatEntryLine(slots_[slot].fileId, entry);
    uint64_t start = fileEnd_ == 0 ? std::strlen(RECORD_HEADER) + 1 : fileEnd_;
    Error error = appendText(line);
    if (!error.failed()) {
      slots_[slot].offset = static_cast<uint32_t>(start);
      flags_[slot] &= static_cast<uint8_t>(~kInMemory);
      memoryLines_.erase(static_cast<uint32_t>(slot));
      ++entryLines_;
      entryLineBytes_ += line.size();
      return Error();
    }
    // Kept in memory; the next save writes the record anew with it.
    rewriteNeeded_ = true;
    changes_.clear();
    memoryLines_[static_cast<uint32_t>(slot)] = entry;
    flags_[slot] |= kInMemory;
    return cannotWrite(error);
  }
  memoryLines_[static_cast<uint32_t>(slot)] = entry;
  flags_[slot] |= kInMemory;
  return Error();
}

Error StateRecord::save() {
  if (!writable_) return Error();
  uint64_t averageLine = entryLines_ == 0 ? 0 : entryLineBytes_ / entryLines_;
  bool outOfDate = fileEnd_ + changes_.size() * 16 > 2 * live_ * averageLine + REWRITE_SLACK;
  if (rewriteNeeded_ || (outOfDate && !changes_.empty())) {
    size_t badLine = 0;
    std::string badSource;
    return writeAnew({}, &badLine, &badSource);
  }
  if (!changes_.empty()) {
    // Added a piece at a time, so that the lines of a long record's changes (a "durable" line for
    // every message of a large mailbox) never stand in memory together.
    std::string text;
    for (size_t i = 0; i < changes_.size(); ++i) {
      const auto& change = changes_[i];
      text += change.second ? formatDurableLine(slots_[change.first].fileId)
                            : formatGoneLine(slots_[change.first].fileId);
      if (text.size() < CHANGES_WRITE_LENGTH && i + 1 < changes_.size()) continue;
      Error error = appendText(text);
      if (error.failed()) {
        rewriteNeeded_ = true;
        size_t badLine = 0;
        std::string badSource;
        return writeAnew({}, &badLine, &badSource);
      }
      text.clear();
    }
    changes_.clear();
    changes_.shrink_to_fit();
  }
  if (!unsynced_) return Error();
  Error error = platform::syncFile(file_.get(), "flushing " + path_);
  // A file made in this run is named in the folder: the folder must be flushed too.
  if (!error.failed() && created_) error = syncFolder(folder_.get(), folderPath_);
  if (error.failed()) return cannotWrite(error);
  unsynced_ = false;
  created_ = false;
  return Error();
}

Error StateRecord::writeAnew(const std::vector<std::pair<std::string, int>>& firstForm,
                             size_t* badLine, std::string* badSource) {
  *badLine = 0;
  const int dir = folder_.get();
  Rewrite rewrite;
  const std::string temporary = name_ + ".new";
  rewrite.path = folderPath_ + "/" + temporary;
  rewrite.out.reset(openat(dir, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!rewrite.out.valid()) {
    return cannotWrite(Error::fromErrno(Error::Kind::kSystem, "creating " + rewrite.path, errno));
  }
  rewrite.pending = std::string(RECORD_HEADER) + "\n";

  // The entries that stand, in the order of their lines: each line read back on its own when
  // they are few, else the file read through.
  std::vector<std::pair<uint32_t, uint32_t>> lines;  // offset, slot
  for (size_t i = 0; i < slots_.size() && file_.valid(); ++i) {
    if (!has(i, kGone) && !has(i, kInMemory)) {
      lines.emplace_back(slots_[i].offset, static_cast<uint32_t>(i));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::vector<uint32_t> dropped;
  auto keep = [&](uint32_t slot, const char* data, size_t length) {
    RecordLine line;
    // An entry whose line does not read back whole is damaged: it counts for nothing, and goes.
    if (!parseRecordLine(data, length, &line) || line.type != RecordLine::Type::kEntry) {
      dropped.push_back(slot);
      return;
    }
    RecordEntry entry = decodeEntry(line);
    entry.durable = has(slot, kDurable);
    uint32_t fileId = rewrite.nextId;
    rewrite.moved.push_back({slot, rewrite.put(entry), fileId});
  };
  if (lines.size() < fileEnd_ / 8192) {
    std::string text;
    for (const auto& line : lines) {
      if (rewrite.error.failed()) break;
      if (!lineAt(line.first, &text)) {
        rewrite.error = Error::fromErrno(Error::Kind::kSystem, "reading " + path_, EIO);
        break;
      }
      keep(line.second, text.data(), text.size());
    }
  } else if (!lines.empty()) {
    LineReader reader(file_.get());
    const char* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    size_t next = 0;
    while (!rewrite.error.failed() && next < lines.size() &&
           reader.next(&data, &length, &offset)) {
      if (offset == lines[next].first) keep(lines[next++].second, data, length);
    }
    if (!rewrite.error.failed() && next < lines.size()) {
      rewrite.error = Error::fromErrno(Error::Kind::kSystem, "reading " + path_,
                                       reader.error() != 0 ? reader.error() : EIO);
    }
  }
  std::vector<uint32_t> inMemory;
  for (const auto& memory : memoryLines_) {
    if (!has(memory.first, kGone)) inMemory.push_back(memory.first);
  }
  std::sort(inMemory.begin(), inMemory.end());
  for (uint32_t slot : inMemory) {
    RecordEntry entry = memoryLines_[slot];
    entry.durable = has(slot, kDurable);
    uint32_t fileId = rewrite.nextId;
    rewrite.moved.push_back({slot, rewrite.put(entry), fileId});
  }

  // Records of the first form, carried over.
  for (const auto& source : firstForm) {
    if (rewrite.error.failed()) break;
    LineReader reader(source.second);
    const char* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    size_t number = 0;
    while (!rewrite.error.failed() && reader.next(&data, &length, &offset)) {
      if (++number == 1) continue;
      RecordEntry entry;
      if (!parseFirstFormLine(data, length, &entry) || rewrite.tooLarge()) {
        *badLine = number;
        break;
      }
      uint32_t fileId = rewrite.nextId;
      uint32_t offsetInNew = rewrite.put(entry);
      rewrite.added.push_back(Slot{entry.digest.prefix(), offsetInNew, fileId});
      rewrite.addedFlags.push_back(static_cast<uint8_t>(kWholeText | (entry.durable ? kDurable : 0)));
    }
    if (*badLine == 0 && (reader.error() != 0 || reader.tooLong())) *badLine = number + 1;
    if (*badLine != 0) {
      *badSource = source.first;
      rewrite.out.reset();
      unlinkat(dir, temporary.c_str(), 0);
      return Error();
    }
  }

  rewrite.flush();
  Error error = rewrite.error;
  // Flushed before it replaces the old record, and the folder after, so that a power cut leaves
  // one or the other whole.
  if (!error.failed()) error = platform::syncFile(rewrite.out.get(), "flushing " + rewrite.path);
  if (!error.failed() && renameat(dir, temporary.c_str(), dir, name_.c_str()) != 0) {
    error = Error::fromErrno(Error::Kind::kSystem, "moving " + rewrite.path + " into place", errno);
  }
  if (!error.failed()) error = syncFolder(dir, folderPath_);
  if (error.failed()) {
    rewrite.out.reset();
    unlinkat(dir, temporary.c_str(), 0);
    return cannotWrite(error);
  }

  // The record is the new file now.
  for (uint32_t slot : dropped) {
    if (has(slot, kWholeText)) --wholeTextEntries_;
    flags_[slot] |= kGone;
    --live_;
  }
  for (const Rewrite::Moved& moved : rewrite.moved) {
    slots_[moved.slot].offset = moved.offset;
    slots_[moved.slot].fileId = moved.fileId;
    flags_[moved.slot] &= static_cast<uint8_t>(~kInMemory);
  }
  for (size_t i = 0; i < rewrite.added.size(); ++i) {
    slots_.push_back(rewrite.added[i]);
    flags_.push_back(rewrite.addedFlags[i]);
    ++live_;
    ++wholeTextEntries_;
  }
  memoryLines_.clear();
  // Slots of entries that are gone keep their old ids, which the new file does not hold.
  idsInOrder_ = false;
  nextFileId_ = rewrite.nextId;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (has(i, kGone)) slots_[i].fileId = 0;
  }
  file_.reset(openat(dir, name_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  fileEnd_ = rewrite.written;
  entryLines_ = rewrite.entryLines;
  entryLineBytes_ = rewrite.entryLineBytes;
  changes_.clear();
  unsynced_ = false;
  created_ = false;
  rewriteNeeded_ = !file_.valid();
  index_.clear();
  return Error();
}

Error StateRecord::cannotWrite(const Error& why) const {
  return why.within(Error::Kind::kRecord, "the record " + path_ + " cannot be written");
}

std::vector<RecordEntry> StateRecord::entries() const {
  std::vector<std::pair<uint32_t, size_t>> order;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!has(i, kGone)) order.emplace_back(slots_[i].fileId, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<RecordEntry> entries;
  for (const auto& item : order) {
    RecordEntry entry;
    if (entryOf(item.second, &entry)) entries.push_back(std::move(entry));
  }
  return entries;
}
