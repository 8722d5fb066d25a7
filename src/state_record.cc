#include "state_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hex.h"
#include "platform.h"

namespace {

// How many bytes of changed lines are added to the record at a time.
const size_t CHANGES_WRITE_LENGTH = 64 * 1024;
// The file is written anew when it holds more than twice what its entries need and this much
// more: a small record is left to grow a while.
const uint64_t REWRITE_SLACK = 64 * 1024;
// Changes to note before the file is rather written anew than added to.
const size_t MAX_CHANGES_BEYOND_LIVE = 4096;
// Every entry line is longer than this: room for the slots of a file of this many bytes.
const size_t SHORTEST_ENTRY_LINE = 64;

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

}  // namespace

StateRecord::~StateRecord() = default;
StateRecord::StateRecord(StateRecord&&) noexcept = default;
StateRecord& StateRecord::operator=(StateRecord&&) noexcept = default;

Error StateRecord::load(const std::string& path, StateRecord* record, FileSystem* fileSystem) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd;
  Error opened = fileSystem->openAt(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY, 0, &fd,
                                    "opening " + folder);
  if (opened.failed()) {
    *record = StateRecord();
    return Error::fromErrno(Error::Kind::kRecord, "opening " + folder,
                            opened.errnoValue() != 0 ? opened.errnoValue() : EIO);
  }
  return load(std::move(fd), folder, path.substr(slash == std::string::npos ? 0 : slash + 1), {},
              record, fileSystem);
}

Error StateRecord::load(UniqueFd folder, const std::string& folderPath, const std::string& name,
                        const std::vector<std::string>& carried, StateRecord* loaded,
                        FileSystem* fileSystem) {
  TextCheck check = std::move(loaded->textCheck_);
  *loaded = StateRecord();
  StateRecord& record = *loaded;
  record.textCheck_ = std::move(check);
  record.log_ = RecordLog(fileSystem, std::move(folder), folderPath, name);
  record.writable_ = true;
  // What a run killed while writing the record anew left behind; the lock says it is dead.
  record.log_.removeLeftover();

  // Records of the first form to carry over.
  std::vector<FirstFormRecord> firstForm;
  std::string problem;
  UniqueFd fd;
  Error opened = record.log_.openFile(name, true, &fd);
  if (!opened.failed()) {
    LineReader reader(fileSystem, fd.get());
    const char* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    if (!reader.next(&data, &length, &offset)) {
      if (reader.error() != 0) {
        problem = "cannot be read: " + platform::errorText(reader.error());
      } else if (!reader.tooLong() && isHeaderCutShort(reader.rest(), reader.restLength())) {
        // A run was killed while it made the file: an empty record, begun afresh.
        record.log_.use(std::move(fd), 0);
        record.rewriteNeeded_ = record.log_.cutTo(0).failed();
      } else {
        problem = "is damaged at line 1";
      }
    } else if (isLine(data, length, RECORD_HEADER)) {
      record.log_.use(std::move(fd), 0);
      size_t badLine = record.readLog(&reader);
      if (reader.error() != 0) {
        problem = "cannot be read: " + platform::errorText(reader.error());
      } else if (badLine != 0) {
        problem = "is damaged at line " + std::to_string(badLine);
      } else {
        record.log_.setEnd(reader.wholeEnd());
        // A last line cut short is what a run killed while adding it leaves: it goes, so that
        // no line ever follows it.
        if (reader.torn() && record.log_.cutTo(reader.wholeEnd()).failed()) {
          record.rewriteNeeded_ = true;
        }
      }
    } else if (isFirstFormHeader(data, length)) {
      firstForm.push_back(FirstFormRecord{name, std::move(fd)});
    } else {
      problem = "is damaged at line 1";
    }
  } else if (opened.errnoValue() != ENOENT) {
    problem = "cannot be read: " +
              platform::errorText(opened.errnoValue() != 0 ? opened.errnoValue() : EIO);
  }

  Error error;
  if (!problem.empty()) {
    // The record is moved aside; the run goes on with an empty one.
    TextCheck kept = std::move(record.textCheck_);
    UniqueFd dir = record.log_.takeFolder();
    record = StateRecord();
    record.textCheck_ = std::move(kept);
    record.log_ = RecordLog(fileSystem, std::move(dir), folderPath, name);
    record.writable_ = true;
    // Kept for whoever wants to look at it; a name that exists is never replaced.
    std::string aside;
    Error moved = record.log_.moveAside(name, &aside);
    if (moved.failed()) {
      record.writable_ = false;
      return Error::verbatim(Error::Kind::kRecord,
                             "the record " + record.path() + " " + problem +
                                 " and cannot be moved aside: " +
                                 platform::errorText(moved.errnoValue()) +
                                 "; it is not written in this run.");
    }
    error = Error::verbatim(Error::Kind::kRecord, "the record " + record.path() + " " + problem +
                                                      "; it was moved to " + folderPath + "/" +
                                                      aside + ".");
  }

  for (FirstFormRecord& other : openFirstForms(record.log_, carried)) {
    firstForm.push_back(std::move(other));
  }
  if (firstForm.empty()) return error;
  Error carriedOver = record.carryOver(std::move(firstForm));
  return error.failed() ? error : carriedOver;
}

