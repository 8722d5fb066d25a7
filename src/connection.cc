#include "connection.h"

#include <cstring>

#include "tls_transport.h"

namespace {

// Large enough that a 50 MB message costs a few hundred receives, not half a million; on
// loopback a fetch of one that size is measurably faster than with 64 KiB.
const size_t READ_BUFFER_LENGTH = 256 * 1024;

// "60 seconds", "1 second", "0.25 seconds".
std::string durationText(int ms) {
  if (ms == 1000) return "1 second";
  std::string text = std::to_string(ms / 1000);
  int fraction = ms % 1000;
  if (fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + " seconds";
}

}  // namespace

Connection::Connection(const std::string& hostName, int portNumber, int timeoutMs)
    : hostName_(hostName),
      port_(portNumber & 0xffff),
      timeoutMs_(timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS),
      addresses_(resolveHost(hostName, portNumber & 0xffff, &resolveError_)),
      buffer_(READ_BUFFER_LENGTH) {}

Connection::Connection(std::unique_ptr<Transport> transport, int timeoutMs)
    : port_(0),
      timeoutMs_(timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS),
      addresses_(nullptr, freeaddrinfo),
      transport_(std::move(transport)),
      buffer_(READ_BUFFER_LENGTH) {}

bool Connection::connectServer(std::vector<Error>* errors) {
  transport_.reset();
  tcpSocket_.reset();
  begin_ = end_ = 0;
  int socketFailures = 0;
  tcpSocket_ = connectWithin(addresses_.get(), timeoutMs_, &socketFailures);
  for (int i = 0; i < socketFailures; ++i) errors->push_back(Error("tcpSocket not created"));
  if (!tcpSocket_.valid()) {
    errors->push_back(Error("connectServer() failed"));
    return false;
  }
  if (port_ == POP3S_PORT) {
    Error error;
    transport_ = createTlsTransport(tcpSocket_.get(), hostName_, timeoutMs_, &error);
    if (transport_ == nullptr) {
      errors->push_back(error);
      tcpSocket_.reset();
      return false;
    }
  } else {
    transport_ = Transport::CreatePlain(tcpSocket_.get());
  }
  return true;
}

bool Connection::sendStream(const std::string& text, Error* error) {
  if (text.empty()) return false;
  if (transport_ == nullptr || !transport_->sendAll(text.data(), text.size())) {
    *error = Error("sendStream() failed");
    return false;
  }
  return true;
}

bool Connection::fill(Error* error) {
  closed_ = false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (transport_ == nullptr) {
    *error = Error("recvStream() failed");
    return false;
  }
  long got = transport_->receive(buffer_.data() + end_, buffer_.size() - end_, timeoutMs_);
  if (got > 0) {
    end_ += static_cast<size_t>(got);
    return true;
  }
  if (got == Transport::TIMED_OUT) {
    *error = Error("no answer from the server within " + durationText(timeoutMs_));
  } else if (got == Transport::CLOSED) {
    closed_ = true;
  } else {
    *error = Error("recvStream() failed");
  }
  return false;
}

bool Connection::recvLine(std::string* line, size_t maxLength, Error* error) {
  size_t taken = 0;
  for (;;) {
    if (begin_ == end_) {
      if (fill(error)) continue;
      // A close between lines is the server's way of ending; inside a line it is a fault.
      if (taken > 0 && closed_) {
        *error = Error("the server closed the connection in the middle of a reply");
      }
      return false;
    }
    const char* start = buffer_.data() + begin_;
    size_t room = maxLength - taken;
    size_t available = end_ - begin_;
    size_t scan = available < room ? available : room;
    const void* lf = std::memchr(start, '\n', scan);
    size_t length = lf != nullptr ? static_cast<const char*>(lf) - start + 1 : scan;
    line->append(start, length);
    begin_ += length;
    taken += length;
    if (lf != nullptr) return true;
    if (taken >= maxLength) {
      *error = Error("reply longer than " + std::to_string(maxLength) + " bytes");
      return false;
    }
  }
}

int Connection::recvStream(char* buffer, int length, Error* error) {
  if (length <= 0) return 0;
  if (begin_ == end_ && !fill(error)) return 0;
  size_t available = end_ - begin_;
  size_t count = available < static_cast<size_t>(length) ? available : length;
  std::memcpy(buffer, buffer_.data() + begin_, count);
  begin_ += count;
  return static_cast<int>(count);
}

bool Connection::recvMessageText(const std::function<void(const char*, size_t)>& sink,
                                 size_t maxLength, Error* error) {
  // The text arrives dot-stuffed: a line that begins with "." has had one more "." put in
  // front, and the line holding a lone "." ends the message. Only line starts need a look;
  // everything between them is copied in runs found with memchr.
  bool lineStart = true;
  size_t total = 0;
  for (;;) {
    if (bufferedSize() == 0 && !fill(error)) return false;
    const char* data = bufferedData();
    size_t available = bufferedSize();
    if (lineStart && data[0] == '.') {
      // Up to three bytes decide: ".\n" and ".\r\n" end the message, ".." loses a dot.
      if (available < 2 || (data[1] == '\r' && available < 3)) {
        if (!fill(error)) return false;
        continue;
      }
      if (data[1] == '\n') {
        begin_ += 2;
        return true;
      }
      if (data[1] == '\r' && data[2] == '\n') {
        begin_ += 3;
        return true;
      }
      if (data[1] == '.') {
        ++begin_;
        ++data;
        --available;
      }
    }
    // Copy every whole line up to the next one that begins with a dot, or to the end of what
    // is buffered.
    size_t copied = 0;
    lineStart = false;
    while (copied < available) {
      const void* lf = std::memchr(data + copied, '\n', available - copied);
      if (lf == nullptr) {
        copied = available;
        lineStart = false;
        break;
      }
      copied = static_cast<const char*>(lf) - data + 1;
      lineStart = true;
      if (copied < available && data[copied] == '.') break;
    }
    if (total + copied > maxLength) {
      *error = Error("message longer than " + std::to_string(maxLength) + " bytes");
      return false;
    }
    sink(data, copied);
    total += copied;
    begin_ += copied;
  }
}
