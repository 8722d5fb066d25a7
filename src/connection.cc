#include "connection.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform.h"
#include "tls_transport.h"

namespace {

// Large enough that a 50 MB message costs a few hundred receives, not half a million; on
// loopback a fetch of one that size is measurably faster than with 64 KiB.
const size_t READ_BUFFER_LENGTH = 256 * 1024;
// Sent output is dropped from the front of the queue once this much has gathered.
const size_t OUTPUT_COMPACT_LENGTH = 64 * 1024;

}  // namespace

Connection::Connection(const std::string& hostName, int portNumber, int timeoutMs)
    : hostName_(hostName),
      port_(portNumber & 0xffff),
      implicitTls_(port_ == POP3S_PORT),
      timeoutMs_(timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS),
      addresses_(nullptr, freeaddrinfo),
      buffer_(READ_BUFFER_LENGTH) {}

Error Connection::resolve() {
  aboutToWait();
  resolved_ = true;
  return resolveHost(hostName_, port_, timeoutMs_, &addresses_);
}

Connection::Connection(std::unique_ptr<Transport> transport, int timeoutMs)
    : port_(0),
      timeoutMs_(timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS),
      addresses_(nullptr, freeaddrinfo),
      transport_(std::move(transport)),
      connectedAtMs_(platform::nowMs()),
      buffer_(READ_BUFFER_LENGTH) {}

Error Connection::connectServer() {
  transport_.reset();
  tcpSocket_.reset();
  begin_ = end_ = 0;
  out_.clear();
  outSent_ = 0;
  writeFailed_ = false;
  lastEnd_ = End::NONE;
  aboutToWait();
  const std::string what = "connectServer() failed";
  if (!resolved_) {
    Error error = resolve();
    if (error.failed()) return error.within(error.kind(), what);
  }
  if (addresses_ == nullptr) {
    return Error(Error::Kind::kConnection, what, "the host name could not be resolved");
  }
  Error error = connectWithin(addresses_.get(), timeoutMs_, serverName(), &tcpSocket_);
  if (error.failed()) {
    return error.kind() == Error::Kind::kInterrupted ? error : error.within(error.kind(), what);
  }
  if (implicitTls_) {
    error = createTlsTransport(tcpSocket_.get(), hostName_, timeoutMs_, trust_, &transport_);
    if (error.failed()) {
      tcpSocket_.reset();
      // Which server it was, for a user with several accounts (a ca-file that cannot be used
      // is the settings' fault, not the server's).
      if (error.kind() == Error::Kind::kInterrupted || error.kind() == Error::Kind::kSettings) {
        return error;
      }
      // A server that refuses the handshake itself most likely speaks plain POP3 on the port.
      if (error.kind() == Error::Kind::kUnavailable && error.what() == TLS_HANDSHAKE_FAILED) {
        return Error(error.kind(), "TLS with " + serverName(),
                     error.text() +
                         "; no user name or password was sent: if the server speaks plain POP3 "
                         "on this port, write tls starttls",
                     error.errnoValue());
      }
      return error.within(error.kind(), "TLS with " + serverName());
    }
  } else {
    transport_ = Transport::CreatePlain(tcpSocket_.get());
  }
  connectedAtMs_ = platform::nowMs();
  return Error();
}

Error Connection::startTls() {
  if (transport_ == nullptr || !tcpSocket_.valid()) {
    return Error(Error::Kind::kConnection, "TLS handshake failed", "not connected");
  }
  if (bufferedSize() > 0) {
    return Error(Error::Kind::kProtocol, "TLS handshake not tried",
                 "the server sent more after its reply to STLS");
  }
  std::unique_ptr<Transport> tls;
  Error error = createTlsTransport(tcpSocket_.get(), hostName_, timeoutMs_, trust_, &tls);
  if (error.failed()) {
    transport_.reset();
    if (error.kind() == Error::Kind::kInterrupted || error.kind() == Error::Kind::kSettings) {
      return error;
    }
    return error.within(error.kind(), "TLS with " + serverName());
  }
  transport_ = std::move(tls);
  return Error();
}