size_t StateRecord::readLog(LineReader* reader) {
  const char* data = nullptr;
  size_t length = 0;
  uint64_t offset = 0;
  size_t number = 1;
  struct stat info;
  // Room enough, and what is never touched costs no memory.
  if (fstat(log_.fd(), &info) == 0 && info.st_size > 0) {
    index_.reserve(static_cast<size_t>(info.st_size) / SHORTEST_ENTRY_LINE + 1);
  }
  while (reader->next(&data, &length, &offset)) {
    ++number;
    RecordLine line;
    if (offset > UINT32_MAX - MAX_LINE_LENGTH || !scanRecordLine(data, length, &line) ||
        !index_.apply(line, offset)) {
      return number;
    }
    if (line.type == RecordLine::Type::kEntry) {
      ++entryLines_;
      entryLineBytes_ += length + 1;
    }
  }
  return reader->tooLong() ? number + 1 : 0;
}

Error StateRecord::carryOver(std::vector<FirstFormRecord> firstForm) {
  Error error;
  while (!firstForm.empty()) {
    size_t badLine = 0;
    std::string badSource;
    Error written = writeAnew(firstForm, &badLine, &badSource);
    if (badLine == 0) {
      if (written.failed()) return error.failed() ? error : written;
      break;
    }
    std::string aside;
    Error moved = log_.moveAside(badSource, &aside);
    const std::string& folderPath = log_.folderPath();
    Error damaged = Error::verbatim(
        Error::Kind::kRecord,
        "the record " + folderPath + "/" + badSource + " is damaged at line " +
            std::to_string(badLine) +
            (moved.failed() ? "; it is left as it is."
                            : "; it was moved to " + folderPath + "/" + aside + "."));
    if (!error.failed()) error = damaged;
    firstForm.erase(std::find_if(firstForm.begin(), firstForm.end(),
                                 [&](const FirstFormRecord& source) {
                                   return source.name == badSource;
                                 }));
  }
  // The carried records are in this one, which is on stable storage: they can go.
  bool removed = false;
  for (const FirstFormRecord& source : firstForm) {
    if (source.name == log_.name()) continue;
    removed = !log_.remove(source.name).failed() || removed;
  }
  // Their removal is made durable too, or they come back after a power cut and are carried again.
  Error synced = removed ? log_.syncFolder() : Error();
  if (synced.failed() && !error.failed()) error = cannotWrite(synced);
  return error;
}

bool StateRecord::entryOf(size_t slot, RecordEntry* entry) const {
  if (has(slot, Flag::kInMemory)) {
    auto found = memoryLines_.find(static_cast<uint32_t>(slot));
    if (found == memoryLines_.end()) return false;
    *entry = found->second;
  } else {
    std::string text;
    RecordLine line;
    if (!log_.isOpen() || !log_.lineAt(index_.slot(slot).offset, &text) ||
        !parseRecordLine(text.data(), text.size(), &line) ||
        line.type != RecordLine::Type::kEntry) {
      return false;
    }
    *entry = decodeEntry(line);
  }
  entry->durable = has(slot, Flag::kDurable);
  return true;
}

bool StateRecord::counts(const RecordEntry& entry, EarlierFile* file) const {
  if (entry.durable) return true;
  // The file may never have reached the disk; only its content standing now proves it.
  UniqueFd fd;
  if (!textCheck_ || !textCheck_(entry, &fd) || !fd.valid()) return false;
  file->name = entry.name;
  file->fd = std::move(fd);
  return true;
}

void StateRecord::matched(size_t slot, const EarlierFile& file) {
  index_.set(slot, Flag::kThisRun);
  if (file.fd.valid()) {
    index_.set(slot, Flag::kAwaitingFlush);
    awaitingFlush_.push_back(static_cast<uint32_t>(slot));
  }
}

