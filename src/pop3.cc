#include "pop3.h"

#include <algorithm>

#include "mail_file.h"
#include "platform.h"
#include "reply_line.h"
#include "sasl.h"
#include "transcript.h"

using reply_line::judge;
using reply_line::numberAt;
using reply_line::shown;
using reply_line::Verdict;

Pop3::Pop3(const std::string& hostName, int portNumber, const std::string& userId,
           const std::string& passwd, const std::string& emailDir, bool leaveOnServer,
           const SessionLimits& limits)
    : connection_(hostName, portNumber, limits.timeoutMs),
      hostName_(hostName),
      portNumber_(portNumber),
      userId_(userId),
      passwd_(passwd),
      emailDir_(emailDir),
      leaveOnServer_(leaveOnServer),
      limits_(limits),
      mailFolder_(MailFolder::Create()) {
  if (limits_.messagesAhead < 1) limits_.messagesAhead = 1;
  // What the run printed goes out before it waits for the server.
  connection_.setBeforeWait(transcript::flush);
  Error resolved = connection_.resolve();
  unresolved_ = resolved.failed();
  report(resolved);
}

int Pop3::connectServer() {
  // The name that could not be resolved has had its line: nothing is tried, and nothing more
  // said.
  if (unresolved_) return 0;
  Error error = connection_.connectServer();
  report(error);
  lastDoneMs_ = connection_.connectedAtMs();
  return error.failed() ? 0 : 1;
}

void Pop3::report(const Error& error) {
  if (!error.failed()) return;
  // After a stop signal every failure is its consequence: one line says what happened.
  if (platform::stopSignal() != 0) {
    if (!stopReported_) {
      transcript::error(stopError());
    }
    stopReported_ = true;
    return;
  }
  transcript::error(error);
}

void Pop3::reportRecord(const Error& error) {
  if (error.failed() && filer_.claimRecordReport()) report(error);
}

std::string Pop3::commandName(Command command, long number) {
  switch (command) {
    case Command::GREETING:
      return "";
    case Command::STLS:
      return "STLS";
    case Command::USER:
      return "USER";
    case Command::PASS:
      return "PASS";
    case Command::AUTH:
      return "AUTH";
    case Command::AUTH_RESPONSE:
      return "the AUTH response";
    case Command::AUTH_CANCEL:
      return "the AUTH cancel";
    case Command::CAPA:
      return "CAPA";
    case Command::STAT:
      return "STAT";
    case Command::UIDL:
      return "UIDL";
    case Command::LIST:
      return "LIST " + std::to_string(number);
    case Command::RETR:
      return "RETR " + std::to_string(number);
    case Command::DELE:
      return "DELE " + std::to_string(number);
    case Command::QUIT:
      return "QUIT";
  }
  return "";
}

std::string Pop3::commandLine(Command command, long number) const {
  if (command == Command::USER) return "USER " + userId_;
  if (command == Command::PASS) return "PASS " + passwd_;
  if (command == Command::AUTH) return "AUTH " + sasl::mechanismName(auth_);
  if (command == Command::AUTH_RESPONSE) {
    return sasl::authResponse(auth_, userId_, passwd_, hostName_, portNumber_);
  }
  if (command == Command::AUTH_CANCEL) return "*";
  return commandName(command, number);
}

void Pop3::queue(Command command, long number) {
  if (batch_.empty()) batchStart_ = pending_.size();
  std::string line = commandLine(command, number);
  batch_ += line;
  batch_ += "\r\n";
  // The password must not linger in freed memory any longer than needed.
  std::fill(line.begin(), line.end(), '\0');
  // Its end within the batch for now; sendBatch() makes it a position of the connection's.
  pending_.push_back(Pending{command, number, batch_.size(), platform::nowMs()});
}

void Pop3::sendBatch() {
  if (batch_.empty()) return;
  uint64_t start = connection_.post(batch_) - batch_.size();
  for (size_t i = batchStart_; i < pending_.size(); ++i) pending_[i].mark += start;
  // The password must not linger in freed memory any longer than needed.
  std::fill(batch_.begin(), batch_.end(), '\0');
  batch_.clear();
}

bool Pop3::send(Command command, long number) {
  queue(command, number);
  sendBatch();
  Error error = connection_.sendStream(pending_.back().mark,
                                       platform::nowMs() + connection_.getTimeoutMs());
  if (!error.failed()) return true;
  pending_.pop_back();
  report(error);
  return false;
}

