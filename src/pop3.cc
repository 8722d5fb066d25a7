#include "pop3.h"

Pop3::Pop3(const std::string& hostName, int portNumber, const std::string& userId,
           const std::string& passwd, const std::string& emailDir, bool leaveOnServer,
           int timeoutMs)
    : Sockets(hostName, portNumber, timeoutMs), userId_(userId), passwd_(passwd),
      emailDir_(emailDir), leaveOnServer_(leaveOnServer), filing_(FilingContext::Create()) {}
bool Pop3::recvCommand() { return false; }
bool Pop3::checkOK(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }
bool Pop3::sendUserId() { return false; }
bool Pop3::sendPasswd() { return false; }
long Pop3::getNumMessages() { return 0; }
long Pop3::getSizeMessage(long n) { (void)n; return 0; }
bool Pop3::retrMessages() { return false; }
bool Pop3::recvMessage(long size, long n) { (void)size; (void)n; return false; }
bool Pop3::deleMessages() { return false; }
bool Pop3::quit() { return false; }
int Pop3::intLength(long n) { (void)n; return 1; }