void StateRecord::drop(size_t slot) {
  if (!index_.drop(slot)) return;
  if (has(slot, Flag::kInMemory)) {
    memoryLines_.erase(static_cast<uint32_t>(slot));
    return;
  }
  if (rewriteNeeded_) return;
  changes_.emplace_back(static_cast<uint32_t>(slot), false);
  // So many changes: writing the record anew says it in fewer bytes.
  if (changes_.size() > index_.live() + MAX_CHANGES_BEYOND_LIVE) {
    rewriteNeeded_ = true;
    changes_.clear();
    changes_.shrink_to_fit();
  }
}

bool StateRecord::holdsUniqueIds() const {
  for (size_t i = 0; i < index_.size(); ++i) {
    if (has(i, Flag::kHasUid) && !has(i, Flag::kGone)) return true;
  }
  return false;
}

Error StateRecord::matchUniqueIds(const UniqueIdList& uids, std::vector<long>* entries,
                                  std::vector<EarlierFile>* files) {
  index_.onlyWithoutUid();
  entries->assign(uids.size(), -1);
  if (!holdsUniqueIds()) return Error();

  char uid[MAX_UID_LENGTH];
  // An entry of a listed id: it counts for its message, or makes room for it to be filed anew.
  auto consider = [&](size_t slot, const RecordEntry& entry, size_t uidLength) {
    long message = uids.messageOf(uid, uidLength);
    if (message < 0) return;
    long& matchedEntry = (*entries)[static_cast<size_t>(message)];
    EarlierFile file;
    if (matchedEntry >= 0 || !counts(entry, &file)) {
      drop(slot);
      return;
    }
    matchedEntry = static_cast<long>(slot);
    matched(slot, file);
    if (file.fd.valid()) files->push_back(std::move(file));
  };
  for (const auto& memory : memoryLines_) {
    if (has(memory.first, Flag::kGone) || memory.second.uid.empty()) continue;
    std::memcpy(uid, memory.second.uid.data(), memory.second.uid.size());
    RecordEntry entry = memory.second;
    entry.durable = has(memory.first, Flag::kDurable);
    consider(memory.first, entry, entry.uid.size());
  }
  if (!log_.isOpen()) return Error();
  std::vector<uint32_t> byFileId = index_.slotsByFileId();
  LineReader reader(log_.fileSystem(), log_.fd());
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
                 : id < byFileId.size() ? byFileId[id] : RecordIndex::NO_SLOT;
    if (slot >= index_.size() || has(slot, Flag::kGone) || has(slot, Flag::kInMemory) ||
        index_.slot(slot).offset != offset || index_.slot(slot).fileId != id) {
      continue;
    }
    size_t uidLength = decodeUid(field, fieldLength, uid);
    if (uids.messageOf(uid, uidLength) < 0) continue;
    // A durable entry counts as it is; only one that is not needs its line whole, for its file.
    RecordEntry entry;
    RecordLine line;
    if (!has(slot, Flag::kDurable)) {
      if (!parseRecordLine(data, length, &line)) continue;
      entry = decodeEntry(line);
    }
    entry.durable = has(slot, Flag::kDurable);
    consider(slot, entry, uidLength);
  }
  return Error();
}

Error StateRecord::match(const TextDigests& text, const std::string& uid, long* id,
                         EarlierFile* file) {
  *id = -1;
  if (index_.live() == 0) return Error();
  const uint64_t key = text.fingerprint.prefix();
  const uint64_t wholeKey =
      text.hasWholeText && index_.wholeTextEntries() > 0 ? text.wholeText.prefix() : key;
  std::vector<uint32_t> candidates;
  index_.candidates(key, wholeKey, &candidates);
  for (uint32_t slot : candidates) {
    RecordEntry entry;
    if (!entryOf(slot, &entry)) continue;
    bool same = entry.kind == RecordEntry::Kind::kFingerprint
                    ? entry.digest == text.fingerprint && entry.size == text.fingerprintSize
                    : text.hasWholeText && entry.digest == text.wholeText &&
                          entry.size == text.wholeSize;
    EarlierFile earlier;
    if (!same || !counts(entry, &earlier)) continue;
    *id = static_cast<long>(slot);
    matched(slot, earlier);
    if (earlier.fd.valid()) *file = std::move(earlier);
    bool gainsUid = !uid.empty() && entry.uid.empty();
    if (entry.kind == RecordEntry::Kind::kFingerprint && !gainsUid) return Error();
    // From now on it is known by the fingerprint, and by the server's id when there is one.
    entry.kind = RecordEntry::Kind::kFingerprint;
    entry.digest = text.fingerprint;
    entry.size = text.fingerprintSize;
    if (gainsUid) {
      entry.uid = uid;
      index_.set(slot, Flag::kHasUid);
    }
    index_.rekey(slot, text.fingerprint.prefix());
    return writeEntry(slot, entry);
  }
  return Error();
}

