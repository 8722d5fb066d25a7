// The connection to the POP3 server: name resolution, connect, whole sends, bounded reads and
// line reading through a buffer that keeps whatever follows a line for the next read.
#ifndef MAILTRAWL_SOCKETS_H_
#define MAILTRAWL_SOCKETS_H_

#include <netdb.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

// How long connecting and every read may wait before the run gives up on the server.
const int DEFAULT_TIMEOUT_MS = 60000;
// The port on which the connection speaks TLS from the first byte (POP3S).
const int POP3S_PORT = 995;

// The byte stream a connection carries: plain TCP, or TLS over it. Sockets owns the
// descriptor; a Transport only uses it.
class Transport {
 public:
  // Results of receive() other than a count of bytes.
  enum : long { CLOSED = 0, FAILED = -1, TIMED_OUT = -2 };

  virtual ~Transport() = default;
  // Sends all `length` bytes, completing short sends. Returns false on failure.
  virtual bool sendAll(const char* data, size_t length) = 0;
  // Receives at most `length` (> 0) bytes, waiting at most timeoutMs for the first of them.
  // Returns the count received, CLOSED when the peer ended the stream, FAILED or TIMED_OUT.
  virtual long receive(char* buffer, size_t length, int timeoutMs) = 0;

  // TCP as it is.
  static std::unique_ptr<Transport> CreatePlain(int fd);
};

class Sockets {
 public:
  // Resolves hostName (IPv4 and IPv6). A name that cannot be resolved gets its own "Error: "
  // line here, and connectServer() then fails without trying anything. Only the low 16 bits of
  // portNumber are used.
  Sockets(const std::string& hostName, int portNumber, int timeoutMs = DEFAULT_TIMEOUT_MS);
  ~Sockets();
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // Tries each resolved address in order, each within the time bound, and on port 995 runs the
  // TLS handshake. Returns 1 when connected; 0 otherwise, after "Error: connectServer() failed.\n"
  // (or the TLS failure's own line). The connected descriptor is blocking, with a send timeout of
  // the same bound, so that no send can hang either.
  int connectServer();

  // Sends all of text. Returns the number of bytes sent; 0 for an empty text, and 0 after
  // "Error: sendStream() failed.\n" when the send fails.
  int sendStream(const std::string& text);

  // Appends the next line of the connection, up to and including its LF, to *line. Returns true
  // iff a whole line was appended. On false, *line may hold the start of an unfinished line and
  // an "Error: " line has been written, except when the peer closed the connection between lines.
  // A line longer than maxLength bytes fails with "Error: " line after at most maxLength bytes.
  bool recvLine(std::string* line, size_t maxLength);

  // One bounded receive: buffered bytes first, else at most `length` bytes from the connection.
  // Returns the count; 0 when closed, failed or timed out (the last two with an "Error: " line).
  int recvStream(char* buffer, int length);

  int getTimeoutMs() const { return timeoutMs_; }

 protected:
  // The bytes received but not read yet, for readers that scan them in place.
  const char* bufferedData() const { return buffer_.data() + begin_; }
  size_t bufferedSize() const { return end_ - begin_; }
  // Marks the first n (<= bufferedSize()) buffered bytes as read.
  void consumeBuffered(size_t n) { begin_ += n; }
  // Receives more bytes behind those still buffered, waiting at most the time bound. Returns
  // false when nothing came: silently when the peer closed the connection, otherwise after an
  // "Error: " line (receive failure, time bound passed, or no connection).
  bool fill();

 private:
  std::string hostName_;
  int port_;
  int timeoutMs_;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses_;
  platform::UniqueFd tcpSocket_;
  // Declared after the descriptor so that it is destroyed first.
  std::unique_ptr<Transport> transport_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // Whether the last fill() found the connection closed by the peer.
  bool closed_ = false;
};

#endif  // MAILTRAWL_SOCKETS_H_
