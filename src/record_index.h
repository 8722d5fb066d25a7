// What a run knows of the record's entries while it goes on: a slot of a few bytes per entry
// (the key of its digest, where its latest line stands in the log, its id there, and flags), and
// an index over the keys that finds the entries a text may match. The rest of an entry is read
// back from its line when it is needed.
#ifndef MAILTRAWL_RECORD_INDEX_H_
#define MAILTRAWL_RECORD_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record_format.h"

// An entry's slot: the details are in its line.
struct RecordSlot {
  uint64_t key;     // the first 8 bytes of its digest
  uint32_t offset;  // of its latest entry line in the log (unless kInMemory)
  uint32_t fileId;  // its id in the log
};

class RecordIndex {
 public:
  enum Flag : uint8_t {
    kDurable = 1,
    kHasUid = 2,
    kWholeText = 4,
    kThisRun = 8,         // matched or added by a message of this run
    kAwaitingFlush = 16,  // its file is in the next flush
    kDeleted = 32,        // deleted on the server in this session
    kGone = 64,           // no longer in the record
    kInMemory = 128,      // its latest line is not in the log, but kept in memory
  };
  static constexpr uint32_t NO_SLOT = UINT32_MAX;

  size_t size() const { return slots_.size(); }
  const RecordSlot& slot(size_t slot) const { return slots_[slot]; }
  RecordSlot& slot(size_t slot) { return slots_[slot]; }
  bool has(size_t slot, uint8_t flag) const { return (flags_[slot] & flag) != 0; }
  void set(size_t slot, uint8_t flag) { flags_[slot] |= flag; }
  void clear(size_t slot, uint8_t flag) { flags_[slot] &= static_cast<uint8_t>(~flag); }
  // Entries that stand, and those of them known only by the whole text's digest.
  size_t live() const { return live_; }
  size_t wholeTextEntries() const { return wholeTextEntries_; }

  // Room for `count` slots.
  void reserve(size_t count);
  // Applies a line of the log read at `offset`: false when it does not follow from the lines
  // before it (ids come in order, a new entry takes the next one, and a gone one is not spoken
  // of again).
  bool apply(const RecordLine& line, uint64_t offset);
  // Adds the slot of an entry with the next id; its index. `flags` without kWholeText.
  size_t add(uint64_t key, uint8_t flags);
  // Adds the slot of an entry written anew at `offset` as `fileId` (known by the whole text).
  void addWholeText(uint64_t key, uint32_t offset, uint32_t fileId, bool durable);
  // The entry of `slot` is no longer in the record. False when it was not already.
  bool drop(size_t slot);
  // The entry of `slot` is known by the fingerprint `key` from now on.
  void rekey(size_t slot, uint64_t key);
  // After the log was written anew: `slot` stands at `offset` as `fileId`, and new entries go on
  // from `nextFileId`. Call moved() for each entry that stands, then renumbered().
  void moved(size_t slot, uint32_t offset, uint32_t fileId);
  void renumbered(uint32_t nextFileId);

  // The session listed unique ids: from now on only entries without one are matched by content.
  void onlyWithoutUid();
  // The slots, in their order, that a text of the fingerprint key `key` (and, for entries known
  // by the whole text, `wholeKey`) may match: standing, not matched in this run. Looks through
  // every slot for the first few texts, then builds an index.
  void candidates(uint64_t key, uint64_t wholeKey, std::vector<uint32_t>* slots);
  // The slot of each file id (NO_SLOT for none); empty when slot i holds file id i + 1.
  std::vector<uint32_t> slotsByFileId() const;

 private:
  bool matchable(size_t slot) const {
    return !has(slot, kGone) && !has(slot, kThisRun) && !(listed_ && has(slot, kHasUid));
  }
  void buildIndex();

  std::vector<RecordSlot> slots_;
  std::vector<uint8_t> flags_;
  // Open addressing over the slots that can be matched by content: slot + 1, 0 for free. Built
  // once a run has matched a few texts without it.
  std::vector<uint32_t> index_;
  int unindexedMatches_ = 0;
  uint32_t nextFileId_ = 1;
  // Slot i holds file id i + 1 (true until the log is written anew).
  bool idsInOrder_ = true;
  size_t live_ = 0;
  size_t wholeTextEntries_ = 0;
  bool listed_ = false;
};

#endif  // MAILTRAWL_RECORD_INDEX_H_