bool Pop3::frontSent() {
  if (pending_.empty()) return false;
  if (connection_.sentUpTo(pending_.front().mark)) return true;
  Error error = connection_.sendStream(pending_.front().mark,
                                       platform::nowMs() + connection_.getTimeoutMs());
  if (!error.failed()) return true;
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
  brokenReason_ = connection_.lastEnd() == Connection::End::CLOSED
                      ? "the server closed the connection"
                      : error.text();
}

void Pop3::outOfStep(const std::string& what) {
  report(Error(Error::Kind::kProtocol, "the server is out of step", what));
  broken_ = true;
  outOfStep_ = true;
}

bool Pop3::readReply(std::string* reply) {
  // Without a command owed, the reply read is the greeting, due from the connection.
  Pending owed{Command::GREETING, 0, 0, lastDoneMs_};
  if (!pending_.empty()) {
    owed = pending_.front();
    pending_.pop_front();
  }
  const std::string name = commandName(owed.command, owed.number);
  if (broken_) {
    // Out of step, no reply can be told from another: none is awaited.
    if (owed.command != Command::GREETING && !outOfStep_) {
      report(Error(Error::Kind::kConnection, "no reply to " + name, brokenReason_));
    }
    return false;
  }
  Error error = connection_.recvLine(reply, MAX_REPLY_LENGTH, deadlineOf(owed));
  lastDoneMs_ = platform::nowMs();
  if (error.failed()) {
    bool closedBetweenLines = connection_.lastEnd() == Connection::End::CLOSED;
    breakOff(error);
    if (!closedBetweenLines) {
      report(error);
    } else if (owed.command != Command::GREETING) {
      report(Error(Error::Kind::kConnection, "no reply to " + name, brokenReason_));
    } else {
      // A server that closes before its greeting ends the session before it began (busy, or
      // refusing this client): worth trying again later.
      report(Error(Error::Kind::kConnection, "no greeting from " + connection_.serverName(),
                   brokenReason_));
    }
    return false;
  }
  return takeReply(owed, *reply);
}

bool Pop3::takeReply(const Pending& owed, const std::string& reply) {
  transcript::echo(shown(reply));
  // AUTH and its response may be answered with a continuation: "+", a blank and base64.
  if ((owed.command == Command::AUTH || owed.command == Command::AUTH_RESPONSE) &&
      sasl::isContinuation(reply)) {
    return true;
  }
  switch (judge(reply)) {
    case Verdict::POSITIVE:
      break;
    case Verdict::NEGATIVE:
      if (std::optional<Error::Kind> refusal = refusalOf(owed.command)) transcript::fail(*refusal);
      break;
    case Verdict::OUT_OF_STEP:
      outOfStep((owed.command == Command::GREETING
                     ? std::string("the greeting")
                     : commandName(owed.command, owed.number) + " was answered") +
                " with neither +OK nor -ERR");
      return false;
  }
  return true;
}

std::optional<Error::Kind> Pop3::refusalOf(Command command) {
  // Every command a session sends is one the run needs: a refusal leaves it undone. No default,
  // so that a command added later gets its own answer here.
  switch (command) {
    case Command::USER:
    case Command::PASS:
    case Command::AUTH_RESPONSE:
    case Command::AUTH_CANCEL:
      return Error::Kind::kLogin;
    case Command::AUTH:
      // Refused at once, the mechanism may be one the server does not offer: authRefused()
      // tells.
    case Command::CAPA:
      // Only asked to explain a refused AUTH; a refusal explains as much.
      return std::nullopt;
    case Command::STLS:
      // The line that says so follows (login()). A server without STLS will not have it next
      // time either.
      return Error::Kind::kUnavailable;
    case Command::UIDL:
      // A server without unique ids is served by content, as it always can be: nothing is left
      // undone.
      return std::nullopt;
    case Command::GREETING:
    case Command::STAT:
    case Command::LIST:
    case Command::RETR:
    case Command::DELE:
    case Command::QUIT:
      break;
  }
  return Error::Kind::kRefused;
}

bool Pop3::recvCommand() {
  std::string reply;
  return readReply(&reply) && checkOK(reply);
}

bool Pop3::checkOK(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }

long Pop3::getNumMessages() {
  if (!send(Command::STAT)) return -1;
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
  // Most likely a reply meant for another command: a stray line before STAT's own.
  if (next == 4) {
    outOfStep("STAT was answered without a message count");
    return 0;
  }
  size_t end = next;
  long octets = numberAt(reply, next, 10, &end);
  if (end > next) statOctets_ = octets < 0 ? 0 : octets;
  // -1 means STAT could not be sent; a count below zero from the server means no messages.
  return count < 0 ? 0 : count;
}

