#include "pop3.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mail_file.h"
#include "platform.h"
#include "transcript.h"

namespace {

// No message is collected beyond this, so that a server sending without end cannot fill the
// disk.
const size_t MAX_MESSAGE_LENGTH = size_t{1} << 30;
// What a message counts for in the window when STAT gave no size to average.
const size_t DEFAULT_SIZE_ESTIMATE = 64 * 1024;

// The number in reply at offset, read as strtol reads it with `base` (leading blanks skipped;
// base 0 takes 0x as hexadecimal and a leading 0 as octal). 0 when the reply is too short or
// holds no number there. *next, when given, is the offset just past the number.
long numberAt(const std::string& reply, size_t offset, int base, size_t* next = nullptr) {
  if (next != nullptr) *next = offset;
  if (reply.size() <= offset) return 0;
  // A terminated copy, so that the conversion stops at the end of the reply.
  std::string digits = reply.substr(offset);
  char* end = nullptr;
  long value = std::strtol(digits.c_str(), &end, base);
  if (end == digits.c_str()) return 0;
  if (next != nullptr) *next = offset + static_cast<size_t>(end - digits.c_str());
  return value;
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
  report(connection_.resolveError());
}

int Pop3::connectServer() {
  std::vector<Error> errors;
  bool connected = connection_.connectServer(&errors);
  for (const Error& error : errors) report(error);
  lastDoneMs_ = connection_.connectedAtMs();
  return connected ? 1 : 0;
}

void Pop3::report(const Error& error) {
  if (!error.failed()) return;
  // After a stop signal every failure is its consequence: one line says what happened.
  if (platform::stopSignal() != 0) {
    if (!stopReported_) transcript::error(stopError());
    stopReported_ = true;
    return;
  }
  transcript::error(error);
}

void Pop3::queue(const std::string& command, const std::string& name, bool retr) {
  if (batch_.empty()) batchStart_ = pending_.size();
  batch_ += command;
  batch_ += "\r\n";
  // Its end within the batch for now; sendBatch() makes it a position of the connection's.
  pending_.push_back(Pending{name, batch_.size(), nowMs(), retr});
}

void Pop3::sendBatch() {
  if (batch_.empty()) return;
  uint64_t start = connection_.post(batch_) - batch_.size();
  for (size_t i = batchStart_; i < pending_.size(); ++i) pending_[i].mark += start;
  // The password must not linger in freed memory any longer than needed.
  std::fill(batch_.begin(), batch_.end(), '\0');
  batch_.clear();
}

bool Pop3::send(const std::string& command, const std::string& name) {
  queue(command, name);
  sendBatch();
  Error error;
  if (connection_.flushUpTo(pending_.back().mark, nowMs() + connection_.getTimeoutMs(), &error)) {
    return true;
  }
  pending_.pop_back();
  report(error);
  return false;
}

bool Pop3::frontSent() {
  if (pending_.empty()) return false;
  Error error;
  if (connection_.sentUpTo(pending_.front().mark) ||
      connection_.flushUpTo(pending_.front().mark, nowMs() + connection_.getTimeoutMs(), &error)) {
    return true;
  }
  // Commands behind it did not go out either: no reply to them is awaited.
  pending_.pop_front();
  breakOff(error);
  report(error);
  return false;
}

long long Pop3::deadlineOf(const Pending& owed) const {
  // A reply is due once its command went out and the reply before it has been read: commands
  // sent ahead do not shorten the time the server has for each one.
  return std::max(owed.postedMs, lastDoneMs_) + connection_.getTimeoutMs();
}

void Pop3::breakOff(const Error& error) {
  broken_ = true;
  if (error.failed()) {
    brokenReason_ = error.reason().empty() ? error.what() : error.what() + ": " + error.reason();
  } else {
    brokenReason_ = "the server closed the connection";
  }
}

bool Pop3::readReply(std::string* reply) {
  // Without a command owed, the reply read is the greeting, due from the connection.
  Pending owed{"", 0, lastDoneMs_, false};
  if (!pending_.empty()) {
    owed = pending_.front();
    pending_.pop_front();
  }
  if (broken_) {
    if (!owed.name.empty()) report(Error("no reply to " + owed.name, brokenReason_));
    return false;
  }
  Error error;
  bool whole = connection_.recvLine(reply, MAX_REPLY_LENGTH, deadlineOf(owed), &error);
  lastDoneMs_ = nowMs();
  if (!whole) {
    breakOff(error);
    if (error.failed()) {
      report(error);
    } else if (!owed.name.empty()) {
      // The greeting that never came stays silent, as it always was.
      report(Error("no reply to " + owed.name, brokenReason_));
    }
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
  std::string command = "USER " + userId_;
  transcript::echo(command + "\r\n");
  if (!send(command, "USER")) return false;
  return recvCommand();
}

bool Pop3::sendPasswd() {
  transcript::echo("PASS ********\r\n");
  std::string command = "PASS " + passwd_;
  bool sent = send(command, "PASS");
  // The password should not linger in freed memory any longer than needed.
  std::fill(command.begin(), command.end(), '\0');
  return sent && recvCommand();
}

long Pop3::getNumMessages() {
  if (!send("STAT", "STAT")) return -1;
  transcript::echo("STAT\r\n");
  return recvCount();
}

long Pop3::recvCount() {
  statOctets_ = -1;
  std::string reply;
  if (!readReply(&reply) || !checkOK(reply)) return 0;
  // Past "+OK" and whatever the fourth byte is.
  size_t next = 4;
  long count = numberAt(reply, 4, 0, &next);
  if (next > 4) statOctets_ = numberAt(reply, next, 10);
  // -1 means STAT could not be sent; a count below zero from the server means no messages.
  return count < 0 ? 0 : count;
}

long Pop3::getSizeMessage(long n) {
  std::string command = "LIST " + std::to_string(n);
  if (!send(command, command)) return 0;
  transcript::echo(command + "\r\n");
  return recvSize(n);
}

long Pop3::recvSize(long n) {
  std::string reply;
  if (!readReply(&reply) || !checkOK(reply)) return 0;
  // Past "+OK", a blank, the message number as sent and another blank; the number in the reply
  // is not compared with n.
  return numberAt(reply, 4 + intLength(n) + 1, 10);
}

size_t Pop3::windowSize(long listSize) const {
  return listSize > 0 && static_cast<size_t>(listSize) <= MAX_MESSAGE_LENGTH
             ? static_cast<size_t>(listSize)
             : sizeEstimate_;
}

void Pop3::requestMore() {
  while (nextRequest_ <= retrCount_) {
    long ahead = nextRequest_ - 1 - completed_;
    if (ahead > 0 &&
        (ahead >= MAX_MESSAGES_AHEAD || bytesAhead_ + sizeEstimate_ > MAX_BYTES_AHEAD)) {
      break;
    }
    // LIST and RETR go together: what RETR does never depends on LIST's answer.
    std::string number = std::to_string(nextRequest_);
    queue("LIST " + number, "LIST " + number);
    queue("RETR " + number, "RETR " + number, true);
    bytesAhead_ += sizeEstimate_;
    ++nextRequest_;
  }
  // The second STAT is read-only too: it can leave right behind the last RETR, so that its
  // reply is there when the last message is.
  if (nextRequest_ > retrCount_ && !leaveOnServer_ && !statQueued_) {
    queue("STAT", "STAT");
    statQueued_ = true;
  }
  sendBatch();
}

bool Pop3::retrMessages() {
  long count = getNumMessages();
  filed_.clear();
  entries_.clear();
  retrCount_ = count;
  if (count == 0) return false;
  // count is -1 when STAT could not be sent: nothing is fetched, and so nothing gets deleted.
  if (count < 0) return true;
  sizeEstimate_ = statOctets_ > 0 ? static_cast<size_t>(statOctets_) / static_cast<size_t>(count)
                                  : DEFAULT_SIZE_ESTIMATE;
  if (sizeEstimate_ == 0) sizeEstimate_ = 1;
  nextRequest_ = 1;
  completed_ = 0;
  bytesAhead_ = 0;
  requestMore();
  for (long n = 1; n <= count; ++n) {
    std::string number = std::to_string(n);
    long size = 0;
    if (frontSent()) {
      transcript::echo("LIST " + number + "\r\n");
      size = recvSize(n);
      bytesAhead_ = bytesAhead_ + windowSize(size) - sizeEstimate_;
    }
    // A stop ends the download at once, wherever it came.
    if (platform::stopSignal() != 0) {
      report(stopError());
      return false;
    }
    if (!frontSent()) return false;
    transcript::echo("RETR " + number + "\r\n");
    if (!recvCommand()) return false;
    if (!recvMessage(size, n)) return false;
  }
  return true;
}

bool Pop3::recvMessage(long size, long n) {
  // Goes with whatever of the message it wrote early when the text does not arrive whole.
  MailFile mailFile(emailDir_, &mailFolder_);
  // The LIST size lets a short message be gathered without copies (the mail file caps what it
  // reserves); the text never has to fit it.
  if (size > 0) mailFile.reserve(static_cast<size_t>(size) + static_cast<size_t>(size) / 16 + 4096);
  Error error;
  auto sink = [&mailFile](const char* data, size_t length) { mailFile.append(data, length); };
  if (!connection_.recvMessageText(sink, MAX_MESSAGE_LENGTH, &error)) {
    breakOff(error);
    report(error);
    report(Error("recvMessage() failed"));
    return false;
  }
  lastDoneMs_ = nowMs();
  // The whole text is in, so the window has room: the server sends more while this one is filed.
  if (n >= 1 && n <= retrCount_) {
    completed_ = n;
    bytesAhead_ -= std::min(bytesAhead_, windowSize(size));
    requestMore();
  }
  std::vector<Error> errors;
  bool filed = mailFile.file(&errors);
  for (const Error& fault : errors) report(fault);
  reportRecord();
  if (n >= 1) {
    if (filed_.size() < static_cast<size_t>(n)) filed_.resize(static_cast<size_t>(n), false);
    if (entries_.size() < static_cast<size_t>(n)) entries_.resize(static_cast<size_t>(n), -1);
    filed_[static_cast<size_t>(n) - 1] = filed;
    entries_[static_cast<size_t>(n) - 1] = mailFile.recordEntry();
  }
  return true;
}

void Pop3::reportRecord() {
  if (mailFolder_.record() != nullptr) report(mailFolder_.record()->takeError());
}

void Pop3::noteDeleted(const std::string& command) {
  size_t n = static_cast<size_t>(std::strtoul(command.c_str() + strlen("DELE "), nullptr, 10));
  if (mailFolder_.record() != nullptr && n >= 1 && n <= entries_.size()) {
    mailFolder_.record()->noteDeleted(entries_[n - 1]);
  }
}

bool Pop3::deleMessages() {
  // Every message on the server was matched with the record or filed: an entry that none
  // matched is of a message the server no longer has.
  if (mailFolder_.record() != nullptr && retrCount_ > 0) mailFolder_.record()->keepOnlyThisRun();
  if (leaveOnServer_) return true;
  long count;
  if (statQueued_ && !pending_.empty() && pending_.front().name == "STAT") {
    statQueued_ = false;
    if (!frontSent()) return false;
    transcript::echo("STAT\r\n");
    count = recvCount();
  } else {
    count = getNumMessages();
  }
  if (count == 0) return false;
  // Only numbers that both STATs know and that were filed in this run: filed_ never reaches
  // past the first count.
  size_t last = count > 0 ? static_cast<size_t>(count) : 0;
  if (last > filed_.size()) last = filed_.size();
  bool anyFiled = std::find(filed_.begin(), filed_.begin() + last, true) != filed_.begin() + last;
  // The server forgets a message for good at QUIT, so its file must be on stable storage first;
  // and the record too, so that a run that ends after a DELE finds the message filed.
  Error flushError;
  bool flushed = !anyFiled || mailFolder_.flushFiled(&flushError);
  report(flushError);
  reportRecord();
  if (!flushed) return false;
  if (!anyFiled) return true;
  if (platform::stopSignal() != 0) {
    report(stopError());
    return false;
  }
  // Every DELE goes out at once and QUIT right behind them: the server answers them in order,
  // and each reply still stands right after its own command in the transcript.
  for (size_t n = 1; n <= last; ++n) {
    if (!filed_[n - 1]) continue;
    std::string command = "DELE " + std::to_string(n);
    queue(command, command);
  }
  queue("QUIT", "QUIT");
  quitQueued_ = true;
  sendBatch();
  while (pending_.size() > 1) {
    if (!frontSent()) return false;
    std::string command = pending_.front().name;
    transcript::echo(command + "\r\n");
    // A refused DELE leaves that message on the server; the others are still worth
    // deleting. No reply at all means the connection is gone or out of step.
    std::string reply;
    if (!readReply(&reply)) return false;
    if (checkOK(reply)) noteDeleted(command);
  }
  return true;
}

void Pop3::dropPending() {
  // QUIT's own entry is the last.
  while (pending_.size() > 1) {
    Pending owed = pending_.front();
    pending_.pop_front();
    if (broken_) continue;
    std::string reply;
    Error error;
    bool read = connection_.recvLine(&reply, MAX_REPLY_LENGTH, deadlineOf(owed), &error);
    if (read && owed.retr && checkOK(reply)) {
      read = connection_.recvMessageText([](const char*, size_t) {}, MAX_MESSAGE_LENGTH, &error);
    }
    lastDoneMs_ = nowMs();
    if (!read) breakOff(error);
  }
}

bool Pop3::quitAtOnce() {
  report(stopError());
  // Whatever has not begun to go out stays here: no further DELE reaches the server.
  connection_.dropUnsent();
  uint64_t mark = 0;
  if (quitQueued_ && !pending_.empty() && pending_.back().mark <= connection_.postedUpTo()) {
    mark = pending_.back().mark;
  } else {
    mark = connection_.post("QUIT\r\n");
  }
  pending_.clear();
  quitQueued_ = false;
  if (!connection_.sentUpTo(mark)) return false;
  transcript::echo("QUIT\r\n");
  return true;
}

bool Pop3::quit() {
  bool sent = sendQuit();
  // The end of the run: what it filed and the record go to stable storage (with mail left on
  // the server, for the first time).
  Error flushError;
  mailFolder_.flushFiled(&flushError);
  report(flushError);
  reportRecord();
  return sent;
}

bool Pop3::sendQuit() {
  if (platform::stopSignal() != 0) return quitAtOnce();
  if (!quitQueued_) {
    queue("QUIT", "QUIT");
    sendBatch();
    quitQueued_ = true;
  }
  // The replies to commands that went out ahead of a download that stopped come before QUIT's:
  // they are read and dropped. A broken connection is not read any more.
  dropPending();
  if (platform::stopSignal() != 0) return quitAtOnce();
  quitQueued_ = false;
  Error error;
  if (!connection_.flushUpTo(pending_.back().mark, nowMs() + connection_.getTimeoutMs(), &error)) {
    pending_.clear();
    report(error);
    return false;
  }
  transcript::echo("QUIT\r\n");
  std::string reply;
  // Only now does the server forget the messages it deleted; so does the record.
  if (readReply(&reply) && checkOK(reply) && mailFolder_.record() != nullptr) {
    mailFolder_.record()->dropDeleted();
  }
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
