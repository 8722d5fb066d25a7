#include "pop3.h"

#include <algorithm>
#include <cstdlib>
#include "mail_file.h"
#include "transcript.h"

namespace {

// No message is collected beyond this, so that a server sending without end cannot fill the
// disk.
const size_t MAX_MESSAGE_LENGTH = size_t{1} << 30;
// How many DELE commands are sent before their replies are read.
const size_t DELE_GROUP_LENGTH = 64;

// The number in reply at offset, read as strtol reads it with `base` (leading blanks skipped;
// base 0 takes 0x as hexadecimal and a leading 0 as octal). 0 when the reply is too short or
// holds no number there.
long numberAt(const std::string& reply, size_t offset, int base) {
  if (reply.size() <= offset) return 0;
  // A terminated copy, so that the conversion stops at the end of the reply.
  std::string digits = reply.substr(offset);
  char* end = nullptr;
  long value = std::strtol(digits.c_str(), &end, base);
  return end == digits.c_str() ? 0 : value;
}

}  // namespace

Pop3::Pop3(const std::string& hostName, int portNumber, const std::string& userId,
           const std::string& passwd, const std::string& emailDir, bool leaveOnServer,
           int timeoutMs)
    : connection_(hostName, portNumber, timeoutMs),
      userId_(userId),
      passwd_(passwd),
      emailDir_(emailDir),
      leaveOnServer_(leaveOnServer),
      mailFolder_(MailFolder::Create()) {
  transcript::error(connection_.resolveError());
}

int Pop3::connectServer() {
  std::vector<Error> errors;
  bool connected = connection_.connectServer(&errors);
  for (const Error& error : errors) transcript::error(error);
  return connected ? 1 : 0;
}

bool Pop3::send(const std::string& text) {
  Error error;
  if (connection_.sendStream(text, &error)) return true;
  transcript::error(error);
  return false;
}

bool Pop3::readReply(std::string* reply) {
  Error error;
  if (!connection_.recvLine(reply, MAX_REPLY_LENGTH, &error)) {
    transcript::error(error);
    return false;
  }
  transcript::echo(*reply);
  return true;
}

bool Pop3::recvCommand() {
  std::string reply;
  return readReply(&reply) && checkOK(reply);
}

bool Pop3::checkOK(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }

bool Pop3::sendUserId() {
  std::string command = "USER " + userId_ + "\r\n";
  transcript::echo(command);
  if (!send(command)) return false;
  return recvCommand();
}

bool Pop3::sendPasswd() {
  transcript::echo("PASS ********\r\n");
  std::string command = "PASS " + passwd_ + "\r\n";
  bool sent = send(command);
  // The password should not linger in freed memory any longer than needed.
  std::fill(command.begin(), command.end(), '\0');
  return sent && recvCommand();
}

long Pop3::getNumMessages() {
  const std::string command = "STAT\r\n";
  if (!send(command)) return -1;
  transcript::echo(command);
  std::string reply;
  if (!readReply(&reply) || !checkOK(reply)) return 0;
  // Past "+OK" and whatever the fourth byte is.
  long count = numberAt(reply, 4, 0);
  // -1 means STAT could not be sent; a count below zero from the server means no messages.
  return count < 0 ? 0 : count;
}

long Pop3::getSizeMessage(long n) {
  std::string command = "LIST " + std::to_string(n) + "\r\n";
  if (!send(command)) return 0;
  transcript::echo(command);
  return recvSize(n);
}

long Pop3::recvSize(long n) {
  std::string reply;
  if (!readReply(&reply) || !checkOK(reply)) return 0;
  // Past "+OK", a blank, the message number as sent and another blank; the number in the reply
  // is not compared with n.
  return numberAt(reply, 4 + intLength(n) + 1, 10);
}

