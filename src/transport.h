// The byte stream under a POP3 session, and getting one: resolving the server's name and
// connecting to it within a time bound. Plain TCP lives here; TLS over it in tls_transport.
#ifndef MAILTRAWL_TRANSPORT_H_
#define MAILTRAWL_TRANSPORT_H_

#include <netdb.h>

#include <cstddef>
#include <memory>
#include <string>

#include "error.h"
#include "unique_fd.h"

// The byte stream a connection carries: plain TCP, or TLS over it. The connection owns the
// descriptor; a Transport only uses it.
class Transport {
 public:
  // Results of receive() other than a count of bytes.
  enum : long { CLOSED = 0, FAILED = -1, TIMED_OUT = -2 };

  virtual ~Transport() = default;
  // Sends all `length` bytes, completing short sends. Returns false on failure. Plain TCP sends
  // with MSG_NOSIGNAL; OpenSSL's socket writes cannot, so the program ignores SIGPIPE
  // (platform::ignoreBrokenPipe) and a peer that went away fails the write with EPIPE instead.
  virtual bool sendAll(const char* data, size_t length) = 0;
  // Receives at most `length` (> 0) bytes, waiting at most timeoutMs for the first of them.
  // Returns the count received, CLOSED when the peer ended the stream, FAILED or TIMED_OUT.
  virtual long receive(char* buffer, size_t length, int timeoutMs) = 0;

  // TCP as it is.
  static std::unique_ptr<Transport> CreatePlain(int fd);
};

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The addresses of hostName (IPv4 and IPv6) for TCP port `port`. An empty list, with *error
// set, when the name cannot be resolved.
AddressList resolveHost(const std::string& hostName, int port, Error* error);

// Connects to the first of `addresses` that answers, each within timeoutMs. The connected
// descriptor is blocking, with a send timeout of the same bound, so that no send can hang
// either. Returns an invalid descriptor when none answered; *socketFailures counts the
// addresses for which no socket could be made at all.
UniqueFd connectWithin(const addrinfo* addresses, int timeoutMs, int* socketFailures);

// Waits until fd is ready for `events` (POLLIN, POLLOUT) or until deadlineMs on the monotonic
// clock (nowMs()), retrying EINTR. Returns 1 when ready (errors and hang-ups included: the next
// call on fd reports them), 0 when the time ran out, -1 when the wait itself failed.
int waitUntil(int fd, short events, long long deadlineMs);
// Milliseconds on the monotonic clock.
long long nowMs();

#endif  // MAILTRAWL_TRANSPORT_H_
