#include "unique_id_list.h"

#include <cstring>

namespace {

uint64_t hashBytes(const char* data, size_t length) {
  // FNV-1a: ids are short, and the server that picks them gains nothing by making them collide.
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

void UniqueIdList::add(const char* uid, size_t length) {
  bytes_.append(uid, length);
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
}

std::string UniqueIdList::at(size_t index) const {
  size_t start = index == 0 ? 0 : ends_[index - 1];
  return bytes_.substr(start, ends_[index] - start);
}

bool UniqueIdList::index() {
  // A power of two at least twice the ids, so that a probe soon finds a free place.
  size_t size = 16;
  while (size < 2 * ends_.size()) size *= 2;
  table_.assign(size, 0);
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
