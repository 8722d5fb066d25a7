#include "record_first_form.h"

#include <cstring>

const char FIRST_FORM_HEADER[] = "mailtrawl record 1";

bool isFirstFormHeader(const char* data, size_t length) {
  return length == std::strlen(FIRST_FORM_HEADER) &&
         std::memcmp(data, FIRST_FORM_HEADER, length) == 0;
}

bool parseFirstFormLine(const char* data, size_t length, RecordEntry* entry) {
  // "<sha256> <size> <durable|pending> <name>": the name is the rest, and holds no blank.
  const char* fields[4];
  size_t lengths[4];
  size_t count = 0;
  size_t start = 0;
  while (count < 4) {
    const void* found = count == 3 ? nullptr : std::memchr(data + start, ' ', length - start);
    size_t end = found == nullptr ? length
                                  : static_cast<size_t>(static_cast<const char*>(found) - data);
    fields[count] = data + start;
    lengths[count] = end - start;
    ++count;
    if (found == nullptr) break;
    start = end + 1;
  }
  if (count != 4) return false;
  entry->kind = RecordEntry::Kind::kWholeText;
  entry->uid.clear();
  entry->name.clear();
  if (!Digest::fromHex(fields[0], lengths[0], &entry->digest) ||
      !parseRecordNumber(fields[1], lengths[1], &entry->size)) {
    return false;
  }
  const std::string state(fields[2], lengths[2]);
  if (state != "durable" && state != "pending") return false;
  entry->durable = state == "durable";
  return decodeRecordField(fields[3], lengths[3], &entry->name);
}

std::vector<FirstFormRecord> openFirstForms(const RecordLog& log,
                                            const std::vector<std::string>& names) {
  std::vector<FirstFormRecord> records;
  for (const std::string& name : names) {
    FirstFormRecord record;
    record.name = name;
    if (log.openFile(name, false, &record.fd).failed()) continue;
    LineReader reader(log.fileSystem(), record.fd.get());
    const char* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    if (!reader.next(&data, &length, &offset) || !isFirstFormHeader(data, length)) continue;
    records.push_back(std::move(record));
  }
  return records;
}

FirstFormReader::FirstFormReader(FileSystem* fileSystem, int fd) : reader_(fileSystem, fd) {}

bool FirstFormReader::next(RecordEntry* entry) {
  if (badLine_ != 0) return false;
  const char* data = nullptr;
  size_t length = 0;
  uint64_t offset = 0;
  while (reader_.next(&data, &length, &offset)) {
    if (++number_ == 1) continue;  // the header
    if (parseFirstFormLine(data, length, entry)) return true;
    badLine_ = number_;
    return false;
  }
  if (reader_.error() != 0 || reader_.tooLong()) badLine_ = number_ + 1;
  return false;
}
