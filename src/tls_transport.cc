#include "tls_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform.h"

const char TLS_HANDSHAKE_FAILED[] = "the handshake failed";

namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Waits until fd is ready for what OpenSSL asked for (sslError is SSL_ERROR_WANT_READ or
// SSL_ERROR_WANT_WRITE), but not past deadlineMs; waitUntil()'s results.
int waitFor(int fd, int sslError, long long deadlineMs) {
  return waitUntil(fd, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadlineMs);
}

// OpenSSL's reason for the most recent failure on this thread, or `fallback` when it gave none.
std::string lastSslReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

bool isIpAddress(const std::string& hostName) {
  unsigned char address[16];
  return inet_pton(AF_INET, hostName.c_str(), address) == 1 ||
         inet_pton(AF_INET6, hostName.c_str(), address) == 1;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the server has gone.
// This one sends with MSG_NOSIGNAL, so a broken connection fails the write with EPIPE whatever
// the process does with the signal, and it acknowledges what it receives at once.
int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t sent =
        send(socketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t got = recv(socketOf(bio), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (got > 0) acknowledgeAtOnce(socketOf(bio));
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int bioPuts(BIO* bio, const char* text) {
  return bioWrite(bio, text, static_cast<int>(strlen(text)));
}

long bioControl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = socketOf(bio);
      return socketOf(bio);
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

struct BioMethodDeleter {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// The method of the socket BIO above, made once for the process.
const BIO_METHOD* socketMethod() {
  static std::unique_ptr<BIO_METHOD, BioMethodDeleter> method([] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mailtrawl socket");
    if (made != nullptr &&
        (BIO_meth_set_write(made, bioWrite) != 1 || BIO_meth_set_read(made, bioRead) != 1 ||
         BIO_meth_set_puts(made, bioPuts) != 1 || BIO_meth_set_ctrl(made, bioControl) != 1 ||
         BIO_meth_set_create(made, bioCreate) != 1)) {
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }());
  return method.get();
}

// Hands the socket to ssl through the BIO above. False when OpenSSL could not make it.
bool attachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  // A BIO keeps its data as a pointer: the socket's number rides in it.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // The SSL object owns the BIO from here (once, though it is both its read and write side).
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// Larger writes are cut to this (one TLS record's worth), so that what a write that has to wait
// took on stays small: the rest of the output can still be changed.
const size_t MAX_WRITE = 16384;

class TlsTransport : public Transport {
 public:
  TlsTransport(SslCtxPtr ctx, SslPtr ssl, int fd)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), fd_(fd) {}

  ~TlsTransport() override {
    // A close_notify tells the server the session ended on purpose. The socket is
    // non-blocking, so this never waits; after a fatal error OpenSSL forbids it.
    if (usable_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
    }
  }

  long write(const char* data, size_t length) override {
    if (!usable_) return FAILED;
    // A write that had to wait is repeated with at least the same bytes; OpenSSL allows them
    // to have moved (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER) and the call to take a part
    // (SSL_MODE_ENABLE_PARTIAL_WRITE).
    size_t offer = length < MAX_WRITE ? length : MAX_WRITE;
    if (offer < committed_) offer = committed_ < length ? committed_ : length;
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data, offer, &written) == 1) {
      committed_ = 0;
      return static_cast<long>(written);
    }
    int error = SSL_get_error(ssl_.get(), 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      writeEvents_ = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      committed_ = offer;
      return WOULD_BLOCK;
    }
    fail(failure(error));
    return FAILED;
  }

  long read(char* buffer, size_t length) override {
    if (!usable_) return FAILED;
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buffer, length, &got) == 1) return static_cast<long>(got);
    int error = SSL_get_error(ssl_.get(), 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      readEvents_ = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      return WOULD_BLOCK;
    }
    // Only a close_notify is a clean end. A TCP close without one (a server killed in the
    // middle of a message) is an error, so that a cut message is never taken for whole.
    if (error == SSL_ERROR_ZERO_RETURN) {
      usable_ = false;
      return CLOSED;
    }
    fail(failure(error));
    return FAILED;
  }

  short readEvents() const override { return readEvents_; }
  short writeEvents() const override { return writeEvents_; }
  size_t committed() const override { return committed_; }
  int fd() const override { return fd_; }
  std::string failureReason() const override { return failure_; }

 private:
  // Why a read or write failed (errno just after the call that failed, or OpenSSL's reason).
  static std::string failure(int sslError) {
    if (sslError == SSL_ERROR_SYSCALL && errno != 0) return platform::errorText(errno);
    std::string reason = lastSslReason("");
    if (!reason.empty()) return "TLS: " + reason;
    return sslError == SSL_ERROR_SYSCALL ? "connection closed without TLS close_notify" : "";
  }
  void fail(const std::string& reason) {
    usable_ = false;
    failure_ = reason;
  }

  SslCtxPtr ctx_;
  SslPtr ssl_;
  int fd_;
  bool usable_ = true;
  short readEvents_ = POLLIN;
  short writeEvents_ = POLLOUT;
  size_t committed_ = 0;
  std::string failure_;
};

