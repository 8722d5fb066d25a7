#include "transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace {

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  bool sendAll(const char* data, size_t length) override {
    return platform::writeAll(fd_, data, length, true);
  }

  long receive(char* buffer, size_t length, int timeoutMs) override {
    int ready = waitUntil(fd_, POLLIN, nowMs() + timeoutMs);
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
bool connectOne(int fd, const addrinfo& address, int timeoutMs) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (waitUntil(fd, POLLOUT, nowMs() + timeoutMs) != 1) return false;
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

long long nowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int waitUntil(int fd, short events, long long deadlineMs) {
  pollfd entry = {fd, events, 0};
  for (;;) {
    long long left = deadlineMs - nowMs();
    if (left < 0) left = 0;
    int ready = poll(&entry, 1, left > 1000000000 ? 1000000000 : static_cast<int>(left));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
    // A quiet poll() goes round again unless the deadline has passed: the wait may be capped.
    if (ready == 0 && left == 0) return 0;
  }
}

AddressList resolveHost(const std::string& hostName, int port, Error* error) {
  AddressList addresses(nullptr, freeaddrinfo);
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  // A name with a zero byte in it would be resolved as its first part only.
  bool usable = !hostName.empty() && hostName.find('\0') == std::string::npos;
  if (usable && getaddrinfo(hostName.c_str(), service.c_str(), &hints, &found) == 0 &&
      found != nullptr) {
    addresses.reset(found);
  } else {
    *error = Error("cannot resolve host name " + hostName);
  }
  return addresses;
}

UniqueFd connectWithin(const addrinfo* addresses, int timeoutMs, int* socketFailures) {
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    UniqueFd fd(socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       address->ai_protocol));
    if (!fd.valid()) {
      ++*socketFailures;
      continue;
    }
    if (connectOne(fd.get(), *address, timeoutMs)) return fd;
  }
  return UniqueFd();
}
