#include "transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace {

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  long write(const char* data, size_t length) override {
    for (;;) {
      ssize_t sent = send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      return failedUnlessAgain();
    }
  }

  long read(char* buffer, size_t length) override {
    for (;;) {
      ssize_t got = recv(fd_, buffer, length, MSG_DONTWAIT);
      if (got > 0) acknowledgeAtOnce(fd_);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      return failedUnlessAgain();
    }
  }

  int fd() const override { return fd_; }
  std::string failureReason() const override { return failure_; }

 private:
  // What a call that set errno comes to.
  long failedUnlessAgain() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WOULD_BLOCK;
    failure_ = platform::errorText(errno);
    return FAILED;
  }

  int fd_;
  std::string failure_;
};

// Connects fd (non-blocking) to address within timeoutMs, so that an address that never
// answers costs at most the bound. On failure *err says why.
bool connectOne(int fd, const addrinfo& address, int timeoutMs, int* err) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      *err = errno;
      return false;
    }
    int ready = waitUntil(fd, POLLOUT, platform::nowMs() + timeoutMs);
    if (ready != 1) {
      *err = ready == WAIT_TIMED_OUT ? ETIMEDOUT : ready == WAIT_INTERRUPTED ? EINTR : errno;
      return false;
    }
    socklen_t errLength = sizeof *err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &errLength) != 0) *err = errno;
    if (*err != 0) return false;
  }
  // Commands are gathered before they are written, so a write is never a stray small segment;
  // without this, Nagle would hold a command back until the server acknowledged the last one.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  acknowledgeAtOnce(fd);
  return true;
}

}  // namespace

short Transport::readEvents() const { return POLLIN; }

short Transport::writeEvents() const { return POLLOUT; }

std::unique_ptr<Transport> Transport::CreatePlain(int fd) {
  return std::make_unique<PlainTransport>(fd);
}

void acknowledgeAtOnce(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Error stopError() {
  return Error(Error::Kind::kInterrupted,
               "the run was interrupted by " + platform::signalName(platform::stopSignal()));
}

int waitUntil(int fd, short events, long long deadlineMs) {
  pollfd entries[2] = {{fd, events, 0}, {platform::stopFd(), POLLIN, 0}};
  for (;;) {
    if (platform::stopSignal() != 0) return WAIT_INTERRUPTED;
    long long left = deadlineMs - platform::nowMs();
    if (left < 0) left = 0;
    int ready = poll(entries, 2, left > 1000000000 ? 1000000000 : static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return WAIT_FAILED;
    if (entries[1].revents != 0 || platform::stopSignal() != 0) return WAIT_INTERRUPTED;
    if (ready > 0) return 1;
    // A quiet poll() goes round again unless the deadline has passed: the wait may be capped.
    if (ready == 0 && left == 0) return WAIT_TIMED_OUT;
  }
}

namespace {

// One name lookup in the resolver's own thread. It stays alive until the lookup has ended,
// since that thread writes into it.
struct Lookup {
  std::string name;
  std::string service;
  addrinfo hints;
  gaicb request;
};

// How often a lookup in progress looks at the stop signal: gai_suspend() is not woken by it when
// the signal went to another thread.
const long LOOKUP_SLICE_MS = 100;

}  // namespace

Error resolveHost(const std::string& hostName, int port, int timeoutMs, AddressList* addresses) {
  addresses->reset();
  const std::string what = "cannot resolve host name " + hostName;
  if (hostName.empty()) return Error(Error::Kind::kHostNotFound, what, "the name is empty");
  // A name with a zero byte in it would be resolved as its first part only.
  if (hostName.find('\0') != std::string::npos) {
    return Error(Error::Kind::kHostNotFound, what, "the name holds a zero byte");
  }
  auto lookup = std::make_unique<Lookup>();
  lookup->name = hostName;
  lookup->service = std::to_string(port);
  std::memset(&lookup->hints, 0, sizeof lookup->hints);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  // An address needs no lookup, and so no thread.
  addrinfo* found = nullptr;
  if (getaddrinfo(hostName.c_str(), lookup->service.c_str(), &lookup->hints, &found) == 0 &&
      found != nullptr) {
    addresses->reset(found);
    return Error();
  }
  lookup->hints.ai_flags = AI_NUMERICSERV;
  std::memset(&lookup->request, 0, sizeof lookup->request);
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[1] = {&lookup->request};
  // getaddrinfo() itself has no bound: a resolver that never answers would hold the run.
  int started = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
  if (started != 0) return Error(Error::Kind::kConnection, what, gai_strerror(started));
  long long deadline = platform::nowMs() + timeoutMs;
  int status;
  while ((status = gai_error(&lookup->request)) == EAI_INPROGRESS) {
    long long left = deadline - platform::nowMs();
    if (left <= 0 || platform::stopSignal() != 0) break;
    long slice = left < LOOKUP_SLICE_MS ? static_cast<long>(left) : LOOKUP_SLICE_MS;
    timespec wait = {slice / 1000, (slice % 1000) * 1000000};
    gai_suspend(requests, 1, &wait);
  }
  if (status == EAI_INPROGRESS) {
    int cancelled = gai_cancel(&lookup->request);
    if (cancelled == EAI_ALLDONE) status = gai_error(&lookup->request);
    if (cancelled == EAI_CANCELED) status = EAI_CANCELED;
  }
  if (status == EAI_INPROGRESS || status == EAI_CANCELED) {
    // A lookup that could not be stopped goes on in the resolver's thread and writes its result
    // into *lookup later: it must stay, for the little time the process has left.
    if (status == EAI_INPROGRESS) static_cast<void>(lookup.release());
    if (platform::stopSignal() != 0) return stopError();
    return Error(Error::Kind::kConnection, what,
                 "no answer from the resolver within " + durationText(timeoutMs));
  }
  if (status == 0 && lookup->request.ar_result != nullptr) {
    addresses->reset(lookup->request.ar_result);
    return Error();
  }
  if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
  // No name server knows the name: it will not appear by itself, unlike a resolver that is down
  // or a network that is not up yet.
  if (status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY) {
    return Error(Error::Kind::kHostNotFound, what,
                 std::string(gai_strerror(status)) + "; check the host name in the settings file");
  }
  return Error(Error::Kind::kConnection, what,
               status != 0 ? gai_strerror(status) : "the resolver gave no address");
}

Error connectWithin(const addrinfo* addresses, int timeoutMs, const std::string& server,
                    UniqueFd* fd) {
  fd->reset();
  Error failure(Error::Kind::kConnection, "connecting to " + server, "it has no address");
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    UniqueFd made(socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address->ai_protocol));
    if (!made.valid()) {
      failure = Error::fromErrno(Error::Kind::kConnection, "tcpSocket not created", errno);
      continue;
    }
    int err = 0;
    if (connectOne(made.get(), *address, timeoutMs, &err)) {
      *fd = std::move(made);
      return Error();
    }
    if (err == EINTR && platform::stopSignal() != 0) return stopError();
    failure = Error::fromErrno(Error::Kind::kConnection, "connecting to " + server, err);
  }
  return failure;
}