// Why the handshake failed, as one line. A certificate that is not trusted, or that names
// another host, stays so however often the run is tried again (kUnavailable); so does a server
// that refuses the handshake itself. One that timed out or went away may do better next time.
Error handshakeFailure(SSL* ssl, const std::string& hostName, const std::string& reason,
                       Error::Kind kind = Error::Kind::kConnection) {
  long verifyResult = SSL_get_verify_result(ssl);
  if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
      verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return Error(Error::Kind::kUnavailable,
                 "its certificate does not name the host \"" + hostName + "\"",
                 "write the host name the certificate names in the settings, or pin the "
                 "certificate with the tls-fingerprint option");
  }
  if (verifyResult != X509_V_OK) {
    return Error(Error::Kind::kUnavailable, "its certificate is not trusted",
                 std::string(X509_verify_cert_error_string(verifyResult)) +
                     "; if it is the right server, name its certificate authority with the "
                     "ca-file option or pin its certificate with the tls-fingerprint option");
  }
  return Error(kind, TLS_HANDSHAKE_FAILED, reason);
}

}  // namespace

std::string fingerprintText(const std::string& digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "SHA256:";
  for (size_t i = 0; i < digest.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(digest[i]);
    if (i > 0) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

Error createTlsTransport(int fd, const std::string& hostName, int timeoutMs,
                         std::unique_ptr<Transport>* transport) {
  return createTlsTransport(fd, hostName, timeoutMs, TlsTrust(), transport);
}

Error createTlsTransport(int fd, const std::string& hostName, int timeoutMs, const TlsTrust& trust,
                         std::unique_ptr<Transport>* transport) {
  transport->reset();
  long long deadline = platform::nowMs() + timeoutMs;
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Error(Error::Kind::kConnection, "TLS setup failed", lastSslReason("unknown reason"));
  }
  const bool pinned = !trust.fingerprint.empty();
  if (pinned) {
    // The digest is checked once the handshake is done; the chain and the name are not.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else if (!trust.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), trust.caFile.c_str(), nullptr) != 1) {
      std::string reason = lastSslReason("no certificate in it");
      if (access(trust.caFile.c_str(), R_OK) != 0) reason = platform::errorText(errno);
      return Error(Error::Kind::kSettings, "ca-file " + trust.caFile + " cannot be used", reason);
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Error(Error::Kind::kConnection, "TLS setup failed", lastSslReason("unknown reason"));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }

  SslPtr ssl(SSL_new(ctx.get()));
  bool ready = ssl != nullptr && attachSocket(ssl.get(), fd);
  if (ready) {
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  if (ready && pinned) {
    // SNI still names the server, so that it can pick its certificate.
    if (!isIpAddress(hostName)) ready = SSL_set_tlsext_host_name(ssl.get(), hostName.c_str()) == 1;
  } else if (ready && isIpAddress(hostName)) {
    // Names in SNI must not be addresses; the address is checked against the
    // certificate's IP entries instead.
    ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hostName.c_str()) == 1;
  } else if (ready) {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ready = SSL_set1_host(ssl.get(), hostName.c_str()) == 1 &&
            SSL_set_tlsext_host_name(ssl.get(), hostName.c_str()) == 1;
  }
  // Non-blocking (connectWithin() leaves it so already; a test's socket may not be), so that the
  // handshake and every later read and write wait in poll() with a bound instead of in the kernel
  // without one.
  int flags = fcntl(fd, F_GETFL);
  if (!ready || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error(Error::Kind::kConnection, "TLS setup failed",
                 lastSslReason("unusable connection"));
  }

  for (;;) {
    ERR_clear_error();
    errno = 0;
    int result = SSL_connect(ssl.get());
    if (result == 1) break;
    int error = SSL_get_error(ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      int waited = waitFor(fd, error, deadline);
      if (waited == 1) continue;
      if (waited == WAIT_INTERRUPTED) return stopError();
      return handshakeFailure(ssl.get(), hostName,
                              waited == WAIT_TIMED_OUT
                                  ? std::string("timed out")
                                  : "waiting for the server: " + platform::errorText(errno));
    }
    std::string reason = lastSslReason("");
    // What the TLS layer itself refused (an alert, no common version) is the server's answer;
    // a connection that broke is not.
    Error::Kind kind = reason.empty() ? Error::Kind::kConnection : Error::Kind::kUnavailable;
    if (reason.empty() && error == SSL_ERROR_SYSCALL && errno != 0) {
      reason = platform::errorText(errno);
    } else if (reason.empty()) {
      reason = error == SSL_ERROR_SYSCALL ? "connection closed by the server" : "unknown reason";
    }
    return handshakeFailure(ssl.get(), hostName, reason, kind);
  }
  if (pinned) {
    std::unique_ptr<X509, void (*)(X509*)> certificate(SSL_get1_peer_certificate(ssl.get()),
                                                       X509_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr ||
        X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
      return Error(Error::Kind::kConnection,
                   "TLS certificate of " + hostName + " could not be read");
    }
    std::string got(reinterpret_cast<const char*>(digest), length);
    if (got != trust.fingerprint) {
      // Pinned and not matching: retrying will not change it.
      return Error(
          Error::Kind::kUnavailable,
          "TLS certificate of " + hostName + " does not have the tls-fingerprint of the settings",
          "its fingerprint is " + fingerprintText(got));
    }
  }
  *transport = std::make_unique<TlsTransport>(std::move(ctx), std::move(ssl), fd);
  return Error();
}
