#include "fingerprint.h"

// The low-level digest calls are deprecated in OpenSSL 3 in favour of EVP, but they remain and
// compute the same digest at a fraction of the memory.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace {

// The fields an mbox server adds or rewrites once it has served a message: the read state
// (Status, X-Status), the flags (X-Keywords) and the IMAP bookkeeping (X-UID, X-IMAP,
// X-IMAPbase) that servers sharing the mbox with IMAP keep in it.
const char* const LEFT_OUT[] = {"Status", "X-Status", "X-Keywords", "X-UID", "X-IMAP",
                                "X-IMAPbase"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isLeftOut(const char* name, size_t length) {
  for (const char* field : LEFT_OUT) {
    if (std::strlen(field) != length) continue;
    size_t i = 0;
    while (i < length && lower(name[i]) == lower(field[i])) ++i;
    if (i == length) return true;
  }
  return false;
}

// A byte that may stand in a field name: printable ASCII but the colon.
bool isNameByte(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && c != ':';
}


}  // namespace

std::string Digest::hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

bool Digest::fromHex(const char* text, size_t length, Digest* digest) {
  if (length != 64) return false;
  const unsigned char* digits = reinterpret_cast<const unsigned char*>(text);
  unsigned bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned high = LOWER_HEX_VALUE[digits[2 * i]];
    unsigned low = LOWER_HEX_VALUE[digits[2 * i + 1]];
    bad |= high | low;
    digest->bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  // A digit's value has no bit 4; 16 has.
  return (bad & 16) == 0;
}

Fingerprint::Fingerprint(bool alsoWholeText) : context_(std::make_unique<SHA256_CTX>()) {
  failed_ = SHA256_Init(context_.get()) != 1;
  if (alsoWholeText) {
    whole_ = std::make_unique<SHA256_CTX>();
    failed_ = failed_ || SHA256_Init(whole_.get()) != 1;
  }
}

Fingerprint::~Fingerprint() = default;

void Fingerprint::keep(const char* data, size_t length) {
  if (length == 0) return;
  keptBytes_ += length;
  if (!failed_) failed_ = SHA256_Update(context_.get(), data, length) != 1;
}

void Fingerprint::update(const char* data, size_t length) {
  totalBytes_ += length;
  if (whole_ != nullptr && length > 0 && !failed_) {
    failed_ = SHA256_Update(whole_.get(), data, length) != 1;
  }
  const char* end = data + length;
  while (data < end) {
    size_t left = static_cast<size_t>(end - data);
    switch (state_) {
      case State::BODY:
        keep(data, left);
        return;
      case State::KEEP_LINE:
      case State::SKIP_LINE: {
        const char* lineEnd = static_cast<const char*>(std::memchr(data, '\n', left));
        const char* next = lineEnd == nullptr ? end : lineEnd + 1;
        if (state_ == State::KEEP_LINE) keep(data, static_cast<size_t>(next - data));
        if (lineEnd != nullptr) state_ = State::LINE_START;
        data = next;
        break;
      }
      case State::LINE_START: {
        char c = *data;
        if (startLength_ == 1 && start_[0] == '\r') {
          // A line that begins with CR: the empty line that ends the header when LF follows.
          keep(start_, 1);
          startLength_ = 0;
          skippingField_ = false;
          if (c == '\n') {
            keep(data, 1);
            ++data;
            state_ = State::BODY;
          } else {
            state_ = State::KEEP_LINE;
          }
          break;
        }
        if (startLength_ == 0) {
          if (c == ' ' || c == '\t') {
            // A continuation line goes with the field before it.
            state_ = skippingField_ ? State::SKIP_LINE : State::KEEP_LINE;
            break;
          }
          if (c == '\n') {
            keep(data, 1);
            ++data;
            state_ = State::BODY;
            break;
          }
          if (c == '\r') {
            start_[startLength_++] = c;
            ++data;
            break;
          }
        }
        if (isNameByte(c) && startLength_ < LONGEST_NAME) {
          start_[startLength_++] = c;
          ++data;
          break;
        }
        // The name, if this is a field, ends here.
        if (c == ':' && isLeftOut(start_, startLength_)) {
          skippingField_ = true;
          state_ = State::SKIP_LINE;
        } else {
          keep(start_, startLength_);
          skippingField_ = false;
          state_ = State::KEEP_LINE;
        }
        startLength_ = 0;
        break;
      }
    }
  }
}

bool Fingerprint::finish(TextDigests* digests) {
  // A text that ends inside the start of a line: those bytes count.
  keep(start_, startLength_);
  startLength_ = 0;
  digests->fingerprintSize = keptBytes_;
  digests->wholeSize = totalBytes_;
  digests->hasWholeText = whole_ != nullptr;
  if (failed_ || SHA256_Final(digests->fingerprint.bytes.data(), context_.get()) != 1 ||
      (whole_ != nullptr && SHA256_Final(digests->wholeText.bytes.data(), whole_.get()) != 1)) {
    failed_ = true;
    return false;
  }
  // Ended: a second call fails rather than give a wrong digest.
  failed_ = true;
  return true;
}
