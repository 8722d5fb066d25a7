// The unique ids of a mailbox as the server listed them (UIDL).
#ifndef MAILTRAWL_UNIQUE_ID_LIST_H_
#define MAILTRAWL_UNIQUE_ID_LIST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Message n's id at index n - 1, kept in one buffer, and looked up by id.
class UniqueIdList {
 public:
  // Adds the next message's id.
  void add(const char* uid, size_t length);
  size_t size() const { return ends_.size(); }
  std::string at(size_t index) const;
  // Builds the lookup. False when two messages share an id: such a listing cannot tell them
  // apart.
  bool index();
  // The index of the message whose id is `uid`, -1 for none (after index()).
  long messageOf(const char* uid, size_t length) const;

 private:
  std::string bytes_;
  std::vector<uint32_t> ends_;
  // Open addressing: index + 1 of a message, 0 for a free place.
  std::vector<uint32_t> table_;
};

#endif  // MAILTRAWL_UNIQUE_ID_LIST_H_
