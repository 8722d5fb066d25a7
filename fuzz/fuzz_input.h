// What the fuzz targets share: reading a fuzzer's input as a byte stream cut into deliveries
// (the way a network might hand it over), a Transport that plays it back, and a check that
// stops the fuzzer with a message.
#ifndef MAILTRAWL_FUZZ_INPUT_H_
#define MAILTRAWL_FUZZ_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport.h"

#define FUZZ_CHECK(condition)                                                    \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

// The input, read as:
//   byte 0: bits 0-1 how the stream ends after its last byte (0, 1: closed; 2: the receive
//           fails; 3: it times out), bits 2-4 how many part-size bytes follow the controls;
//   bytes 1-2: two control bytes, each target's own;
//   then the part sizes, each one byte: below 0xC0 a part of that many bytes plus one,
//           otherwise (b - 0xBF) * 4096 bytes; used in turn, over and over;
//   the rest: the stream.
struct FuzzStream {
  std::string bytes;
  std::vector<size_t> parts;
  long end = Transport::CLOSED;
  uint8_t control[2] = {0, 0};

  static FuzzStream parse(const uint8_t* data, size_t size) {
    FuzzStream input;
    if (size == 0) return input;
    static const long ends[4] = {Transport::CLOSED, Transport::CLOSED, Transport::FAILED,
                                 Transport::TIMED_OUT};
    input.end = ends[data[0] & 3];
    size_t partCount = (data[0] >> 2) & 7;
    size_t at = 1;
    for (int i = 0; i < 2 && at < size; ++i) input.control[i] = data[at++];
    for (size_t i = 0; i < partCount && at < size; ++i, ++at) {
      input.parts.push_back(data[at] < 0xC0 ? data[at] + 1u : (data[at] - 0xBFu) * 4096);
    }
    input.bytes.assign(reinterpret_cast<const char*>(data) + at, size - at);
    return input;
  }
};

// Hands out the stream part by part (at most what the reader asks for), then its end, at once:
// a time-out is told as TIMED_OUT without waiting for it. Takes whatever is written.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(const FuzzStream& input) : input_(input) {}

  long write(const char*, size_t length) override { return static_cast<long>(length); }
  int fd() const override { return -1; }

  long read(char* buffer, size_t length) override {
    if (at_ == input_.bytes.size()) return input_.end;
    size_t count = std::min(length, input_.bytes.size() - at_);
    if (!input_.parts.empty()) count = std::min(count, input_.parts[next_++ % input_.parts.size()]);
    std::memcpy(buffer, input_.bytes.data() + at_, count);
    at_ += count;
    return static_cast<long>(count);
  }

  std::string failureReason() const override {
    return input_.end == FAILED ? "the scripted stream failed" : "";
  }

 private:
  const FuzzStream& input_;
  size_t at_ = 0;
  size_t next_ = 0;
};

#endif  // MAILTRAWL_FUZZ_INPUT_H_
