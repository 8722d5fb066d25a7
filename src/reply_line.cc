#include "reply_line.h"

#include <cstdlib>

namespace reply_line {

long numberAt(const std::string& reply, size_t offset, int base, size_t* next) {
  if (next != nullptr) *next = offset;
  if (reply.size() <= offset) return 0;
  // A terminated copy, so that the conversion stops at the end of the reply.
  std::string digits = reply.substr(offset);
  char* end = nullptr;
  long value = std::strtol(digits.c_str(), &end, base);
  if (end == digits.c_str()) return 0;
  if (next != nullptr) *next = offset + static_cast<size_t>(end - digits.c_str());
  return value;
}

Verdict judge(const std::string& reply) {
  if (reply.compare(0, 3, "+OK") == 0) return Verdict::POSITIVE;
  if (reply.compare(0, 4, "-ERR") == 0) return Verdict::NEGATIVE;
  return Verdict::OUT_OF_STEP;
}

std::string shown(const std::string& line) {
  std::string text = line;
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7f) c = '?';
  }
  return text;
}

}  // namespace reply_line
