// One connection to the POP3 server: the transport under it (plain TCP or TLS), the output
// queue that lets commands go out while replies come in, and the receive buffer with the two
// readers a session needs, reply lines and message texts. Knows nothing of POP3 commands.
#ifndef MAILTRAWL_CONNECTION_H_
#define MAILTRAWL_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "transport.h"
#include "unique_fd.h"

// How long connecting, every reply line and every step of a message text may take before the
// run gives up on the server.
const int DEFAULT_TIMEOUT_MS = 60000;
// The port on which the connection speaks TLS from the first byte (POP3S).
const int POP3S_PORT = 995;
// A message text that gains fewer bytes than this within the time bound has stalled.
const size_t MIN_TEXT_PROGRESS = 1024;

class Connection {
 public:
  // Why the last receive that came to nothing ended.
  enum class End { NONE, CLOSED, TIMED_OUT, FAILED, INTERRUPTED };

  // Resolves hostName (IPv4 and IPv6) within the time bound. When the name cannot be resolved,
  // resolveError() says so and connectServer() fails without trying anything. Only the low 16
  // bits of portNumber are used.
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
  // When the connection was made, on nowMs()'s clock: the greeting is due from then.
  long long connectedAtMs() const { return connectedAtMs_; }

  // Output. Text is posted to a queue and written as far as the connection takes it without
  // waiting, now and during every later wait of this connection, for input as for output: so
  // commands sent ahead never wait for replies to be read, and replies never wait for commands
  // to be written, whatever their sizes.
  //
  // Queues text and writes what the connection takes now. Returns the output position just past
  // text, for sentUpTo() and flushUpTo().
  uint64_t post(const std::string& text);
  // The output position past everything posted (and not dropped).
  uint64_t postedUpTo() const { return outBase_ + out_.size(); }
  // True iff every byte before output position `mark` has gone out.
  bool sentUpTo(uint64_t mark) const { return mark <= outBase_ + outSent_; }
  // Waits until every byte before `mark` has gone out, at most until deadlineMs. False with
  // *error set when it could not ("sendStream() failed", or the interruption).
  bool flushUpTo(uint64_t mark, long long deadlineMs, Error* error);
  // Forgets queued output that has not begun to go out. A command that is partly written, or
  // that the transport took on, is kept whole, so the server never sees half a line.
  void dropUnsent();
  // Sends all of text within the time bound. False for an empty text (*error untouched), and
  // false with "sendStream() failed" (or the interruption) in *error when the send fails.
  bool sendStream(const std::string& text, Error* error);

  // Appends the next line of the connection, up to and including its LF, to *line, waiting at
  // most until deadlineMs (the default: the time bound from now) for the whole line. Returns
  // true iff a whole line was appended. On false, *line may hold the start of an unfinished line
  // and *error says what went wrong, except when the peer closed the connection between lines
  // (then *error holds no failure and lastEnd() is CLOSED). A line longer than maxLength bytes
  // fails after at most maxLength.
  bool recvLine(std::string* line, size_t maxLength, Error* error);
  bool recvLine(std::string* line, size_t maxLength, long long deadlineMs, Error* error);

  // One bounded receive: buffered bytes first, else at most `length` bytes from the connection.
  // Returns the count; 0 when closed, failed or timed out (the last two with *error set).
  int recvStream(char* buffer, int length, Error* error);

  // Receives a message text as POP3 sends it after a positive RETR reply: dot-stuffed, ended by
  // a line holding a lone ".". Hands the text to `sink` in parts as it arrives, the stuffing
  // undone, up to and not including the terminator line. True once the terminator was read;
  // false when the text did not arrive whole (with *error set, except when the peer closed the
  // connection), gained fewer than MIN_TEXT_PROGRESS bytes within the time bound, or would pass
  // maxLength bytes.
  bool recvMessageText(const std::function<void(const char*, size_t)>& sink, size_t maxLength,
                       Error* error);

  // Why the last receive that came to nothing ended; NONE after one that did not fail for want
  // of bytes (a line too long, a text too long).
  End lastEnd() const { return lastEnd_; }

  int getTimeoutMs() const { return timeoutMs_; }

 private:
  // Writes queued output as far as the connection takes it now. Remembers a failed write.
  void pump();
  bool outputPending() const { return outSent_ < out_.size() && !writeFailed_; }
  // Receives more bytes behind those still buffered, writing queued output meanwhile, waiting
  // at most until deadlineMs. Returns false when nothing came: with *error set, unless the peer
  // closed the connection (lastEnd_ says which). `inLine` picks the words of a time-out.
  bool fill(long long deadlineMs, bool inLine, Error* error);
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
  long long connectedAtMs_ = 0;

  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // Bytes received over the life of the connection, to see a text's progress.
  uint64_t received_ = 0;
  End lastEnd_ = End::NONE;

  // Queued output: out_[outSent_..] has yet to go out; out_[0] is at output position outBase_.
  std::string out_;
  size_t outSent_ = 0;
  uint64_t outBase_ = 0;
  bool writeFailed_ = false;
};

#endif  // MAILTRAWL_CONNECTION_H_
