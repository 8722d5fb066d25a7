// CRC-32C (Castagnoli), the check each line of the record carries: the polynomial LevelDB's log
// and iSCSI use, computed a byte at a time from a table (a record line is short, and a run reads
// each line once).
#ifndef MAILTRAWL_CRC32C_H_
#define MAILTRAWL_CRC32C_H_

#include <cstddef>
#include <cstdint>

// The CRC-32C of `length` bytes at `data`, continued from `crc` (the CRC of the bytes before
// them; 0 for none).
uint32_t crc32c(const char* data, size_t length, uint32_t crc = 0);

#endif  // MAILTRAWL_CRC32C_H_
