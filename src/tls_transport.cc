#include "tls_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>

#include <cerrno>
#include <utility>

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
// SSL_ERROR_WANT_WRITE), but not past deadlineMs: 1 when ready, 0 when the time ran out, -1 on
// failure.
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

class TlsTransport : public Transport {
 public:
  TlsTransport(SslCtxPtr ctx, SslPtr ssl, int fd, int timeoutMs)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), fd_(fd), timeoutMs_(timeoutMs) {}

  ~TlsTransport() override {
    // A close_notify tells the server the session ended on purpose. The socket is
    // non-blocking, so this never waits; after a fatal error OpenSSL forbids it.
    if (usable_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
    }
  }

  bool sendAll(const char* data, size_t length) override {
    while (usable_ && length > 0) {
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl_.get(), data, length, &written) == 1) {
        data += written;
        length -= written;
        continue;
      }
      int error = SSL_get_error(ssl_.get(), 0);
      // A write that has to wait must be repeated with the same bytes.
      if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
          waitFor(fd_, error, nowMs() + timeoutMs_) == 1) {
        continue;
      }
      usable_ = false;
    }
    return usable_;
  }

  long receive(char* buffer, size_t length, int timeoutMs) override {
    if (!usable_) return FAILED;
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
      // SSL_read first: bytes OpenSSL already holds decrypted never show up in poll().
      ERR_clear_error();
      size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buffer, length, &got) == 1) return static_cast<long>(got);
      int error = SSL_get_error(ssl_.get(), 0);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        int ready = waitFor(fd_, error, deadline);
        if (ready == 1) continue;
        if (ready == 0) return TIMED_OUT;
        usable_ = false;
        return FAILED;
      }
      usable_ = false;
      // Only a close_notify is a clean end. A TCP close without one (a server killed in the
      // middle of a message) is an error, so that a cut message is never taken for whole.
      return error == SSL_ERROR_ZERO_RETURN ? CLOSED : FAILED;
    }
  }

 private:
  SslCtxPtr ctx_;
  SslPtr ssl_;
  int fd_;
  int timeoutMs_;
  bool usable_ = true;
};

// Why the handshake failed, as one line.
Error handshakeFailure(SSL* ssl, const std::string& hostName, const std::string& reason) {
  long verifyResult = SSL_get_verify_result(ssl);
  if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
      verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return Error("TLS certificate does not match host name \"" + hostName + "\"");
  }
  if (verifyResult != X509_V_OK) {
    return Error("TLS certificate verification failed", X509_verify_cert_error_string(verifyResult));
  }
  return Error("TLS handshake failed", reason);
}

}  // namespace

std::unique_ptr<Transport> createTlsTransport(int fd, const std::string& hostName, int timeoutMs,
                                              Error* failure) {
  long long deadline = nowMs() + timeoutMs;
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    *failure = Error("TLS setup failed", lastSslReason("unknown reason"));
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  SslPtr ssl(SSL_new(ctx.get()));
  bool ready = ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1;
  if (ready && isIpAddress(hostName)) {
    // Names in SNI must not be addresses; the address is checked against the
    // certificate's IP entries instead.
    ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hostName.c_str()) == 1;
  } else if (ready) {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ready = SSL_set1_host(ssl.get(), hostName.c_str()) == 1 &&
            SSL_set_tlsext_host_name(ssl.get(), hostName.c_str()) == 1;
  }
  // Non-blocking from here on, so that the handshake and every later read and write wait in
  // poll() with a bound instead of in the kernel without one.
  int flags = fcntl(fd, F_GETFL);
  if (!ready || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *failure = Error("TLS setup failed", lastSslReason("unusable connection"));
    return nullptr;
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
      *failure = handshakeFailure(ssl.get(), hostName, waited == 0 ? "timed out" : "poll failed");
      return nullptr;
    }
    std::string reason = lastSslReason("");
    if (reason.empty() && error == SSL_ERROR_SYSCALL && errno != 0) {
      reason = strerror(errno);
    } else if (reason.empty()) {
      reason = error == SSL_ERROR_SYSCALL ? "connection closed by the server" : "unknown reason";
    }
    *failure = handshakeFailure(ssl.get(), hostName, reason);
    return nullptr;
  }
  return std::make_unique<TlsTransport>(std::move(ctx), std::move(ssl), fd, timeoutMs);
}
