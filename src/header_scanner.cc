#include "header_scanner.h"

#include <string.h>

#include <algorithm>

namespace {

// What of a value is kept before it is cut: cutLength() looks at no more.
const size_t KEPT_VALUE_LENGTH = MAX_HEADER_VALUE_LENGTH + 3;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at data[0] (shortest form, no surrogate, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t characterLength(const char* data, size_t available) {
  unsigned char c = static_cast<unsigned char>(data[0]);
  size_t length;
  unsigned long code;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    length = 2;
    code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (available < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if (!isContinuation(data[k])) return 0;
    code = (code << 6) | (static_cast<unsigned char>(data[k]) & 0x3F);
  }
  static const unsigned long smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool isUtf8(const char* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    size_t step = characterLength(data + i, length - i);
    if (step == 0) return false;
    i += step;
  }
  return true;
}

}  // namespace

size_t cutLength(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // Back to the first byte of the character that holds byte `limit`: a character is at most
  // four bytes long.
  size_t start = limit;
  while (start > 0 && limit - start < 3 && isContinuation(text[start])) --start;
  if (start == limit) return limit;
  size_t length = characterLength(text.data() + start, text.size() - start);
  if (length == 0 || start + length <= limit || !isUtf8(text.data(), start)) return limit;
  return start;
}

std::string HeaderScanner::Field::result() const {
  if (!found) return fallback;
  return value.substr(0, cutLength(value, MAX_HEADER_VALUE_LENGTH));
}

HeaderScanner::HeaderScanner()
    : fields_{{"From: ", "Unknown fromAddress"},
              {"Reply-To: ", "Unknown replyToAddress"},
              {"Subject: ", "Unknown Subject"}} {}

void HeaderScanner::take(Field* field, const char* data, size_t length) {
  // Past what is kept nothing of the value matters, not even where it ends.
  size_t wanted = std::min(length, KEPT_VALUE_LENGTH - field->value.size());
  size_t end = 0;
  while (end < wanted && data[end] != '\r' && data[end] != '\n') ++end;
  field->value.append(data, end);
  field->ended = end < wanted || field->value.size() == KEPT_VALUE_LENGTH;
}

void HeaderScanner::scan(const char* data, size_t length) {
  for (Field& field : fields_) {
    if (field.found) {
      if (!field.ended) take(&field, data, length);
      continue;
    }
    // A prefix may begin in the bytes kept from before and end in these. A match found there
    // comes before any that lies wholly in these bytes.
    size_t prefixLength = strlen(field.prefix);
    std::string joint = tail_;
    joint.append(data, std::min(length, prefixLength - 1));
    size_t at = joint.find(field.prefix);
    size_t valueStart;
    if (at != std::string::npos) {
      valueStart = at + prefixLength - tail_.size();
    } else {
      const void* hit = memmem(data, length, field.prefix, prefixLength);
      if (hit == nullptr) continue;
      valueStart = static_cast<size_t>(static_cast<const char*>(hit) - data) + prefixLength;
    }
    field.found = true;
    take(&field, data + valueStart, length - valueStart);
  }
  // Keep what a prefix split by the next part could begin with: one byte fewer than the longest.
  const size_t keep = strlen("Reply-To: ") - 1;
  if (length >= keep) {
    tail_.assign(data + length - keep, keep);
  } else {
    tail_.append(data, length);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
}
