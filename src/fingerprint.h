// What a message's text is known by in the record: a 32-byte digest, and the fingerprint that
// computes it from the text as it arrives, leaving out the header fields that mbox servers add
// or change once they have served a message.
#ifndef MAILTRAWL_FINGERPRINT_H_
#define MAILTRAWL_FINGERPRINT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "hex.h"

struct SHA256state_st;

// A SHA-256 digest as its 32 bytes.
struct Digest {
  std::array<unsigned char, 32> bytes{};

  bool operator==(const Digest& other) const { return bytes == other.bytes; }
  bool operator!=(const Digest& other) const { return !(*this == other); }
  // The first 8 bytes as a number: what the record's index is keyed on.
  uint64_t prefix() const {
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i) key = (key << 8) | bytes[i];
    return key;
  }
  // 64 lower-case hex digits.
  std::string hex() const;
  // Reads exactly 64 lower-case hex digits; false when `text` is not that.
  static bool fromHex(const char* text, size_t length, Digest* digest);
};

// What a message's text is matched by: its fingerprint and the number of bytes it covers, and,
// when asked for, the SHA-256 of the whole text and its size, which is what records of the
// first form keep.
struct TextDigests {
  Digest fingerprint;
  uint64_t fingerprintSize = 0;
  bool hasWholeText = false;
  Digest wholeText;
  uint64_t wholeSize = 0;
};

// The SHA-256 of a message text handed over in parts, without the header fields named Status,
// X-Status, X-Keywords, X-UID, X-IMAP and X-IMAPbase (any case, each with its continuation
// lines). mbox servers (GNU mailutils' pop3d among them) add or change exactly these fields once
// they have served a message, so the same message keeps its fingerprint from one session to the
// next; the mail file keeps every byte. Only the header counts: the fields end at the first
// empty line. Not copyable.
class Fingerprint {
 public:
  // With `alsoWholeText`, the SHA-256 of every byte is computed beside it.
  explicit Fingerprint(bool alsoWholeText = false);
  ~Fingerprint();
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;

  void update(const char* data, size_t length);
  // Ends the text (call it once). False when a digest could not be computed.
  bool finish(TextDigests* digests);

  // The longest field name that is left out, in bytes.
  static const size_t LONGEST_NAME = 10;

 private:
  enum class State {
    LINE_START,  // at the start of a header line, gathering what may be a field's name
    KEEP_LINE,   // in a header line that counts, up to its line feed
    SKIP_LINE,   // in a header line that is left out, up to its line feed
    BODY,        // past the empty line that ends the header: every byte counts
  };

  void keep(const char* data, size_t length);
  // The gathered start of a line is complete up to `next` (the byte that ended it, still to be
  // handled): decides whether the line counts.
  void decide(char next);

  // OpenSSL's own SHA-256 states: the digest alone, without the provider machinery that the EVP
  // interface loads (about 2 MB of memory for one run).
  std::unique_ptr<SHA256state_st> context_;
  std::unique_ptr<SHA256state_st> whole_;
  bool failed_ = false;
  uint64_t keptBytes_ = 0;
  uint64_t totalBytes_ = 0;
  State state_ = State::LINE_START;
  // The line that is left out goes on in continuation lines (those that begin with a blank or a
  // tab).
  bool skippingField_ = false;
  // The start of the current header line while it may still be a field name (or the CR of an
  // empty line).
  char start_[LONGEST_NAME];
  size_t startLength_ = 0;
};

#endif  // MAILTRAWL_FINGERPRINT_H_
