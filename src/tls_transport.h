// POP3 over TLS (implicit TLS from the first byte, as on port 995).
#ifndef MAILTRAWL_TLS_TRANSPORT_H_
#define MAILTRAWL_TLS_TRANSPORT_H_

#include <memory>
#include <string>

#include "error.h"
#include "transport.h"

// What a connection trusts besides the handshake's own checks. Both empty: the system's trust
// store, as below.
struct TlsTrust {
  // A file of PEM certificates trusted in place of the system's store.
  std::string caFile;
  // When not empty, the 32 bytes of the SHA-256 digest that the server's certificate must have:
  // checked in place of the chain and the host name (a self-signed server), after a handshake
  // that succeeded.
  std::string fingerprint;
};

// What a failure of the handshake itself (not of the certificate) names: "the handshake
// failed: <why>".
extern const char TLS_HANDSHAKE_FAILED[];

// Runs a TLS handshake (TLS 1.2 at the least) on the connected descriptor fd, within timeoutMs,
// verifying the server's certificate against the system's trust store (OpenSSL's default paths,
// so SSL_CERT_FILE and SSL_CERT_DIR count) and against hostName (a DNS name, sent as SNI, or an
// IP address), into *transport. A failure says what failed ("the handshake failed: <why>", the
// verification result for a certificate) and leaves *transport empty. The descriptor stays the
// caller's; it is left non-blocking, so that every later wait is in poll() with a bound. The
// transport's writes never raise SIGPIPE.
Error createTlsTransport(int fd, const std::string& hostName, int timeoutMs,
                         std::unique_ptr<Transport>* transport);
// The same with what `trust` says in place of the system's trust store. A ca-file that cannot
// be loaded is a settings failure ("ca-file <path> cannot be used: <why>").
Error createTlsTransport(int fd, const std::string& hostName, int timeoutMs, const TlsTrust& trust,
                         std::unique_ptr<Transport>* transport);

// "SHA256:" and the digest's bytes as upper-case hex digits joined by colons, as certificate
// tools print a fingerprint.
std::string fingerprintText(const std::string& digest);

#endif  // MAILTRAWL_TLS_TRANSPORT_H_
