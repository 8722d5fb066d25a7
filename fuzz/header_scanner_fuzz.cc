// The header scanner fed a message in parts of any size must find what the whole-text getters
// find; a value cut to its bound must be cut where cutLength() says, which is checked against a
// plain UTF-8 reading.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "header_fields.h"
#include "header_scanner.h"

namespace {

// A well-formed UTF-8 character at text[at] (shortest form, no surrogates, at most U+10FFFF):
// its length, or 0.
size_t characterAt(const std::string& text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  unsigned long code = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  static const unsigned long smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The cut as a reader would make it: walk the characters while each is well formed; stop
// before the one that crosses the limit. A byte that is not UTF-8 before the limit means the
// text is cut at the limit itself.
size_t referenceCut(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t at = 0;
  while (at < limit) {
    size_t length = characterAt(text, at);
    if (length == 0) return limit;
    if (at + length > limit) return at;
    at += length;
  }
  return limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStream input = FuzzStream::parse(data, size);
  std::string message = input.bytes;
  // Now and then one long value, so that the bound is reached: the text after the first
  // "Subject: " repeated until the value is near MAX_HEADER_VALUE_LENGTH.
  if (input.control[0] >= 0xF0) {
    size_t start = message.find("Subject: ");
    if (start != std::string::npos) {
      start += 9;
      std::string unit = message.substr(start, 16);
      if (!unit.empty()) {
        std::string longValue;
        size_t target = MAX_HEADER_VALUE_LENGTH - 8 + input.control[1] % 16;
        while (longValue.size() < target) longValue += unit;
        message.insert(start, longValue);
      }
    }
  }

  HeaderScanner scanner;
  size_t next = 0;
  for (size_t at = 0; at < message.size();) {
    size_t part = input.parts.empty() ? message.size() : input.parts[next++ % input.parts.size()];
    part = std::min(part, message.size() - at);
    scanner.scan(message.data() + at, part);
    at += part;
  }
  FUZZ_CHECK(scanner.getFromAddress() == getFromAddress(message));
  FUZZ_CHECK(scanner.getReplyToAddress() == getReplyToAddress(message));
  FUZZ_CHECK(scanner.getSubject() == getSubject(message));
  FUZZ_CHECK(getSubject(message).size() <= MAX_HEADER_VALUE_LENGTH);

  // cutLength() against the plain reading, for limits around every length of this text.
  size_t limit = input.control[1] % (message.size() + 1);
  FUZZ_CHECK(cutLength(message, limit) == referenceCut(message, limit));
  return 0;
}
