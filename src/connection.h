// One connection to the POP3 server: the transport under it (plain TCP or TLS), the output
// queue that lets commands go out while replies come in, and the receive buffer with the two
// readers a session needs, reply lines and message texts. Knows nothing of POP3 commands.
#ifndef MAILTRAWL_CONNECTION_H_
#define MAILTRAWL_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "tls_transport.h"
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
  enum class End {
    NONE,
    CLOSED,  // the peer ended the stream where a reply or a text could end: between lines
    TIMED_OUT,
    FAILED,  // a receive failed, or the stream ended in the middle of a line
    INTERRUPTED,
  };

  // Only the low 16 bits of portNumber are used. Nothing is looked up yet: see resolve().
  Connection(const std::string& hostName, int portNumber, int timeoutMs = DEFAULT_TIMEOUT_MS);
  // A connection over a transport that is already open (tests and fuzzing feed it bytes).
  Connection(std::unique_ptr<Transport> transport, int timeoutMs = DEFAULT_TIMEOUT_MS);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves the host name (IPv4 and IPv6) within the time bound. When it cannot be resolved,
  // connectServer() fails without trying anything.
  Error resolve();

  // Tries each resolved address in order, each within the time bound, and on port 995 runs the
  // TLS handshake. A failure says why: "connectServer() failed: connecting to <host> port <n>:
  // <why>" (or "tcpSocket not created: <why>" when no socket could be made), or the TLS failure.
  Error connectServer();
  // The server as the lines about it name it: "<host> port <n>".
  std::string serverName() const { return hostName_ + " port " + std::to_string(port_); }
  // Whether connectServer() runs the TLS handshake at once (without a call: on port 995 only),
  // and what every handshake of this connection trusts.
  void setTls(bool implicit, const TlsTrust& trust) {
    implicitTls_ = implicit;
    trust_ = trust;
  }
  // The TLS handshake on the connection as it stands, after the server agreed to STLS: the
  // same checks as on port 995. Fails, too, when the server sent anything after its reply to
  // STLS: such bytes came unprotected and must not be read as if they were.
  Error startTls();

  // When the connection was made, on platform::nowMs()'s clock: the greeting is due from then.
  long long connectedAtMs() const { return connectedAtMs_; }

  // Output. Text is posted to a queue and written as far as the connection takes it without
  // waiting, now and during every later wait of this connection, for input as for output: so
  // commands sent ahead never wait for replies to be read, and replies never wait for commands
  // to be written, whatever their sizes.
  //
  // Queues text and writes what the connection takes now. Returns the output position just past
  // text, for sentUpTo() and sendStream().
  uint64_t post(const std::string& text);
  // The output position past everything posted (and not dropped).
  uint64_t postedUpTo() const { return outBase_ + out_.size(); }
  // True iff every byte before output position `mark` has gone out.
  bool sentUpTo(uint64_t mark) const { return mark <= outBase_ + outSent_; }
  // Waits until every byte before `mark` has gone out, at most until deadlineMs. A failure is
  // "sendStream() failed: <why>", or the interruption.
  Error sendStream(uint64_t mark, long long deadlineMs);
  // Forgets queued output that has not begun to go out. A command that is partly written, or
  // that the transport took on, is kept whole, so the server never sees half a line.
  void dropUnsent();

  // Appends the next line of the connection, up to and including its LF, to *line, waiting at
  // most until deadlineMs for the whole line. No failure iff a whole line was appended; otherwise
  // *line may hold the start of an unfinished line. When the peer closed the connection between
  // lines, the failure is "the server closed the connection" and lastEnd() is CLOSED. A line
  // longer than maxLength bytes fails after at most maxLength.
  Error recvLine(std::string* line, size_t maxLength, long long deadlineMs);

  // Reads and drops the rest of a line that recvLine() left unfinished, up to and including its
  // LF. Bounded as a message text is: waits at most until deadlineMs for the next bytes, and
  // from each MIN_TEXT_PROGRESS bytes gained on the time bound again; fails once it dropped
  // more than maxLength bytes, or when the stream ends or fails before the LF ("the server
  // closed the connection in the middle of a reply"). *dropped gets how many bytes went.
  Error skipLine(size_t maxLength, long long deadlineMs, size_t* dropped);

  // True iff a whole line is in the receive buffer already: recvLine() would not wait for it.
  bool lineBuffered() const {
    return std::memchr(bufferedData(), '\n', bufferedSize()) != nullptr;
  }

  // Receives a message text as POP3 sends it after a positive RETR reply: lines that end in
  // CR LF, dot-stuffed, ended by a line holding a lone "." (CR LF "." CR LF, or "." CR LF as the
  // first line). A bare LF ends no line: what follows it is in the middle of a line, where a dot
  // is neither stuffing nor a terminator. Hands the text to `sink` in parts as it arrives, the
  // stuffing undone, up to and not including the terminator line. No failure once the
  // terminator was read; a failure when the text did not arrive whole (the peer closed the
  // connection, a receive failed), gained fewer than MIN_TEXT_PROGRESS bytes within the time
  // bound, or would pass maxLength bytes.
  Error recvMessageText(const std::function<void(const char*, size_t)>& sink, size_t maxLength);

  // Why the last receive that came to nothing ended; NONE after one that did not fail for want
  // of bytes (a line too long, a text too long).
  End lastEnd() const { return lastEnd_; }

  int getTimeoutMs() const { return timeoutMs_; }

  // Called before every wait for the server (connecting, sending, receiving), so that what the
  // run has to show is out before it waits; nullptr for nothing.
  void setBeforeWait(void (*hook)()) { beforeWait_ = hook; }

 private:
  // Writes queued output as far as the connection takes it now. Remembers a failed write.
  void pump();
  bool outputPending() const { return outSent_ < out_.size() && !writeFailed_; }
  // Receives more bytes behind those still buffered, writing queued output meanwhile, waiting
  // at most until deadlineMs. Fails when nothing came (lastEnd_ says why; a close is "the server
  // closed the connection"). `inLine` picks the words of a time-out.
  Error recvStream(long long deadlineMs, bool inLine);
  const char* bufferedData() const { return buffer_.data() + begin_; }
  size_t bufferedSize() const { return end_ - begin_; }

  // Calls beforeWait_, if set.
  void aboutToWait() const {
    if (beforeWait_ != nullptr) beforeWait_();
  }

  std::string hostName_;
  int port_;
  bool implicitTls_ = false;
  TlsTrust trust_;
  int timeoutMs_;
  AddressList addresses_;
  bool resolved_ = false;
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

  void (*beforeWait_)() = nullptr;
};

#endif  // MAILTRAWL_CONNECTION_H_
