#include "sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "tls.h"

namespace {

// Large enough that a 50 MB message costs a few hundred receives, not half a million; on
// loopback a fetch of one that size is measurably faster than with 64 KiB.
const size_t READ_BUFFER_LENGTH = 256 * 1024;

// Waits until fd is ready for `events` or timeoutMs passes, retrying EINTR with the time that
// is left. Returns the poll result: > 0 ready, 0 timed out, < 0 failed.
int pollFor(int fd, short events, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int waitMs = timeoutMs;
  for (;;) {
    pollfd entry = {fd, events, 0};
    int result = poll(&entry, 1, waitMs);
    if (result >= 0 || errno != EINTR) return result;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
}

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

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  bool sendAll(const char* data, size_t length) override {
    while (length > 0) {
      // MSG_NOSIGNAL: a server that went away must not end the run by SIGPIPE.
      ssize_t sent = send(fd_, data, length, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }

  long receive(char* buffer, size_t length, int timeoutMs) override {
    int ready = pollFor(fd_, POLLIN, timeoutMs);
    if (ready == 0) return TIMED_OUT;
    if (ready < 0) return FAILED;
    for (;;) {
      ssize_t got = recv(fd_, buffer, length, 0);
      if (got >= 0) return got;
      if (errno != EINTR) return FAILED;
    }
  }

 private:
  int fd_;
};

// Connects fd to address within timeoutMs. The socket is non-blocking for the connect only, so
// that an address that never answers costs at most the bound.
bool connectWithin(int fd, const addrinfo& address, int timeoutMs) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (pollFor(fd, POLLOUT, timeoutMs) <= 0) return false;
    int err = 0;
    socklen_t errLength = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLength) != 0 || err != 0) return false;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval sendTimeout;
  sendTimeout.tv_sec = timeoutMs / 1000;
  sendTimeout.tv_usec = (timeoutMs % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) == 0;
}

}  // namespace

std::unique_ptr<Transport> Transport::CreatePlain(int fd) {
  return std::make_unique<PlainTransport>(fd);
}

Sockets::Sockets(const std::string& hostName, int portNumber, int timeoutMs)
    : hostName_(hostName),
      port_(portNumber & 0xffff),
      timeoutMs_(timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS),
      addresses_(nullptr, freeaddrinfo),
      buffer_(READ_BUFFER_LENGTH) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port_);
  addrinfo* found = nullptr;
  // A name with a zero byte in it would be resolved as its first part only.
  bool usable = !hostName.empty() && hostName.find('\0') == std::string::npos;
  if (usable && getaddrinfo(hostName.c_str(), service.c_str(), &hints, &found) == 0 &&
      found != nullptr) {
    addresses_.reset(found);
  } else {
    std::cout << "Error: cannot resolve host name " << hostName << ".\n";
  }
}

Sockets::~Sockets() = default;

int Sockets::connectServer() {
  transport_.reset();
  tcpSocket_.reset();
  begin_ = end_ = 0;
  for (const addrinfo* address = addresses_.get(); address != nullptr; address = address->ai_next) {
    platform::UniqueFd fd(socket(address->ai_family,
                                 address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                 address->ai_protocol));
    if (!fd.valid()) {
      std::cout << "Error: tcpSocket not created.\n";
      continue;
    }
    if (!connectWithin(fd.get(), *address, timeoutMs_)) continue;
    tcpSocket_ = std::move(fd);
    break;
  }
  if (!tcpSocket_.valid()) {
    std::cout << "Error: connectServer() failed.\n";
    return 0;
  }
  if (port_ == POP3S_PORT) {
    transport_ = createTlsTransport(tcpSocket_.get(), hostName_, timeoutMs_);
    if (transport_ == nullptr) {
      // The TLS code has said what failed.
      tcpSocket_.reset();
      return 0;
    }
  } else {
    transport_ = Transport::CreatePlain(tcpSocket_.get());
  }
  return 1;
}

int Sockets::sendStream(const std::string& text) {
  if (text.empty()) return 0;
  if (transport_ == nullptr || !transport_->sendAll(text.data(), text.size())) {
    std::cout << "Error: sendStream() failed.\n";
    return 0;
  }
  return text.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(text.size());
}

bool Sockets::fill() {
  closed_ = false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (transport_ == nullptr) {
    std::cout << "Error: recvStream() failed.\n";
    return false;
  }
  long got = transport_->receive(buffer_.data() + end_, buffer_.size() - end_, timeoutMs_);
  if (got > 0) {
    end_ += static_cast<size_t>(got);
    return true;
  }
  if (got == Transport::TIMED_OUT) {
    std::cout << "Error: no answer from the server within " << durationText(timeoutMs_) << ".\n";
  } else if (got == Transport::CLOSED) {
    closed_ = true;
  } else {
    std::cout << "Error: recvStream() failed.\n";
  }
  return false;
}

bool Sockets::recvLine(std::string* line, size_t maxLength) {
  size_t taken = 0;
  for (;;) {
    if (begin_ == end_) {
      if (fill()) continue;
      // A close between lines is the server's way of ending; inside a line it is a fault.
      if (taken > 0 && closed_) {
        std::cout << "Error: the server closed the connection in the middle of a reply.\n";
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
      std::cout << "Error: reply longer than " << maxLength << " bytes.\n";
      return false;
    }
  }
}

int Sockets::recvStream(char* buffer, int length) {
  if (length <= 0) return 0;
  if (begin_ == end_ && !fill()) return 0;
  size_t available = end_ - begin_;
  size_t count = available < static_cast<size_t>(length) ? available : length;
  std::memcpy(buffer, buffer_.data() + begin_, count);
  begin_ += count;
  return static_cast<int>(count);
}
