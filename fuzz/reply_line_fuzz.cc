// The reply-line reader (Connection::recvLine) on a stream delivered in parts of any size,
// checked against a plain splitter: each line runs up to and including its LF, a line of more
// than maxLength bytes fails after maxLength of them, and an end inside a line is a fault while
// a close between lines is not.
#include <memory>
#include <string>

#include "connection.h"
#include "fuzz_input.h"
#include "platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStream input = FuzzStream::parse(data, size);
  // From one byte up to a little past the session's 4096.
  size_t maxLength = 1 + (input.control[0] | (input.control[1] & 0x0F) << 8);
  Connection connection(std::make_unique<ScriptedTransport>(input), 1000);

  const std::string& bytes = input.bytes;
  size_t pos = 0;
  for (;;) {
    std::string line = "kept";
    Error error = connection.recvLine(&line, maxLength, platform::nowMs() + 1000);
    bool ok = !error.failed();
    // A close between lines is the stream's end, not a fault of the reader.
    bool fault = error.failed() && connection.lastEnd() != Connection::End::CLOSED;
    FUZZ_CHECK(line.compare(0, 4, "kept") == 0);
    line.erase(0, 4);

    size_t rest = bytes.size() - pos;
    size_t lf = bytes.find('\n', pos);
    if (lf != std::string::npos && lf - pos < maxLength) {
      FUZZ_CHECK(ok);
      FUZZ_CHECK(line == bytes.substr(pos, lf + 1 - pos));
      pos = lf + 1;
      continue;
    }
    FUZZ_CHECK(!ok);
    if (rest >= maxLength) {
      // Too long: exactly maxLength bytes taken, and said so.
      FUZZ_CHECK(fault);
      FUZZ_CHECK(line == bytes.substr(pos, maxLength));
    } else {
      // The stream ended inside the line, or between lines.
      FUZZ_CHECK(line == bytes.substr(pos));
      FUZZ_CHECK(fault == (input.end != Transport::CLOSED || rest > 0));
    }
    return 0;
  }
}