Error StateRecord::add(const TextDigests& text, const std::string& uid, const std::string& name,
                       long* id) {
  RecordEntry entry;
  entry.digest = text.fingerprint;
  entry.size = text.fingerprintSize;
  entry.uid = uid;
  entry.name = name;
  uint8_t flags = Flag::kThisRun | Flag::kAwaitingFlush;
  if (!uid.empty()) flags |= Flag::kHasUid;
  size_t slot = index_.add(entry.digest.prefix(), flags);
  awaitingFlush_.push_back(static_cast<uint32_t>(slot));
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
    index_.clear(slot, Flag::kAwaitingFlush);
    if (!ok || has(slot, Flag::kDurable) || has(slot, Flag::kGone)) continue;
    index_.set(slot, Flag::kDurable);
    if (has(slot, Flag::kInMemory)) {
      memoryLines_[slot].durable = true;
    } else if (!rewriteNeeded_) {
      changes_.emplace_back(slot, true);
    }
  }
  awaitingFlush_.clear();
}

void StateRecord::keepOnlyThisRun() {
  size_t kept = 0;
  for (size_t i = 0; i < index_.size(); ++i) {
    if (!has(i, Flag::kGone) && has(i, Flag::kThisRun)) ++kept;
  }
  // Most of the record goes: the file is written anew rather than told of each.
  if (index_.live() - kept > kept + MAX_CHANGES_BEYOND_LIVE) rewriteNeeded_ = true;
  for (size_t i = 0; i < index_.size(); ++i) {
    if (!has(i, Flag::kGone) && !has(i, Flag::kThisRun)) drop(i);
  }
}

void StateRecord::noteDeleted(long id) {
  if (id < 0) return;
  index_.set(static_cast<size_t>(id), Flag::kDeleted);
  deleted_.push_back(static_cast<uint32_t>(id));
}

void StateRecord::dropDeleted() {
  for (uint32_t slot : deleted_) drop(slot);
  deleted_.clear();
}

Error StateRecord::writeEntry(size_t slot, const RecordEntry& entry) {
  if (writable_ && !rewriteNeeded_) {
    std::string line = formatEntryLine(index_.slot(slot).fileId, entry);
    uint64_t start = log_.nextLineStart();
    Error error = log_.append(line, &rewriteNeeded_);
    if (!error.failed()) {
      index_.slot(slot).offset = static_cast<uint32_t>(start);
      index_.clear(slot, Flag::kInMemory);
      memoryLines_.erase(static_cast<uint32_t>(slot));
      ++entryLines_;
      entryLineBytes_ += line.size();
      return Error();
    }
    // Kept in memory; the next save writes the record anew with it.
    rewriteNeeded_ = true;
    changes_.clear();
    memoryLines_[static_cast<uint32_t>(slot)] = entry;
    index_.set(slot, Flag::kInMemory);
    return cannotWrite(error);
  }
  memoryLines_[static_cast<uint32_t>(slot)] = entry;
  index_.set(slot, Flag::kInMemory);
  return Error();
}

Error StateRecord::save() {
  if (!writable_) return Error();
  uint64_t averageLine = entryLines_ == 0 ? 0 : entryLineBytes_ / entryLines_;
  bool outOfDate = log_.end() + changes_.size() * 16 >
                   2 * index_.live() * averageLine + REWRITE_SLACK;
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
      uint32_t fileId = index_.slot(change.first).fileId;
      text += change.second ? formatDurableLine(fileId) : formatGoneLine(fileId);
      if (text.size() < CHANGES_WRITE_LENGTH && i + 1 < changes_.size()) continue;
      Error error = log_.append(text, &rewriteNeeded_);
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
  Error error = log_.sync();
  return error.failed() ? cannotWrite(error) : Error();
}

