#include "crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// The reflected form of the Castagnoli polynomial 0x1EDC6F41.
const uint32_t POLYNOMIAL = 0x82F63B78u;

// TABLES[0] is the CRC of each byte; TABLES[k] carries it past k more zero bytes, so that eight
// bytes are taken at a time ("slicing by 8"): a large record is read in a few milliseconds.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? POLYNOMIAL : 0);
    tables[0][i] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}
constexpr Tables TABLES = makeTables();

inline uint32_t loadLittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

#if defined(__x86_64__)
// The processor's own CRC-32C instruction (SSE 4.2), where it has one: about ten times the
// tables' speed, so that checking every line of a record of 100,000 entries costs a run well
// under a millisecond instead of several. The same CRC, bit for bit.
__attribute__((target("sse4.2"))) uint32_t crc32cInstruction(const unsigned char* p,
                                                               size_t length, uint32_t crc) {
  uint64_t wide = crc;
  while (length >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    wide = _mm_crc32_u64(wide, word);
    p += 8;
    length -= 8;
  }
  crc = static_cast<uint32_t>(wide);
  while (length-- > 0) crc = _mm_crc32_u8(crc, *p++);
  return crc;
}

const bool HAS_CRC_INSTRUCTION = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t crc32c(const char* data, size_t length, uint32_t crc) {
#if defined(__x86_64__)
  if (HAS_CRC_INSTRUCTION) {
    return ~crc32cInstruction(reinterpret_cast<const unsigned char*>(data), length, ~crc);
  }
#endif
  return crc32cTables(data, length, crc);
}

uint32_t crc32cTables(const char* data, size_t length, uint32_t crc) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  crc = ~crc;
  while (length >= 8) {
    uint32_t low = loadLittleEndian32(p) ^ crc;
    uint32_t high = loadLittleEndian32(p + 4);
    crc = TABLES[7][low & 0xFF] ^ TABLES[6][(low >> 8) & 0xFF] ^ TABLES[5][(low >> 16) & 0xFF] ^
          TABLES[4][low >> 24] ^ TABLES[3][high & 0xFF] ^ TABLES[2][(high >> 8) & 0xFF] ^
          TABLES[1][(high >> 16) & 0xFF] ^ TABLES[0][high >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = TABLES[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
