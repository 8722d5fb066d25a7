// POP3 over TLS (implicit TLS from the first byte, as on port 995).
#ifndef MAILTRAWL_TLS_TRANSPORT_H_
#define MAILTRAWL_TLS_TRANSPORT_H_

#include <memory>
#include <string>

#include "error.h"
#include "transport.h"

// Runs a TLS handshake (TLS 1.2 at the least) on the connected descriptor fd, within timeoutMs,
// verifying the server's certificate against the system's trust store (OpenSSL's default paths,
// so SSL_CERT_FILE and SSL_CERT_DIR count) and against hostName (a DNS name, sent as SNI, or an
// IP address). Returns the transport on success; nullptr with *failure saying what failed (the
// verification result, for a certificate). The descriptor stays the caller's; it is left
// non-blocking, so that every later wait is in poll() with a bound. The transport's writes never
// raise SIGPIPE.
std::unique_ptr<Transport> createTlsTransport(int fd, const std::string& hostName, int timeoutMs,
                                              Error* failure);

#endif  // MAILTRAWL_TLS_TRANSPORT_H_
