// CRC-32C (Castagnoli), the check each line of the record carries: the polynomial LevelDB's log
// and iSCSI use, computed from tables eight bytes at a time, or by the processor's own instruction
// where it has one.
#ifndef MAILTRAWL_CRC32C_H_
#define MAILTRAWL_CRC32C_H_

#include <cstddef>
#include <cstdint>

// The CRC-32C of `length` bytes at `data`, continued from `crc` (the CRC of the bytes before
// them; 0 for none).
uint32_t crc32c(const char* data, size_t length, uint32_t crc = 0);
// The same from the tables alone, whatever the processor has (what crc32c() does without the
// instruction; a test holds the two together).
uint32_t crc32cTables(const char* data, size_t length, uint32_t crc = 0);

#endif  // MAILTRAWL_CRC32C_H_
