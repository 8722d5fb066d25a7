// POP3 over TLS (implicit TLS from the first byte, as on port 995).
#ifndef MAILTRAWL_TLS_H_
#define MAILTRAWL_TLS_H_

#include <memory>
#include <string>

#include "sockets.h"

// Runs a TLS handshake (TLS 1.2 at the least) on the connected descriptor fd, within timeoutMs,
// verifying the server's certificate against the system's trust store (OpenSSL's default paths,
// so SSL_CERT_FILE and SSL_CERT_DIR count) and against hostName (a DNS name, sent as SNI, or an
// IP address). Returns the transport on success; nullptr after one "Error: " line that says what
// failed (the verification result, for a certificate).
std::unique_ptr<Transport> createTlsTransport(int fd, const std::string& hostName, int timeoutMs);

#endif  // MAILTRAWL_TLS_H_
