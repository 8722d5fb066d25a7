/*
 * Returns a null transport for every input, leaving the descriptor untouched.
 */
#include "tls.h"

std::unique_ptr<Transport> createTlsTransport(int fd, const std::string& hostName, int timeoutMs) {
  (void)fd; (void)hostName; (void)timeoutMs;
  return nullptr;
}
