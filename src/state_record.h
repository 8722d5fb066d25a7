// What the runs of one account filed, kept between runs so that each message is filed once and,
// with mail left on the server, only new mail is retrieved. The record is a log (record_log, in
// the text form of record_format): read whole at the start of a run into a small index
// (record_index), added to as messages are filed, and made durable with one flush for any number
// of changes; written anew only when most of the file is out of date. Records of the first form
// (record_first_form) are carried over into it. StateRecord ties these together; whether a mail
// file still holds a text is the mail folder's to say (a TextCheck).
#ifndef MAILTRAWL_STATE_RECORD_H_
#define MAILTRAWL_STATE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "file_system.h"
#include "fingerprint.h"
#include "record_first_form.h"
#include "record_format.h"
#include "record_index.h"
#include "record_log.h"
#include "unique_fd.h"
#include "unique_id_list.h"

// The file of an earlier filing that an entry counts by while it is not known durable: the
// flush that comes before the server deletes anything must cover it.
struct EarlierFile {
  std::string name;
  UniqueFd fd;
};

// Asked for an entry not known durable: whether the file it names stands, a regular file whose
// text has the entry's digest over the entry's size (the whole text's for Kind::kWholeText, the
// fingerprint's otherwise); if so *fd gets it open for reading. The mail folder answers it
// (MailFolder::holdsText).
using TextCheck = std::function<bool(const RecordEntry& entry, UniqueFd* fd)>;

// The record of one account for one run. Entries are named by an id that stays valid for the
// run. With a file, every entry added or changed is written to it at once (not yet durably, so a
// killed run leaves it behind); save() makes everything so far durable. An entry costs 17 bytes
// of memory whatever its name (a few more while an index of them is built): the rest of it is
// read back from its line when a message matches it. Not copyable.
class StateRecord {
 public:
  // A record in memory only: nothing is read or written.
  StateRecord() = default;
  ~StateRecord();
  StateRecord(StateRecord&&) noexcept;
  StateRecord& operator=(StateRecord&&) noexcept;
  StateRecord(const StateRecord&) = delete;
  StateRecord& operator=(const StateRecord&) = delete;

  // Reads the record `name` in the folder open as `folder` (whose path is `folderPath`, for the
  // lines that name it) into *record; a missing file is an empty record. Records in the first
  // form, that one and those named in `carried` (the same account's records under names that
  // older versions gave it, in the same folder), are carried over: their entries are written
  // into this one anew, and the carried files go once it is on stable storage. A record that
  // cannot be read or is damaged is moved aside to "<name>.damaged-<seconds since the epoch>",
  // never overwritten, and its entries are not used; the failure says so. When it cannot even be
  // moved aside, nothing is written to the record in this run. Every call on the record's files
  // and its folder goes through `fileSystem` (but the fstat that sizes the index up front).
  static Error load(UniqueFd folder, const std::string& folderPath, const std::string& name,
                    const std::vector<std::string>& carried, StateRecord* record,
                    FileSystem* fileSystem = FileSystem::real());
  // The record at `path`, with nothing to carry over.
  static Error load(const std::string& path, StateRecord* record,
                    FileSystem* fileSystem = FileSystem::real());

  // How an entry not known durable is checked (see TextCheck). Without one, such an entry
  // counts for nothing: its message is filed anew.
  void setTextCheck(TextCheck check) { textCheck_ = std::move(check); }

  // Whether entries of the first form stand: a text must then be hashed whole too to match
  // them (Fingerprint(true)).
  bool wantsWholeText() const { return index_.wholeTextEntries() > 0; }
  // Whether an entry that stands carries the server's unique id: its message may still be on
  // the server (a run left it there, or ended before the server confirmed its deletion), and a
  // session that lists unique ids knows it without retrieving it.
  bool holdsUniqueIds() const;