long Pop3::getSizeMessage(long n) {
  if (!send(Command::LIST, n)) return 0;
  transcript::echo(commandName(Command::LIST, n) + "\r\n");
  return recvSize(n);
}

long Pop3::recvSize(long n) {
  std::string reply;
  if (!readReply(&reply) || !checkOK(reply)) return 0;
  std::string wrong = misnumbered(reply, n);
  if (!wrong.empty()) {
    outOfStep(wrong);
    return 0;
  }
  return sizeIn(reply);
}

std::string Pop3::misnumbered(const std::string& reply, long n) {
  if (!checkOK(reply)) return "";
  // Past "+OK" and whatever the fourth byte is: the message number, then the size. Another
  // number is the reply to another command, a line out of place before LIST's own.
  size_t next = 4;
  long number = numberAt(reply, 4, 10, &next);
  if (next != 4 && number == n) return "";
  return commandName(Command::LIST, n) + " was answered " +
         (next == 4 ? std::string("without a message number")
                    : "for message " + std::to_string(number));
}

long Pop3::sizeIn(const std::string& reply) {
  size_t next = 4;
  numberAt(reply, 4, 10, &next);
  return numberAt(reply, next, 10);
}

bool Pop3::flushFiled() {
  Filer::Flushed flushed = flushFiledQuietly();
  reportFlushed(flushed);
  return !flushed.error.failed();
}

Filer::Flushed Pop3::flushFiledQuietly() {
  // The filing is done with the record until more messages are handed to it.
  Filer::Flushed flushed = filer_.flush(downloadComplete_);
  downloadComplete_ = false;
  return flushed;
}

void Pop3::reportFlushed(const Filer::Flushed& flushed) {
  report(flushed.unfiled);
  report(flushed.error);
  reportRecord(flushed.record);
}

