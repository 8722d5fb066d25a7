// The message-text reader (Connection::recvMessageText) on a stream delivered in parts of any
// size, checked against a plain line-by-line decoder: lines end in CR LF only (a bare LF is
// part of its line), the line ".\r\n" ends the text, a line that begins with ".." loses one
// dot, everything else is kept byte for byte, and what follows the terminator is left for the
// next reader.
#include <cstdint>
#include <memory>
#include <string>

#include "connection.h"
#include "fuzz_input.h"
#include "platform.h"

namespace {

struct Decoded {
  std::string text;
  bool terminated = false;
  // Where the bytes after the terminator line begin.
  size_t next = 0;
};

Decoded decode(const std::string& bytes) {
  Decoded result;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t crlf = bytes.find("\r\n", pos);
    size_t end = crlf == std::string::npos ? bytes.size() : crlf + 2;
    std::string line = bytes.substr(pos, end - pos);
    pos = end;
    if (line == ".\r\n") {
      result.terminated = true;
      break;
    }
    if (line.compare(0, 2, "..") == 0) line.erase(0, 1);
    result.text += line;
  }
  result.next = pos;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStream input = FuzzStream::parse(data, size);
  size_t maxLength = input.control[0] < 0x80 ? input.control[0] * 16u : SIZE_MAX;
  Connection connection(std::make_unique<ScriptedTransport>(input), 1000);

  std::string received;
  auto sink = [&received](const char* text, size_t length) { received.append(text, length); };
  Error error = connection.recvMessageText(sink, maxLength);
  bool ok = !error.failed();

  Decoded expected = decode(input.bytes);
  FUZZ_CHECK(ok == (expected.terminated && expected.text.size() <= maxLength));
  FUZZ_CHECK(expected.text.compare(0, received.size(), received) == 0);
  FUZZ_CHECK(received.size() <= maxLength);
  if (!ok) {
    // A text ends early when the server closed the stream before the terminator, when it grew
    // too long, or when the stream failed or timed out.
    if (connection.lastEnd() == Connection::End::CLOSED) {
      FUZZ_CHECK(!expected.terminated && input.end == Transport::CLOSED);
    }
    return 0;
  }
  FUZZ_CHECK(received == expected.text);

  // The rest of the stream is still there, in order.
  std::string rest;
  while (!connection.recvLine(&rest, SIZE_MAX, platform::nowMs() + 1000).failed()) {
  }
  FUZZ_CHECK(rest == input.bytes.substr(expected.next));
  return 0;
}