  // For each message of the session's listing (message n's id at n - 1), the entry of its id
  // that counts (known durable, or its file still stands with that content) goes to
  // (*entries)[n - 1], marked matched; -1 when there is none. An entry of a listed id that does
  // not count is dropped: its message is to be filed anew. The files that the flush must cover
  // go to *files. From now on match() looks only at entries without a unique id, since one with
  // an id is its own message's. Call it before anything is filed or saved.
  Error matchUniqueIds(const UniqueIdList& uids, std::vector<long>* entries,
                       std::vector<EarlierFile>* files);

  // Finds an entry that no message of this run matched yet, of this text's digest and size,
  // that counts. Marks it matched and *id gets its id, or -1 when there is none. For an entry not
  // known durable, *file gets its file open for reading: the entry becomes durable only with a
  // flush that covers that file. When `uid` is not empty and the entry has no unique id, it
  // gains this one; an entry of the first form takes the text's fingerprint in place of its
  // digest. The failure is one to write that change.
  Error match(const TextDigests& text, const std::string& uid, long* id, EarlierFile* file);
  // Adds an entry, not durable, for a message about to be filed under `name` (matched by it),
  // with the unique id `uid` ("" for none); *id gets its id. The entry stands in memory even
  // when it could not be written to the file ("the record <path> cannot be written: <why>").
  Error add(const TextDigests& text, const std::string& uid, const std::string& name, long* id);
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
  // Makes every change so far durable: adds the lines of what changed to the file (or writes it
  // anew, under a temporary name that is flushed and moved into place, when most of it is out of
  // date), then flushes it. One flush for any number of entries.
  Error save();

  // The entries as they stand, in the order of their ids.
  std::vector<RecordEntry> entries() const;
  const std::string& path() const { return log_.path(); }

 private:
  using Flag = RecordIndex::Flag;

  bool has(size_t slot, uint8_t flag) const { return index_.has(slot, flag); }
  // Reads the rest of the log after its header into the index. 0, or the number of the first
  // line that is wrong.
  size_t readLog(LineReader* reader);
  // Carries the records of the first form `firstForm` over into this one; a carried record that
  // is damaged is moved aside, and the rest carried over without it. The failure (the first) as
  // the record's line says it.
  Error carryOver(std::vector<FirstFormRecord> firstForm);
  // The entry of `slot` as it stands (its line read back, its flags applied).
  bool entryOf(size_t slot, RecordEntry* entry) const;
  // Whether the entry counts now; for one not known durable, *file gets its file.
  bool counts(const RecordEntry& entry, EarlierFile* file) const;
  // Marks `slot` matched in this run; its file, when open, waits for the next flush.
  void matched(size_t slot, const EarlierFile& file);
  // Writes the entry line of `slot` to the log (or keeps it in memory when it cannot be).
  Error writeEntry(size_t slot, const RecordEntry& entry);
  void drop(size_t slot);
  // Writes the record anew with every entry that stands, and the records of the first form
  // `firstForm` carried over; the failure as the record's line says it. *badLine (with
  // *badSource) is set when a record of the first form is damaged: then nothing is written.
  Error writeAnew(const std::vector<FirstFormRecord>& firstForm, size_t* badLine,
                  std::string* badSource);
  Error cannotWrite(const Error& why) const;

  RecordLog log_;
  RecordIndex index_;
  TextCheck textCheck_;
  bool writable_ = false;
  // The log must be written anew before anything more is added (a write that failed, a line
  // kept in memory, a last line cut short that could not be cut off).
  bool rewriteNeeded_ = false;
  // Entry lines in the log and their bytes, for how much of it is out of date.
  uint64_t entryLines_ = 0;
  uint64_t entryLineBytes_ = 0;
  // The entries whose latest line is not in the log.
  std::unordered_map<uint32_t, RecordEntry> memoryLines_;
  // The durable and gone lines still to be added: slot and which.
  std::vector<std::pair<uint32_t, bool>> changes_;
  std::vector<uint32_t> awaitingFlush_;
  std::vector<uint32_t> deleted_;
};

#endif  // MAILTRAWL_STATE_RECORD_H_