bool Pop3::retrMessages() {
  long count = getNumMessages();
  filed_.clear();
  retrCount_ = count;
  if (count == 0) return false;
  // count is -1 when STAT could not be sent: nothing is fetched, and so nothing gets deleted.
  // Each message after the first was asked for while the one before it was filed.
  if (count >= 1 && !requestMessage(1)) return false;
  for (long n = 1; n <= count; ++n) {
    transcript::echo("LIST " + std::to_string(n) + "\r\n");
    long size = recvSize(n);
    transcript::echo("RETR " + std::to_string(n) + "\r\n");
    if (!recvCommand()) return false;
    if (!recvMessage(size, n)) return false;
    if (n < count && !requestedNext_) return false;
  }
  return true;
}

bool Pop3::requestMessage(long n) {
  // LIST and RETR leave together: what RETR does never depends on LIST's answer, and on a quick
  // server the round trip saved is a good part of the time a small message takes. The
  // transcript is the same as when each waits for its reply.
  std::string number = std::to_string(n);
  return send("LIST " + number + "\r\nRETR " + number + "\r\n");
}

bool Pop3::recvMessage(long size, long n) {
  requestedNext_ = false;
  // Goes with whatever of the message it wrote early when the text does not arrive whole.
  MailFile mailFile(emailDir_, &mailFolder_);
  // The LIST size lets a short message be gathered without copies (the mail file caps what it
  // reserves); the text never has to fit it.
  if (size > 0) mailFile.reserve(static_cast<size_t>(size) + static_cast<size_t>(size) / 16 + 4096);
  Error error;
  auto sink = [&mailFile](const char* data, size_t length) { mailFile.append(data, length); };
  if (!connection_.recvMessageText(sink, MAX_MESSAGE_LENGTH, &error)) {
    transcript::error(error);
    transcript::error(Error("recvMessage() failed"));
    return false;
  }
  // The whole text is in, so the connection is in step: the server can send the next message
  // while this one is filed.
  if (n >= 1 && n < retrCount_) requestedNext_ = requestMessage(n + 1);
  std::vector<Error> errors;
  bool filed = mailFile.file(&errors);
  for (const Error& fault : errors) transcript::error(fault);
  if (n >= 1) {
    if (filed_.size() < static_cast<size_t>(n)) filed_.resize(static_cast<size_t>(n), false);
    filed_[static_cast<size_t>(n) - 1] = filed;
  }
  return true;
}

bool Pop3::deleMessages() {
  if (leaveOnServer_) return true;
  long count = getNumMessages();
  if (count == 0) return false;
  // Only numbers that both STATs know and that were filed in this run: filed_ never reaches
  // past the first count.
  size_t last = count > 0 ? static_cast<size_t>(count) : 0;
  if (last > filed_.size()) last = filed_.size();
  bool anyFiled = std::find(filed_.begin(), filed_.begin() + last, true) != filed_.begin() + last;
  // The server forgets a message for good at QUIT, so its file must be on stable storage first.
  Error flushError;
  if (anyFiled && !mailFolder_.flushFiled(&flushError)) {
    transcript::error(flushError);
    return false;
  }
  // The DELEs go out in groups, each group's replies read before the next is sent: one round
  // trip a group rather than one a message, and never so many unread replies that the server
  // could stall on a full connection.
  std::vector<std::string> group;
  for (size_t n = 1; n <= last; ++n) {
    if (filed_[n - 1]) group.push_back("DELE " + std::to_string(n) + "\r\n");
    if (group.size() == DELE_GROUP_LENGTH || (n == last && !group.empty())) {
      std::string commands;
      for (const std::string& command : group) commands += command;
      if (!send(commands)) return false;
      for (const std::string& command : group) {
        transcript::echo(command);
        // A refused DELE leaves that message on the server; the others are still worth
        // deleting. No reply at all means the connection is gone or out of step.
        std::string reply;
        if (!readReply(&reply)) return false;
      }
      group.clear();
    }
  }
  return true;
}

bool Pop3::quit() {
  const std::string command = "QUIT\r\n";
  if (!send(command)) return false;
  transcript::echo(command);
  recvCommand();
  return true;
}

int Pop3::intLength(long n) {
  int digits = 1;
  while (n > 9) {
    n /= 10;
    ++digits;
  }
  return digits;
}
