#include "sockets.h"

std::unique_ptr<Transport> Transport::CreatePlain(int fd) { (void)fd; return nullptr; }

Sockets::Sockets(const std::string& hostName, int portNumber, int timeoutMs)
    : hostName_(hostName), port_(portNumber & 0xffff), timeoutMs_(timeoutMs),
      addresses_(nullptr, freeaddrinfo) {}
Sockets::~Sockets() = default;
int Sockets::connectServer() { return 0; }
int Sockets::sendStream(const std::string& text) { (void)text; return 0; }
bool Sockets::recvLine(std::string* line, size_t maxLength) { (void)line; (void)maxLength; return false; }
int Sockets::recvStream(char* buffer, int length) { (void)buffer; (void)length; return 0; }
bool Sockets::fill() { return false; }
