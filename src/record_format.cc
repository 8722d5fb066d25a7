#include "record_format.h"

#include <cstring>

#include "hex.h"

const char RECORD_HEADER[] = "mailtrawl record 2";

namespace {

const char HEX_DIGITS[] = "0123456789ABCDEF";
const char WHOLE_TEXT_PREFIX[] = "sha256:";
// sizeof counts the closing NUL too, so the 8 bytes less 1 give the 7 characters that stand in a
// line.
const size_t WHOLE_TEXT_PREFIX_LENGTH = sizeof WHOLE_TEXT_PREFIX - 1;
// Ids fit the 32 bits the record keeps them in.
const uint64_t MAX_ID = 0xFFFFFFFFull;

// Printable ASCII but "%" and the blank stays as it is; everything else becomes %XX.
void appendEncoded(const std::string& text, std::string* out) {
  // The byte must be unsigned: as a negative char, c >> 4 would index before HEX_DIGITS. Byte 0xE9
  // gives the digits 14 and 9, written as %E9.
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(HEX_DIGITS[c >> 4]);
      out->push_back(HEX_DIGITS[c & 0x0F]);
    }
  }
}


// Bytes that stand for themselves in an encoded field.
struct PlainTable {
  bool plain[256];
  PlainTable() {
    // This must stay the same test as in appendEncoded(), or a field written by one would be
    // refused by the other.
    for (int c = 0; c < 256; ++c) plain[c] = c > 0x20 && c < 0x7F && c != '%';
  }
};
const PlainTable PLAIN;

bool isWord(const char* data, size_t length, const char* word) {
  // The lengths are compared first, so memcmp() reads no further than either text; the field has
  // no NUL to end it.
  return length == std::strlen(word) && std::memcmp(data, word, length) == 0;
}

// Splits a line at single blanks into at most `most` fields, the last one taking the rest.
size_t splitFields(const char* data, size_t length, size_t most, const char** starts,
                   size_t* lengths) {
  // With `most` 2, "a b c" gives "a" and "b c". Two blanks in a row give an empty field, which the
  // callers must refuse themselves.
  size_t count = 0;
  size_t start = 0;
  while (count < most) {
    const void* found =
        count + 1 == most ? nullptr : std::memchr(data + start, ' ', length - start);
    size_t end = found == nullptr ? length : static_cast<size_t>(
                                                 static_cast<const char*>(found) - data);
    starts[count] = data + start;
    lengths[count] = end - start;
    ++count;
    if (found == nullptr) break;
    // After a blank at the very end, start equals length and the next pass adds an empty field:
    // "gone " has two fields, and parseNumber() refuses the second.
    start = end + 1;
  }
  return count;
}

bool parseDigest(const char* data, size_t length, RecordEntry::Kind* kind, Digest* digest) {
  if (length > WHOLE_TEXT_PREFIX_LENGTH &&
      std::memcmp(data, WHOLE_TEXT_PREFIX, WHOLE_TEXT_PREFIX_LENGTH) == 0) {
    *kind = RecordEntry::Kind::kWholeText;
    return Digest::fromHex(data + WHOLE_TEXT_PREFIX_LENGTH, length - WHOLE_TEXT_PREFIX_LENGTH,
                           digest);
  }
  *kind = RecordEntry::Kind::kFingerprint;
  return Digest::fromHex(data, length, digest);
}

bool parseUid(const char* data, size_t length, const char** uid, size_t* uidLength) {
  if (length == 1 && data[0] == '-') {
    *uid = nullptr;
    *uidLength = 0;
    return true;
  }
  // A uid holds printable bytes only, so its escapes are few: decode it to check it.
  std::string decoded;
  if (!decodeRecordField(data, length, &decoded) || !isUniqueId(decoded.data(), decoded.size())) {
    return false;
  }
  *uid = data;
  *uidLength = length;
  return true;
}

}  // namespace

