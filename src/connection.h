// One connection to the POP3 server: the transport under it (plain TCP or TLS), and the receive
// buffer with the two readers a session needs, reply lines and message texts. Knows nothing of
// POP3 commands.
#ifndef MAILTRAWL_CONNECTION_H_
#define MAILTRAWL_CONNECTION_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "transport.h"
#include "unique_fd.h"

// How long connecting and every read may wait before the run gives up on the server.
const int DEFAULT_TIMEOUT_MS = 60000;
// The port on which the connection speaks TLS from the first byte (POP3S).
const int POP3S_PORT = 995;

class Connection {
 public:
  // Resolves hostName (IPv4 and IPv6). When the name cannot be resolved, resolveError() says so
  // and connectServer() fails without trying anything. Only the low 16 bits of portNumber are
  // used.
  Connection(const std::string& hostName, int portNumber, int timeoutMs = DEFAULT_TIMEOUT_MS);
  // A connection over a transport that is already open (tests and fuzzing feed it bytes).
  Connection(std::unique_ptr<Transport> transport, int timeoutMs = DEFAULT_TIMEOUT_MS);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The failure of the name lookup at construction, if it failed.
  const Error& resolveError() const { return resolveError_; }

  // Tries each resolved address in order, each within the time bound, and on port 995 runs the
  // TLS handshake. True when connected; otherwise false with the lines that say why appended to
  // *errors ("tcpSocket not created" for each address without a socket, then
  // "connectServer() failed", or the TLS failure).
  bool connectServer(std::vector<Error>* errors);

  // Sends all of text. False for an empty text (*error untouched), and false with
  // "sendStream() failed" in *error when the send fails.
  bool sendStream(const std::string& text, Error* error);

  // Appends the next line of the connection, up to and including its LF, to *line. Returns true
  // iff a whole line was appended. On false, *line may hold the start of an unfinished line and
  // *error says what went wrong, except when the peer closed the connection between lines (then
  // *error holds no failure). A line longer than maxLength bytes fails after at most maxLength.
  bool recvLine(std::string* line, size_t maxLength, Error* error);

  // One bounded receive: buffered bytes first, else at most `length` bytes from the connection.
  // Returns the count; 0 when closed, failed or timed out (the last two with *error set).
  int recvStream(char* buffer, int length, Error* error);

  // Receives a message text as POP3 sends it after a positive RETR reply: dot-stuffed, ended by
  // a line holding a lone ".". Hands the text to `sink` in parts as it arrives, the stuffing
  // undone, up to and not including the terminator line. True once the terminator was read;
  // false with *error set when the text did not arrive whole or would pass maxLength bytes.
  bool recvMessageText(const std::function<void(const char*, size_t)>& sink, size_t maxLength,
                       Error* error);

  int getTimeoutMs() const { return timeoutMs_; }

 private:
  // Receives more bytes behind those still buffered, waiting at most the time bound. Returns
  // false when nothing came: with *error set, unless the peer closed the connection (closed_).
  bool fill(Error* error);
  const char* bufferedData() const { return buffer_.data() + begin_; }
  size_t bufferedSize() const { return end_ - begin_; }

  std::string hostName_;
  int port_;
  int timeoutMs_;
  // Before addresses_, which the lookup that may set it fills.
  Error resolveError_;
  AddressList addresses_;
  UniqueFd tcpSocket_;
  // Declared after the descriptor so that it is destroyed first.
  std::unique_ptr<Transport> transport_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // Whether the last fill() found the connection closed by the peer.
  bool closed_ = false;
};

#endif  // MAILTRAWL_CONNECTION_H_
