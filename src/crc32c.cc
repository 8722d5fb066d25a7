#include "crc32c.h"

#include <array>

namespace {

// The reflected form of the Castagnoli polynomial 0x1EDC6F41.
const uint32_t POLYNOMIAL = 0x82F63B78u;

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? POLYNOMIAL : 0);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint32_t, 256> TABLE = makeTable();

}  // namespace

uint32_t crc32c(const char* data, size_t length, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) {
    crc = TABLE[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}