bool decodeRecordField(const char* data, size_t length, std::string* out) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (PLAIN.plain[c]) {
      if (out != nullptr) out->push_back(static_cast<char>(c));
      continue;
    }
    if (c != '%') return false;
    if (length - i < 3) return false;
    int high = hexValue(data[i + 1]);
    int low = hexValue(data[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    if (out != nullptr) out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool parseRecordNumber(const char* data, size_t length, uint64_t* value) {
  if (length == 0 || length > 20 || (length > 1 && data[0] == '0')) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = data[i];
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Only a number of 20 digits can pass 64 bits.
    if (i == 19 && number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool isUniqueId(const char* uid, size_t length) {
  if (length == 0 || length > MAX_UID_LENGTH) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(uid[i]);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The id and the name are not checked here. An id of 0 or past MAX_ID, or an empty name, gives a
// line that parseRecordLine() refuses.
std::string formatEntryLine(uint64_t id, const RecordEntry& entry) {
  std::string line = "entry " + std::to_string(id) + (entry.durable ? " durable " : " pending ") +
                     std::to_string(entry.size) + " ";
  if (entry.kind == RecordEntry::Kind::kWholeText) line += WHOLE_TEXT_PREFIX;
  line += entry.digest.hex();
  line.push_back(' ');
  if (entry.uid.empty()) {
    line.push_back('-');
  } else if (entry.uid == "-") {
    // appendEncoded() would leave the dash as it is, and the line would read back as having no
    // uid.
    line += "%2D";
  } else {
    appendEncoded(entry.uid, &line);
  }
  line.push_back(' ');
  appendEncoded(entry.name, &line);
  line.push_back('\n');
  return line;
}

std::string formatDurableLine(uint64_t id) { return "durable " + std::to_string(id) + "\n"; }

std::string formatGoneLine(uint64_t id) { return "gone " + std::to_string(id) + "\n"; }

namespace {

// Splits a line of the log into its fields and makes the checks both readers make: false when
// it is not one.
bool splitRecordLine(const char* data, size_t length, RecordLine* line, const char** starts,
                     size_t* lengths) {
  size_t count = splitFields(data, length, 7, starts, lengths);
  if (count < 2 || !parseRecordNumber(starts[1], lengths[1], &line->id) || line->id == 0 ||
      line->id > MAX_ID) {
    return false;
  }
  if (count == 2) {
    if (isWord(starts[0], lengths[0], "durable")) {
      line->type = RecordLine::Type::kDurable;
      return true;
    }
    if (isWord(starts[0], lengths[0], "gone")) {
      line->type = RecordLine::Type::kGone;
      return true;
    }
    return false;
  }
  if (count != 7 || !isWord(starts[0], lengths[0], "entry")) return false;
  line->type = RecordLine::Type::kEntry;
  if (isWord(starts[2], lengths[2], "durable")) {
    line->durable = true;
  } else if (isWord(starts[2], lengths[2], "pending")) {
    line->durable = false;
  } else {
    return false;
  }
  if (!parseRecordNumber(starts[3], lengths[3], &line->size) || lengths[5] == 0 || lengths[6] == 0) {
    return false;
  }
  line->name = starts[6];
  line->nameLength = lengths[6];
  bool none = lengths[5] == 1 && starts[5][0] == '-';
  line->uid = none ? nullptr : starts[5];
  line->uidLength = none ? 0 : lengths[5];
  return true;
}

}  // namespace

bool parseRecordLine(const char* data, size_t length, RecordLine* line) {
  const char* starts[7];
  size_t lengths[7];
  if (!splitRecordLine(data, length, line, starts, lengths)) return false;
  if (line->type != RecordLine::Type::kEntry) return true;
  if (!parseDigest(starts[4], lengths[4], &line->kind, &line->digest) ||
      !parseUid(starts[5], lengths[5], &line->uid, &line->uidLength) ||
      !decodeRecordField(starts[6], lengths[6], nullptr)) {
    return false;
  }
  line->key = line->digest.prefix();
  return true;
}

bool scanRecordLine(const char* data, size_t length, RecordLine* line) {
  // One pass over the fields in their order: a long record is read a line at a time, and only
  // its entry lines are many.
  const char* at = data;
  const char* end = data + length;
  if (length < 6 || std::memcmp(data, "entry ", 6) != 0) {
    const char* starts[7];
    size_t lengths[7];
    return splitRecordLine(data, length, line, starts, lengths) &&
           line->type != RecordLine::Type::kEntry;
  }
  at += 6;
  // A number without a leading zero, up to the blank after it.
  auto number = [&](uint64_t* value) {
    const char* start = at;
    while (at < end && *at >= '0' && *at <= '9') ++at;
    if (at == end || *at != ' ' || !parseRecordNumber(start, static_cast<size_t>(at - start), value)) {
      return false;
    }
    ++at;
    return true;
  };
  if (!number(&line->id) || line->id == 0 || line->id > MAX_ID || end - at < 8) return false;
  if (std::memcmp(at, "durable ", 8) == 0) {
    line->durable = true;
  } else if (std::memcmp(at, "pending ", 8) == 0) {
    line->durable = false;
  } else {
    return false;
  }
  at += 8;
  if (!number(&line->size)) return false;
  line->type = RecordLine::Type::kEntry;
  line->kind = RecordEntry::Kind::kFingerprint;
  if (static_cast<size_t>(end - at) > WHOLE_TEXT_PREFIX_LENGTH &&
      std::memcmp(at, WHOLE_TEXT_PREFIX, WHOLE_TEXT_PREFIX_LENGTH) == 0) {
    line->kind = RecordEntry::Kind::kWholeText;
    at += WHOLE_TEXT_PREFIX_LENGTH;
  }
  if (end - at < 66 || at[64] != ' ') return false;
  // Without a branch per digit: in a digest, digits and letters come at random.
  uint64_t key = 0;
  unsigned bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    unsigned value = LOWER_HEX_VALUE[static_cast<unsigned char>(at[i])];
    bad |= value;
    key = (key << 4) | (value & 0x0F);
  }
  if ((bad & 16) != 0) return false;
  line->key = key;
  at += 65;
  const void* blank = std::memchr(at, ' ', static_cast<size_t>(end - at));
  if (blank == nullptr || blank == at || static_cast<const char*>(blank) + 1 == end) return false;
  const char* uidEnd = static_cast<const char*>(blank);
  bool none = uidEnd - at == 1 && *at == '-';
  line->uid = none ? nullptr : at;
  line->uidLength = none ? 0 : static_cast<size_t>(uidEnd - at);
  line->name = uidEnd + 1;
  line->nameLength = static_cast<size_t>(end - line->name);
  return true;
}

bool peekEntryLine(const char* data, size_t length, uint64_t* id, const char** uid,
                   size_t* uidLength) {
  // The line was checked whole before: its fields are where scanRecordLine() found them, and
  // only the id and the uid are taken, jumping over the fields of known width.
  const char* end = data + length;
  if (length < 6 || std::memcmp(data, "entry ", 6) != 0) return false;
  const char* at = data + 6;
  uint64_t number = 0;
  while (at < end && *at >= '0' && *at <= '9') number = number * 10 + static_cast<uint64_t>(*at++ - '0');
  at += 1 + 8;  // the blank, "durable " or "pending "
  while (at < end && *at != ' ') ++at;
  ++at;
  // A digest in hex cannot begin with "s", so this one byte tells whether the prefix is there.
  if (at < end && *at == 's') at += WHOLE_TEXT_PREFIX_LENGTH;
  at += 65;
  // This must come before the subtraction below, where a negative difference would become a huge
  // length.
  if (at >= end) return false;
  const void* blank = std::memchr(at, ' ', static_cast<size_t>(end - at));
  if (blank == nullptr) return false;
  size_t fieldLength = static_cast<size_t>(static_cast<const char*>(blank) - at);
  bool none = fieldLength == 1 && *at == '-';
  *id = number;
  *uid = none ? nullptr : at;
  *uidLength = none ? 0 : fieldLength;
  return true;
}

RecordEntry decodeEntry(const RecordLine& line) {
  RecordEntry entry;
  entry.kind = line.kind;
  entry.digest = line.digest;
  entry.size = line.size;
  entry.durable = line.durable;
  if (line.uid != nullptr) decodeRecordField(line.uid, line.uidLength, &entry.uid);
  decodeRecordField(line.name, line.nameLength, &entry.name);
  return entry;
}
