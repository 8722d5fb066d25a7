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
// IP address), into *transport. A failure says what failed ("TLS handshake failed: <why>", the
// verification result for a certificate) and leaves *transport empty. The descriptor stays the
// caller's; it is left non-blocking, so that every later wait is in poll() with a bound. The
// transport's writes never raise SIGPIPE.
Error createTlsTransport(int fd, const std::string& hostName, int timeoutMs,
                         std::unique_ptr<Transport>* transport);

#endif  // MAILTRAWL_TLS_TRANSPORT_H_