void Connection::pump() {
  while (outputPending() && transport_ != nullptr) {
    long sent = transport_->write(out_.data() + outSent_, out_.size() - outSent_);
    if (sent == Transport::WOULD_BLOCK) break;
    if (sent <= 0) {
      writeFailed_ = true;
      break;
    }
    outSent_ += static_cast<size_t>(sent);
  }
  if (outSent_ == out_.size() ||
      (outSent_ >= OUTPUT_COMPACT_LENGTH && outSent_ * 2 >= out_.size())) {
    // Wiped first: a password sent must not linger in memory that is given back.
    std::fill(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outSent_), '\0');
    out_.erase(0, outSent_);
    outBase_ += outSent_;
    outSent_ = 0;
  }
}

uint64_t Connection::post(const std::string& text) {
  out_ += text;
  uint64_t mark = outBase_ + out_.size();
  pump();
  return mark;
}

Error Connection::sendStream(uint64_t mark, long long deadlineMs) {
  const std::string what = "sendStream() failed";
  for (;;) {
    if (transport_ != nullptr) pump();
    if (sentUpTo(mark)) return Error();
    if (transport_ == nullptr || writeFailed_) break;
    aboutToWait();
    int ready = waitUntil(transport_->fd(), transport_->writeEvents(), deadlineMs);
    if (ready == WAIT_INTERRUPTED) return stopError();
    if (ready != 1) {
      return Error(Error::Kind::kConnection, what,
                   ready == WAIT_TIMED_OUT ? "no room to send within " + durationText(timeoutMs_)
                                           : platform::errorText(errno));
    }
  }
  if (transport_ == nullptr) return Error(Error::Kind::kConnection, what, "not connected");
  std::string reason = transport_->failureReason();
  return Error(Error::Kind::kConnection, what,
               reason.empty() ? "the connection refused the bytes" : reason);
}

void Connection::dropUnsent() {
  size_t keep = outSent_ + (transport_ != nullptr ? transport_->committed() : 0);
  if (keep >= out_.size()) return;
  // Commands end in LF: whatever began to go out is finished.
  if (keep > 0 && out_[keep - 1] != '\n') {
    size_t lf = out_.find('\n', keep);
    keep = lf == std::string::npos ? out_.size() : lf + 1;
  }
  out_.resize(keep);
}

Error Connection::recvStream(long long deadlineMs, bool inLine) {
  const std::string what = "recvStream() failed";
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  if (transport_ == nullptr) {
    lastEnd_ = End::FAILED;
    return Error(Error::Kind::kConnection, what, "not connected");
  }
  for (;;) {
    pump();
    long got = transport_->read(buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      received_ += static_cast<uint64_t>(got);
      lastEnd_ = End::NONE;
      return Error();
    }
    if (got == Transport::CLOSED) {
      lastEnd_ = End::CLOSED;
      return Error(Error::Kind::kConnection, "the server closed the connection");
    }
    int ready = WAIT_TIMED_OUT;
    if (got == Transport::WOULD_BLOCK) {
      // Nothing to read yet: wait for input, and for room to write while output is queued.
      short events = transport_->readEvents();
      if (outputPending()) events = static_cast<short>(events | transport_->writeEvents());
      aboutToWait();
      ready = waitUntil(transport_->fd(), events, deadlineMs);
      if (ready == 1) continue;
    } else if (got != Transport::TIMED_OUT) {
      break;
    }
    if (ready == WAIT_INTERRUPTED) {
      lastEnd_ = End::INTERRUPTED;
      return stopError();
    }
    if (ready == WAIT_TIMED_OUT) {
      lastEnd_ = End::TIMED_OUT;
      return Error(Error::Kind::kConnection,
                   inLine ? "the reply did not come whole within " + durationText(timeoutMs_)
                          : "no answer from the server within " + durationText(timeoutMs_));
    }
    lastEnd_ = End::FAILED;
    return Error::fromErrno(Error::Kind::kConnection, what, errno);
  }
  lastEnd_ = End::FAILED;
  std::string reason = transport_->failureReason();
  return Error(Error::Kind::kConnection, what, reason.empty() ? "the receive failed" : reason);
}

