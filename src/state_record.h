// What the runs of one account filed, kept between runs so that each message is filed once: the
// record's text form, the record itself (read at the start of a run, added to as messages are
// filed, written anew when they are safe on disk and when the server has deleted them), and the
// account's lock and record opened together for a run.
#ifndef MAILTRAWL_STATE_RECORD_H_
#define MAILTRAWL_STATE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "run_lock.h"
#include "unique_fd.h"

struct SHA256state_st;

// The SHA-256 digest of a text handed over in parts. Not copyable.
class Fingerprint {
 public:
  Fingerprint();
  ~Fingerprint();
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;

  void update(const char* data, size_t length);
  // The digest of everything handed over, as 64 lower-case hex digits; "" when the digest could
  // not be computed. Ends the text: call it once.
  std::string hex();

 private:
  // OpenSSL's own SHA-256 state: the digest alone, without the provider machinery that the EVP
  // interface loads (about 2 MB of memory for one run).
  std::unique_ptr<SHA256state_st> context_;
  bool failed_ = false;
};

// One message filed from the account and perhaps still on its server.
struct RecordEntry {
  std::string fingerprint;  // SHA-256 of the text as filed, 64 lower-case hex digits
  uint64_t size = 0;        // bytes of the text as filed
  // Known to be on stable storage under its name. An entry that is not counts only while its
  // file stands with that content: a power cut may have taken the file.
  bool durable = false;
  std::string name;  // the file's name as filed: any bytes but NUL, never empty

  bool operator==(const RecordEntry& other) const {
    return fingerprint == other.fingerprint && size == other.size && durable == other.durable &&
           name == other.name;
  }
};

// The record as text: the line "mailtrawl record 1", then one line per entry: fingerprint, size,
// "durable" or "pending", and the name with every byte outside printable ASCII, and "%" and the
// blank, written as %XX.
std::string formatRecord(const std::vector<RecordEntry>& entries);
// One entry's line, line feed included.
std::string formatRecordLine(const RecordEntry& entry);
// Reads a record's text into *entries. False, with *badLine the number of the first line that is
// wrong (1 for the first), when the text is not a record of this version. A last line without its
// line feed is what a run killed while adding it leaves behind: it is left out.
bool parseRecord(const std::string& text, std::vector<RecordEntry>* entries, size_t* badLine);

// The account's part of the names of its record and lock: host, port and user joined by ",",
// every byte but A-Z a-z 0-9 . _ @ + - written as %XX.
std::string accountName(const std::string& host, int port, const std::string& user);

// The record of one account for one run. Entries are named by an id that stays valid for the run.
// With a file, every entry added is written to it at once (not yet durably, so a killed run
// leaves it behind); save() and the writes made before that are durable: written anew under a
// temporary name, flushed, moved into place, and the folder flushed. Not copyable.
class StateRecord {
 public:
  // A record in memory only: nothing is read or written.
  StateRecord() = default;
  StateRecord(StateRecord&&) noexcept = default;
  StateRecord& operator=(StateRecord&&) noexcept = default;
  StateRecord(const StateRecord&) = delete;
  StateRecord& operator=(const StateRecord&) = delete;

  // Reads the record at `path` into *record (a missing file is an empty record). One that cannot
  // be read or is damaged is moved aside to "<path>.damaged-<seconds since the epoch>", never
  // overwritten, and the record starts empty; the failure says so. When it cannot even be moved
  // aside, nothing is written to `path` in this run. `writable` false: the record is read but
  // never written.
  static Error load(const std::string& path, bool writable, StateRecord* record);

  // Finds an entry that no message of this run matched yet, of this fingerprint and size, that
  // counts: known durable, or its file still stands with exactly this content. Marks it matched
  // and returns its id, or -1 when there is none. For an entry not known durable, *file gets its
  // file open for reading: the entry becomes durable only with a flush that covers that file.
  long match(const std::string& fingerprint, uint64_t size, UniqueFd* file);
  // Adds an entry, not durable, for a message about to be filed under `name` (matched by it);
  // *id gets its id, -1 when the fingerprint is not one. The entry stands in memory even when it
  // could not be written to the file ("the record <path> cannot be written: <why>").
  Error add(const std::string& fingerprint, uint64_t size, const std::string& name, long* id);
  // The message of entry `id` goes under `name` instead (the name it was to get was taken).
  Error rename(long id, const std::string& name);
  // The message of entry `id` was not filed after all.
  void remove(long id);
  // A flush covered every file added or matched since the last one: with `ok` their entries
  // are durable now; without, they stay as they were.
  void flushed(bool ok);
  // After a complete download: drops every entry that no message of this run matched, since
  // its message is no longer on the server.
  void keepOnlyThisRun();
  // The server deleted the message of entry `id` in this session (its DELE was answered +OK).
  void noteDeleted(long id);
  // The session ended with QUIT answered +OK, so the server forgot the messages it deleted: so
  // does the record.
  void dropDeleted();
  // Writes the record anew, durably, when it changed since it was last written.
  Error save();
  // Makes the entries added and renamed so far durable: one flush of the file they went into.
  Error flushAdded();

  // The entries as they stand, in order.
  std::vector<RecordEntry> entries() const;
  // The file name of entry `id`.
  const std::string& name(long id) const { return slots_[static_cast<size_t>(id)].name; }
  const std::string& path() const { return path_; }

 private:
  // An entry as it is held: a mailbox of many messages makes many of them.
  struct Slot {
    unsigned char digest[32];
    uint64_t size = 0;
    std::string name;
    bool durable : 1;
    bool thisRun : 1;        // matched or added by a message of this run
    bool awaitingFlush : 1;  // its file is in the next flush
    bool deleted : 1;        // deleted on the server in this session
    bool gone : 1;           // no longer in the record
  };

  // Adds a slot for the entry; false when its fingerprint is not one.
  bool addSlot(const RecordEntry& entry);
  RecordEntry entryOf(const Slot& slot) const;
  // Adds the entry's line to the file, or writes the file anew when it is not open.
  Error append(const Slot& slot);
  Error writeAnew();
  // Writes every entry into a new file `path` (mode 0600) and flushes it; *fd keeps it open.
  Error writeDurably(const std::string& path, UniqueFd* fd) const;
  // A failure to write the record, as its line says it.
  Error cannotWrite(const Error& why) const;

  std::string path_;
  bool writable_ = false;
  std::vector<Slot> slots_;
  // The ids of the entries by the first bytes of their digest.
  std::unordered_multimap<uint64_t, size_t> byDigest_;
  // The file as last written anew, open for adding lines.
  UniqueFd file_;
  bool changed_ = false;
  // Lines were added to file_ since it was last flushed.
  bool unflushedLines_ = false;
};

// What one run of an account keeps in its state folder: the lock, held while this lives, and the
// record.
struct AccountState {
  RunLock lock;
  StateRecord record;
};

// Makes the state folder `folder` (mode 0700, with its parents), takes the lock of `account`
// there and reads its record into *state. A failure of Kind::kBusy (another run of the account
// holds the lock) means the run must end. Any other failure still leaves a usable *state, and the
// run goes on with what could be had: without the folder or the lock, with a record in memory
// only that starts empty; with a damaged record, with an empty one.
Error openAccountState(const std::string& folder, const std::string& account, AccountState* state);

#endif  // MAILTRAWL_STATE_RECORD_H_
