// Hex digits as the record and the state folder's names write them: the value of a digit of
// either case, and a table of lower-case digits for reading many of them without a branch each.
#ifndef MAILTRAWL_HEX_H_
#define MAILTRAWL_HEX_H_

#include <array>

// The value of a hex digit of either case, -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of each byte as a lower-case hex digit: 0 to 15, or 16 for every other byte. A
// table, so that a long record reads its digests without a branch per digit.
constexpr std::array<unsigned char, 256> makeLowerHexValues() {
  std::array<unsigned char, 256> value{};
  for (int c = 0; c < 256; ++c) value[c] = 16;
  for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
  return value;
}
inline constexpr std::array<unsigned char, 256> LOWER_HEX_VALUE = makeLowerHexValues();

#endif  // MAILTRAWL_HEX_H_