Error StateRecord::writeAnew(const std::vector<FirstFormRecord>& firstForm, size_t* badLine,
                             std::string* badSource) {
  *badLine = 0;
  RecordLog::Rewrite rewrite;
  Error begun = log_.beginRewrite(&rewrite);
  if (begun.failed()) return cannotWrite(begun);

  // Where each entry stands in the new file, applied to the index only once it is in place.
  struct Moved {
    uint32_t slot;
    uint32_t offset;
    uint32_t fileId;
  };
  std::vector<Moved> moved;
  struct Added {
    uint64_t key;
    uint32_t offset;
    uint32_t fileId;
    bool durable;
  };
  std::vector<Added> added;
  uint32_t nextId = 1;
  uint64_t entryLines = 0;
  uint64_t entryLineBytes = 0;
  // Adds an entry line with the next id; its offset.
  auto put = [&](const RecordEntry& entry) {
    std::string line = formatEntryLine(nextId++, entry);
    ++entryLines;
    entryLineBytes += line.size();
    return rewrite.put(line);
  };

  // The entries that stand, in the order of their lines: each line read back on its own when
  // they are few, else the file read through.
  std::vector<std::pair<uint32_t, uint32_t>> lines;  // offset, slot
  for (size_t i = 0; i < index_.size() && log_.isOpen(); ++i) {
    if (!has(i, Flag::kGone) && !has(i, Flag::kInMemory)) {
      lines.emplace_back(index_.slot(i).offset, static_cast<uint32_t>(i));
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
    entry.durable = has(slot, Flag::kDurable);
    uint32_t fileId = nextId;
    moved.push_back({slot, put(entry), fileId});
  };
  const Error cannotRead = Error::fromErrno(Error::Kind::kSystem, "reading " + path(), EIO);
  if (lines.size() < log_.end() / 8192) {
    std::string text;
    for (const auto& line : lines) {
      if (rewrite.error().failed()) break;
      if (!log_.lineAt(line.first, &text)) {
        rewrite.fail(cannotRead);
        break;
      }
      keep(line.second, text.data(), text.size());
    }
  } else if (!lines.empty()) {
    LineReader reader(log_.fileSystem(), log_.fd());
    const char* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    size_t next = 0;
    while (!rewrite.error().failed() && next < lines.size() &&
           reader.next(&data, &length, &offset)) {
      if (offset == lines[next].first) keep(lines[next++].second, data, length);
    }
    if (!rewrite.error().failed() && next < lines.size()) {
      rewrite.fail(reader.error() != 0
                       ? Error::fromErrno(Error::Kind::kSystem, "reading " + path(), reader.error())
                       : cannotRead);
    }
  }
  std::vector<uint32_t> inMemory;
  for (const auto& memory : memoryLines_) {
    if (!has(memory.first, Flag::kGone)) inMemory.push_back(memory.first);
  }
  std::sort(inMemory.begin(), inMemory.end());
  for (uint32_t slot : inMemory) {
    RecordEntry entry = memoryLines_[slot];
    entry.durable = has(slot, Flag::kDurable);
    uint32_t fileId = nextId;
    moved.push_back({slot, put(entry), fileId});
  }

  // Records of the first form, carried over.
  for (const FirstFormRecord& source : firstForm) {
    if (rewrite.error().failed()) break;
    FirstFormReader reader(log_.fileSystem(), source.fd.get());
    RecordEntry entry;
    while (!rewrite.error().failed() && reader.next(&entry)) {
      if (rewrite.tooLarge()) {
        *badLine = reader.lineNumber();
        break;
      }
      uint32_t fileId = nextId;
      added.push_back({entry.digest.prefix(), put(entry), fileId, entry.durable});
    }
    if (*badLine == 0) *badLine = reader.badLine();
    if (*badLine != 0) {
      *badSource = source.name;
      log_.abandonRewrite(&rewrite);
      return Error();
    }
  }

  Error error = log_.finishRewrite(&rewrite);
  if (error.failed()) return cannotWrite(error);

  // The record is the new file now.
  for (uint32_t slot : dropped) index_.drop(slot);
  for (const Moved& entry : moved) index_.moved(entry.slot, entry.offset, entry.fileId);
  for (const Added& entry : added) {
    index_.addWholeText(entry.key, entry.offset, entry.fileId, entry.durable);
  }
  memoryLines_.clear();
  index_.renumbered(nextId);
  entryLines_ = entryLines;
  entryLineBytes_ = entryLineBytes;
  changes_.clear();
  rewriteNeeded_ = !log_.isOpen();
  return Error();
}

Error StateRecord::cannotWrite(const Error& why) const {
  return why.within(Error::Kind::kRecord, "the record " + path() + " cannot be written");
}

std::vector<RecordEntry> StateRecord::entries() const {
  std::vector<std::pair<uint32_t, size_t>> order;
  for (size_t i = 0; i < index_.size(); ++i) {
    if (!has(i, Flag::kGone)) order.emplace_back(index_.slot(i).fileId, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<RecordEntry> entries;
  for (const auto& item : order) {
    RecordEntry entry;
    if (entryOf(item.second, &entry)) entries.push_back(std::move(entry));
  }
  return entries;
}
