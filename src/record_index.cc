#include "record_index.h"

#include <algorithm>

namespace {

// Texts matched by looking through every slot before the index is built.
const int MATCHES_BEFORE_INDEX = 8;

}  // namespace

void RecordIndex::reserve(size_t count) {
  slots_.reserve(count);
  flags_.reserve(count);
}

bool RecordIndex::apply(const RecordLine& line, uint64_t offset) {
  if (line.id > nextFileId_ || (line.id < nextFileId_ && has(line.id - 1, kGone)) ||
      (line.id == nextFileId_ && line.type != RecordLine::Type::kEntry)) {
    return false;
  }
  size_t slot = static_cast<size_t>(line.id - 1);
  switch (line.type) {
    case RecordLine::Type::kEntry: {
      if (line.id == nextFileId_) {
        slots_.push_back(RecordSlot{0, 0, static_cast<uint32_t>(line.id)});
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
      break;
    }
    case RecordLine::Type::kDurable:
      flags_[slot] |= kDurable;
      break;
    case RecordLine::Type::kGone:
      drop(slot);
      break;
  }
  return true;
}

size_t RecordIndex::add(uint64_t key, uint8_t flags) {
  size_t slot = slots_.size();
  slots_.push_back(RecordSlot{key, 0, nextFileId_++});
  flags_.push_back(flags);
  ++live_;
  idsInOrder_ = idsInOrder_ && slots_[slot].fileId == slot + 1;
  return slot;
}

void RecordIndex::addWholeText(uint64_t key, uint32_t offset, uint32_t fileId, bool durable) {
  slots_.push_back(RecordSlot{key, offset, fileId});
  flags_.push_back(static_cast<uint8_t>(kWholeText | (durable ? kDurable : 0)));
  ++live_;
  ++wholeTextEntries_;
}

bool RecordIndex::drop(size_t slot) {
  if (has(slot, kGone)) return false;
  if (has(slot, kWholeText)) --wholeTextEntries_;
  flags_[slot] |= kGone;
  --live_;
  return true;
}

void RecordIndex::rekey(size_t slot, uint64_t key) {
  if (has(slot, kWholeText)) {
    --wholeTextEntries_;
    clear(slot, kWholeText);
  }
  slots_[slot].key = key;
}

void RecordIndex::moved(size_t slot, uint32_t offset, uint32_t fileId) {
  slots_[slot].offset = offset;
  slots_[slot].fileId = fileId;
  clear(slot, kInMemory);
}

void RecordIndex::renumbered(uint32_t nextFileId) {
  // Slots of entries that are gone keep no id: the new log does not hold theirs.
  idsInOrder_ = false;
  nextFileId_ = nextFileId;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (has(i, kGone)) slots_[i].fileId = 0;
  }
  index_.clear();
}

void RecordIndex::onlyWithoutUid() {
  listed_ = true;
  index_.clear();
}

void RecordIndex::buildIndex() {
  size_t count = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (matchable(i)) ++count;
  }
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  index_.assign(size, 0);
  size_t mask = index_.size() - 1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!matchable(i)) continue;
    size_t place = slots_[i].key & mask;
    while (index_[place] != 0) place = (place + 1) & mask;
    index_[place] = static_cast<uint32_t>(i + 1);
  }
}

void RecordIndex::candidates(uint64_t key, uint64_t wholeKey, std::vector<uint32_t>* slots) {
  slots->clear();
  if (index_.empty() && unindexedMatches_ < MATCHES_BEFORE_INDEX) {
    // A run that matches a few texts only (the new mail of a mailbox the record knows by its
    // ids) looks through the slots rather than build an index of all of them.
    ++unindexedMatches_;
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].key == key || slots_[slot].key == wholeKey) {
        slots->push_back(static_cast<uint32_t>(slot));
      }
    }
  } else {
    if (index_.empty()) buildIndex();
    size_t mask = index_.size() - 1;
    auto probe = [&](uint64_t wanted) {
      for (size_t place = wanted & mask; index_[place] != 0; place = (place + 1) & mask) {
        uint32_t slot = index_[place] - 1;
        if (slots_[slot].key == wanted) slots->push_back(slot);
      }
    };
    probe(key);
    if (wholeKey != key) probe(wholeKey);
  }
  // The earliest entry that counts, so that the same mailbox matches the same entries every run.
  std::sort(slots->begin(), slots->end());
  slots->erase(std::remove_if(slots->begin(), slots->end(),
                              [this](uint32_t slot) { return !matchable(slot); }),
               slots->end());
}

std::vector<uint32_t> RecordIndex::slotsByFileId() const {
  std::vector<uint32_t> slots;
  if (idsInOrder_) return slots;
  slots.assign(nextFileId_, NO_SLOT);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!has(i, kGone)) slots[slots_[i].fileId] = static_cast<uint32_t>(i);
  }
  return slots;
}
