// The byte stream under a POP3 session, and getting one: resolving the server's name and
// connecting to it within a time bound. Plain TCP lives here; TLS over it in tls_transport.
#ifndef MAILTRAWL_TRANSPORT_H_
#define MAILTRAWL_TRANSPORT_H_

#include <netdb.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "unique_fd.h"

// The byte stream a connection carries: plain TCP, or TLS over it, on a non-blocking socket.
// read() and write() never wait, so that one connection can write commands while it reads
// replies; the caller waits in poll() for the events they name. The connection owns the
// descriptor; a Transport only uses it. Writes never raise SIGPIPE: a peer that went away fails
// them with EPIPE.
class Transport {
 public:
  // Results other than a count of bytes.
  enum : long { CLOSED = 0, FAILED = -1, TIMED_OUT = -2, WOULD_BLOCK = -3, INTERRUPTED = -4 };

  virtual ~Transport() = default;
  // Takes as many of the `length` (> 0) bytes as the connection accepts now: the count taken,
  // WOULD_BLOCK (nothing taken) or FAILED. After WOULD_BLOCK the next write must offer at least
  // the first committed() bytes again, unchanged.
  virtual long write(const char* data, size_t length) = 0;
  // At most `length` (> 0) bytes of what has arrived: the count, CLOSED when the peer ended the
  // stream, WOULD_BLOCK when nothing is there yet, or FAILED. A transport that plays back a
  // script may also answer TIMED_OUT: nothing more will come, however long one waited.
  virtual long read(char* buffer, size_t length) = 0;
  // The poll() events that let the last read() or write() that gave WOULD_BLOCK go on (TLS may
  // need to write to read, and to read to write).
  virtual short readEvents() const;
  virtual short writeEvents() const;
  // How many bytes at the front of the unsent output the last write that gave WOULD_BLOCK has
  // taken on, so that they must still go out as they were.
  virtual size_t committed() const { return 0; }
  // The descriptor to wait on.
  virtual int fd() const = 0;
  // Why the last read() or write() that failed did ("Connection reset by peer"); "" when
  // nothing failed or the reason is unknown.
  virtual std::string failureReason() const { return ""; }

  // TCP as it is.
  static std::unique_ptr<Transport> CreatePlain(int fd);
};

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// Looks up the addresses of hostName (IPv4 and IPv6) for TCP port `port` into *addresses, within
// timeoutMs. Fails ("cannot resolve host name <name>: <why>") when the name cannot be resolved in
// that time (Kind::kHostNotFound when no name server knows it, Kind::kConnection when the
// resolver did not answer), or when a stop was asked for meanwhile (Kind::kInterrupted).
Error resolveHost(const std::string& hostName, int port, int timeoutMs, AddressList* addresses);

// Connects to the first of `addresses` that answers, each within timeoutMs, into *fd. The
// connected descriptor is non-blocking, sends small commands without delay and acknowledges what
// it receives at once. When none answered, the failure of the last address says why:
// "connecting to <server>: <errno text>" (ETIMEDOUT when it did not answer within the bound), or
// "tcpSocket not created: <errno text>" when no socket could be made for it; a stop signal during
// a wait fails with Kind::kInterrupted.
Error connectWithin(const addrinfo* addresses, int timeoutMs, const std::string& server,
                    UniqueFd* fd);

// Asks the kernel to acknowledge received data at once rather than after its delayed-ACK wait.
// Linux turns this off again by itself, so it is asked for after every receive: a server whose
// status line and text leave in two writes otherwise holds the text (Nagle) until our ACK.
void acknowledgeAtOnce(int fd);

// What waitUntil() returns besides 1 (ready).
enum : int { WAIT_TIMED_OUT = 0, WAIT_FAILED = -1, WAIT_INTERRUPTED = -2 };
// Waits until fd is ready for `events` (POLLIN, POLLOUT) or until deadlineMs on the monotonic
// clock (platform::nowMs()), retrying EINTR. Returns 1 when ready (errors and hang-ups included:
// the next call on fd reports them), WAIT_TIMED_OUT, WAIT_FAILED when the wait itself failed, or
// WAIT_INTERRUPTED as soon as a stop signal came (platform::stopSignal()).
int waitUntil(int fd, short events, long long deadlineMs);
// The failure of a wait that a stop signal ended: "the run was interrupted by SIGTERM".
Error stopError();

#endif  // MAILTRAWL_TRANSPORT_H_