Error Connection::recvLine(std::string* line, size_t maxLength, long long deadlineMs) {
  size_t taken = 0;
  for (;;) {
    if (begin_ == end_) {
      Error error = recvStream(deadlineMs, taken > 0);
      if (!error.failed()) continue;
      // A close between lines is the server's way of ending; inside a line it is a fault.
      if (taken > 0 && lastEnd_ == End::CLOSED) {
        lastEnd_ = End::FAILED;
        return Error(Error::Kind::kConnection,
                     "the server closed the connection in the middle of a reply");
      }
      return error;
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
    if (lf != nullptr) return Error();
    if (taken >= maxLength) {
      lastEnd_ = End::NONE;
      return Error(Error::Kind::kProtocol, "reply longer than " + std::to_string(maxLength) + " bytes");
    }
  }
}

Error Connection::skipLine(size_t maxLength, long long deadlineMs, size_t* dropped) {
  *dropped = 0;
  uint64_t progressMark = received_;
  for (;;) {
    size_t available = bufferedSize();
    const void* lf = std::memchr(bufferedData(), '\n', available);
    size_t length = lf != nullptr ? static_cast<const char*>(lf) - bufferedData() + 1 : available;
    if (*dropped + length > maxLength) {
      lastEnd_ = End::NONE;
      return Error(Error::Kind::kProtocol, "line longer than " + std::to_string(maxLength) + " bytes");
    }
    begin_ += length;
    *dropped += length;
    if (lf != nullptr) return Error();
    if (received_ - progressMark >= MIN_TEXT_PROGRESS) {
      progressMark = received_;
      deadlineMs = platform::nowMs() + timeoutMs_;
    }
    Error error = recvStream(deadlineMs, true);
    if (!error.failed()) continue;
    if (lastEnd_ == End::CLOSED) {
      lastEnd_ = End::FAILED;
      return Error(Error::Kind::kConnection,
                   "the server closed the connection in the middle of a reply");
    }
    return error;
  }
}

Error Connection::recvMessageText(const std::function<void(const char*, size_t)>& sink,
                                  size_t maxLength) {
  // A text is stalled when it gains less than MIN_TEXT_PROGRESS bytes within the bound: each
  // time it has gained that much, it has the bound again from then.
  long long deadline = platform::nowMs() + timeoutMs_;
  uint64_t progressMark = received_;
  auto more = [&]() {
    if (received_ - progressMark >= MIN_TEXT_PROGRESS) {
      progressMark = received_;
      deadline = platform::nowMs() + timeoutMs_;
    }
    Error error = recvStream(deadline, false);
    // The stream may end between lines, but not before the terminator line.
    if (error.failed() && lastEnd_ == End::CLOSED) {
      return Error(Error::Kind::kConnection, "the server closed the connection before its end");
    }
    return error;
  };
  // The text arrives dot-stuffed: a line that begins with "." has had one more "." put in
  // front, and the line holding a lone "." ends the message. Lines end in CR LF only: a server
  // that does not stuff a dot after a bare LF may send ".\n" or ".\r\n" right after one in the
  // middle of a text, which must not end it. Only line starts need a look; everything between
  // them is copied in runs found with memchr.
  bool lineStart = true;
  // Whether the last byte handed on was a CR, for an LF that comes first in the next part.
  bool afterCr = false;
  size_t total = 0;
  for (;;) {
    if (bufferedSize() == 0) {
      Error error = more();
      if (error.failed()) return error;
    }
    const char* data = bufferedData();
    size_t available = bufferedSize();
    if (lineStart && data[0] == '.') {
      // Up to three bytes decide: ".\r\n" ends the message, ".." loses a dot.
      if (available < 2 || (data[1] == '\r' && available < 3)) {
        Error error = more();
        if (error.failed()) return error;
        continue;
      }
      if (data[1] == '\r' && data[2] == '\n') {
        begin_ += 3;
        return Error();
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
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data);
      copied = at + 1;
      lineStart = at > 0 ? data[at - 1] == '\r' : afterCr;
      if (lineStart && copied < available && data[copied] == '.') break;
    }
    afterCr = data[copied - 1] == '\r';
    if (total + copied > maxLength) {
      lastEnd_ = End::NONE;
      return Error(Error::Kind::kProtocol,
                   "the text is longer than the limit of " + std::to_string(maxLength) + " bytes");
    }
    sink(data, copied);
    total += copied;
    begin_ += copied;
  }
}