bool Pop3::deleMessages() {
  StateRecord* record = mailFolder_.record();
  // Every message on the server was matched with the record or filed: an entry that none
  // matched is of a message the server no longer has. Which entries those are is known once
  // the filing has taken every message, at the next flush.
  downloadComplete_ = retrCount_ > 0 && !partial_;
  if (leaveOnServer_ && (keepDays_ <= 0 || record == nullptr)) return true;
  // Which messages go: every one filed, or with mail left on the server, those filed long enough
  // ago (a message filed now is not; one of an older record counts from the run that read it).
  std::vector<bool> old;
  bool flushed = false;
  if (leaveOnServer_) {
    // What became of each message, and the record's entries, are the committer's until the
    // filing is flushed: only then may this thread read them.
    if (!flushFiled()) return false;
    flushed = true;
    const int64_t cutoff = record->now() - static_cast<int64_t>(keepDays_) * 86400;
    bool any = false;
    old.assign(static_cast<size_t>(std::max(retrCount_, 0L)) + 1, false);
    for (long n = 1; n <= retrCount_; ++n) {
      Filer::Outcome outcome = filer_.outcome(n);
      if (!outcome.filed || outcome.entry < 0) continue;
      int64_t filed = record->filedAt(outcome.entry);
      old[static_cast<size_t>(n)] = filed != 0 && filed <= cutoff;
      any = any || old[static_cast<size_t>(n)];
    }
    // Nothing to delete: the session is the one that leaves all its mail there.
    if (!any) return true;
  }
  auto goes = [&](size_t n) {
    return filer_.outcome(static_cast<long>(n)).filed && (!leaveOnServer_ || old[n]);
  };
  long count;
  if (statQueued_ && !pending_.empty() && pending_.front().command == Command::STAT) {
    statQueued_ = false;
    if (!frontSent()) return false;
    transcript::echo("STAT\r\n");
    count = recvCount();
  } else {
    count = getNumMessages();
  }
  if (count == 0) return false;
  // The server forgets a message for good at QUIT, so its file must be on stable storage first;
  // and the record too, so that a run that ends after a DELE finds the message filed. Only then
  // is it known which messages were filed.
  if (!flushed && !flushFiled()) return false;
  // Only numbers that both STATs know and that were filed in this run (or known by their
  // unique ids to an earlier one).
  size_t last = count > 0 ? static_cast<size_t>(count) : 0;
  if (last > static_cast<size_t>(std::max(retrCount_, 0L))) {
    last = static_cast<size_t>(std::max(retrCount_, 0L));
  }
  // Messages filed in this run that the second STAT no longer counts are not deleted: their
  // numbers may name other messages now. The record knows them, so a later run deletes them.
  long beyond = 0;
  for (long n = static_cast<long>(last) + 1; n <= retrCount_; ++n) {
    if (goes(static_cast<size_t>(n))) ++beyond;
  }
  if (beyond > 0) {
    report(Error(Error::Kind::kConnection,
                 "STAT now counts " + std::to_string(count) + " of the " +
                     std::to_string(retrCount_) + " messages it counted before the download",
                 std::to_string(beyond) + (beyond == 1 ? " message is" : " messages are") +
                     " filed but left on the server, for the next run to delete"));
  }
  bool anyFiled = false;
  for (size_t n = 1; n <= last && !anyFiled; ++n) anyFiled = goes(n);
  if (!anyFiled) return true;
  if (platform::stopSignal() != 0) {
    report(stopError());
    return false;
  }
  // DELEs go out ahead of their replies, as many as the window allows, and QUIT right behind
  // the last: the server answers them in order, and each reply still stands right after its own
  // command in the transcript. The window keeps what a mailbox of any size has in flight small.
  const size_t window = static_cast<size_t>(std::max(1L, limits_.messagesAhead));
  size_t nextDele = 1;
  size_t ahead = 0;
  auto sendMore = [&] {
    for (; ahead < window && nextDele <= last; ++nextDele) {
      if (!goes(nextDele)) continue;
      queue(Command::DELE, static_cast<long>(nextDele));
      ++ahead;
    }
    if (nextDele > last && !quitQueued_) {
      queue(Command::QUIT);
      quitQueued_ = true;
    }
    sendBatch();
  };
  sendMore();
  while (ahead > 0) {
    if (!frontSent()) return false;
    Pending dele = pending_.front();
    transcript::echo(commandName(dele.command, dele.number) + "\r\n");
    // A refused DELE leaves that message on the server; the others are still worth
    // deleting. No reply at all means the connection is gone or out of step.
    std::string reply;
    if (!readReply(&reply)) return false;
    --ahead;
    // The server forgets message n at QUIT's +OK; so does the record then.
    if (checkOK(reply) && record != nullptr) {
      record->noteDeleted(filer_.outcome(dele.number).entry);
    }
    // More go out once an eighth of the window is free, not one at a time.
    if (nextDele <= last && ahead <= window - std::max<size_t>(1, window / 8)) sendMore();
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
    Error error = connection_.recvLine(&reply, MAX_REPLY_LENGTH, deadlineOf(owed));
    if (!error.failed() && judge(reply) == Verdict::OUT_OF_STEP) {
      // The run has said why it stopped already; nothing more can be read in step.
      broken_ = true;
      outOfStep_ = true;
      continue;
    }
    if (!error.failed() && owed.command == Command::RETR && checkOK(reply)) {
      error = connection_.recvMessageText([](const char*, size_t) {}, limits_.messageLength);
    }
    lastDoneMs_ = platform::nowMs();
    if (error.failed()) breakOff(error);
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
  // After an STLS handshake that failed, the stream is neither plain nor TLS: nothing more can
  // go out on it, QUIT included.
  bool sent = !tlsBroken_ && sendQuit();
  // The end of the run: what it filed and the record go to stable storage (with mail left on
  // the server, for the first time).
  flushFiled();
  return sent;
}

bool Pop3::sendQuit() {
  if (platform::stopSignal() != 0) return quitAtOnce();
  if (!quitQueued_) {
    queue(Command::QUIT);
    sendBatch();
    quitQueued_ = true;
  }
  // The replies to commands that went out ahead of a download that stopped come before QUIT's:
  // they are read and dropped. A broken connection is not read any more.
  dropPending();
  if (platform::stopSignal() != 0) return quitAtOnce();
  quitQueued_ = false;
  Error error = connection_.sendStream(pending_.back().mark,
                                       platform::nowMs() + connection_.getTimeoutMs());
  if (error.failed()) {
    pending_.clear();
    report(error);
    return false;
  }
  transcript::echo("QUIT\r\n");
  // While the server ends the session, what was filed goes to stable storage: nothing the
  // server still does depends on it (whatever it deletes was flushed before its DELE). What goes
  // wrong is said after QUIT's reply, where the end of the run says it.
  Filer::Flushed flushed = flushFiledQuietly();
  std::string reply;
  bool forgotten = readReply(&reply) && checkOK(reply);
  reportFlushed(flushed);
  // Only now does the server forget the messages it deleted; so does the record.
  if (forgotten && mailFolder_.record() != nullptr) mailFolder_.record()->dropDeleted();
  return true;
}
