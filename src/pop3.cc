#include "pop3.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "mail_file.h"
#include "platform.h"
#include "reply_line.h"
#include "sasl.h"
#include "transcript.h"

using reply_line::judge;
using reply_line::numberAt;
using reply_line::shown;
using reply_line::Verdict;

namespace {

// How many bytes of the UIDL listing's lines are echoed in one write at most.
const size_t ECHO_BATCH_LENGTH = 64 * 1024;
// The longest UIDL listing line the transcript shows: room for a message number, the longest
// id a record keeps and some blanks. A longer one is read without being shown, so that a broken
// server's listing cannot fill the transcript.
const size_t MAX_SHOWN_LISTING_LINE = 512;
// What a message counts for in the window when STAT gave no size to average.
const size_t DEFAULT_SIZE_ESTIMATE = 64 * 1024;

// Message `n` came to `error` before its text was whole: what became of it, and why.
Error notWhole(long n, const Error& error) {
  return Error(error.kind(), "message " + std::to_string(n) + " did not arrive whole",
               error.text() + "; it stays on the server", error.errnoValue());
}

}  // namespace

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

bool Pop3::sendUserId() {
  transcript::echo(commandLine(Command::USER, 0) + "\r\n");
  return send(Command::USER) && recvCommand();
}

bool Pop3::sendPasswd() {
  transcript::echo("PASS ********\r\n");
  return send(Command::PASS) && recvCommand();
}

void Pop3::useLogin(TlsMode tls, AuthMechanism auth, const TlsTrust& trust) {
  startTls_ = tls == TlsMode::kStartTls;
  auth_ = auth;
  connection_.setTls(tls == TlsMode::kImplicit, trust);
}

bool Pop3::login() {
  if (startTls_) {
    transcript::echo("STLS\r\n");
    if (!send(Command::STLS)) return false;
    std::string reply;
    if (!readReply(&reply)) return false;
    if (!checkOK(reply)) {
      // A server without STLS will not have it next time either.
      report(Error(Error::Kind::kUnavailable,
                   "the server refused STLS, so no user name or password was sent",
                   "write tls implicit and port 995 if the server offers POP3S, or tls none to "
                   "send the password unprotected"));
      return false;
    }
    Error error = connection_.startTls();
    if (error.failed()) {
      broken_ = true;
      tlsBroken_ = true;
      brokenReason_ = error.text();
      // A certificate refused says what to do already.
      report(Error(error.kind(), "STLS: " + error.text(),
                   error.kind() == Error::Kind::kUnavailable
                       ? "no user name or password was sent"
                       : "no user name or password was sent; for a server with a certificate of "
                         "its own write ca-file \"/path/ca.pem\" or tls-fingerprint "
                         "SHA256:<digest>"));
      return false;
    }
  }
  if (auth_ == AuthMechanism::kUser) return sendUserId() && sendPasswd();
  return sendAuth();
}

bool Pop3::sendAuth() {
  transcript::echo(commandLine(Command::AUTH, 0) + "\r\n");
  std::string reply;
  if (!send(Command::AUTH) || !readReply(&reply)) return false;
  if (!sasl::isContinuation(reply)) return checkOK(reply) || authRefused();
  transcript::echo("********\r\n");
  reply.clear();
  if (!send(Command::AUTH_RESPONSE) || !readReply(&reply)) return false;
  if (!sasl::isContinuation(reply)) return checkOK(reply);
  // A challenge after the response explains the failure; the exchange ends with "*".
  size_t end = reply.find_last_not_of("\r\n");
  std::string reason = sasl::challengeReason(
      sasl::base64Decode(reply.substr(2, end == std::string::npos ? 0 : end - 1)));
  transcript::echo("*\r\n");
  if (send(Command::AUTH_CANCEL)) {
    std::string ignored;
    readReply(&ignored);
  }
  transcript::error(
      Error(Error::Kind::kLogin, "AUTH " + sasl::mechanismName(auth_) + " refused",
            "the server says " + (reason.empty() ? std::string("nothing more") : reason) +
                "; check the user name and get a fresh token from the password-command"));
  return false;
}

bool Pop3::authRefused() {
  bool listed = false;
  bool user = false;
  std::vector<std::string> sasl;
  if (!askCapabilities(&listed, &sasl, &user)) return false;
  const std::string mechanism = sasl::mechanismName(auth_);
  for (const std::string& offered : sasl) {
    if (strcasecmp(offered.c_str(), mechanism.c_str()) == 0) {
      // Offered, and refused all the same: a login refusal, as the echoed reply says.
      transcript::fail(Error::Kind::kLogin);
      return false;
    }
  }
  // What the settings can say instead, of what the server offers.
  std::vector<std::string> instead;
  std::string offers;
  for (const std::string& offered : sasl) {
    // Its bytes as an echoed line shows them: the server chose them.
    offers += (offers.empty() ? "" : " ") + shown(offered);
    for (const char* known : {"PLAIN", "XOAUTH2", "OAUTHBEARER"}) {
      if (strcasecmp(offered.c_str(), known) == 0) {
        std::string name = known;
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        instead.push_back("auth " + name);
      }
    }
  }
  if (user || !listed) instead.push_back("auth user (USER and PASS)");
  std::string said = !listed        ? "it refused CAPA, so it names none"
                     : sasl.empty() ? "it names none"
                                    : "it offers " + offers;
  std::string write;
  for (size_t i = 0; i < instead.size(); ++i) {
    write += (i == 0 ? "" : i + 1 == instead.size() ? " or " : ", ") + instead[i];
  }
  report(Error(Error::Kind::kUnavailable,
               "the server does not offer AUTH " + mechanism + ", so no password or token was sent",
               said + (write.empty() ? "; none of them is a login mailtrawl knows"
                                     : "; write " + write + " in the settings")));
  return false;
}

bool Pop3::askCapabilities(bool* listed, std::vector<std::string>* sasl, bool* user) {
  transcript::echo("CAPA\r\n");
  std::string reply;
  if (!send(Command::CAPA) || !readReply(&reply)) return false;
  *listed = checkOK(reply);
  if (!*listed) return true;
  // The listing, a capability a line up to a line holding ".", is bound like a reply: each line
  // within the reply's length and time, and no more lines than CAPA_MAX_LINES.
  for (int lines = 0;; ++lines) {
    std::string line;
    Error error =
        connection_.recvLine(&line, MAX_REPLY_LENGTH, lastDoneMs_ + connection_.getTimeoutMs());
    bool endLine = !error.failed() && (line == ".\r\n" || line == ".\n");
    if (!error.failed() && !endLine && lines >= CAPA_MAX_LINES) {
      error = Error(Error::Kind::kProtocol,
                    "it goes on past " + std::to_string(CAPA_MAX_LINES) + " lines");
    }
    if (error.failed()) {
      breakOff(error);
      report(Error(error.kind(), "the CAPA listing did not arrive whole", brokenReason_));
      return false;
    }
    lastDoneMs_ = platform::nowMs();
    transcript::echo(shown(line));
    if (endLine) return true;
    // "SASL PLAIN XOAUTH2", "USER": a name, then its arguments, blank-separated.
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
      size_t end = line.find_first_of(" \t\r\n", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
    if (words.empty()) continue;
    if (strcasecmp(words[0].c_str(), "USER") == 0) *user = true;
    if (strcasecmp(words[0].c_str(), "SASL") == 0) sasl->assign(words.begin() + 1, words.end());
  }
}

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

size_t Pop3::windowSize(long listSize) const {
  return listSize > 0 && static_cast<size_t>(listSize) <= limits_.messageLength
             ? static_cast<size_t>(listSize)
             : sizeEstimate_;
}

bool Pop3::unlistedWithinLimit() const {
  return statOctets_ >= 0 &&
         static_cast<unsigned long>(statOctets_ - listedOctets_) <= limits_.messageLength;
}

void Pop3::requestMore() {
  const long total = static_cast<long>(wanted_.size());
  // Whether RETR may go out for a message whose LIST has not answered: no message still to be
  // listed can be over the length limit, so none that is too long to file is asked for.
  const bool unlistedFit = unlistedWithinLimit();
  // RETRs go out in message order, for messages whose LIST went out: as each LIST answers
  // with a size within the limit (or at once while every unlisted message fits), as far as the
  // window allows; but always the next message to be read.
  while (retrDecided_ < listSent_) {
    Ahead& next = ahead_[static_cast<size_t>(retrDecided_ - turn_)];
    if (!next.answered && !unlistedFit) break;
    if (next.answered && next.size > 0 &&
        static_cast<unsigned long>(next.size) > limits_.messageLength) {
      // Too long to file: never asked for; its turn says so.
      ++retrDecided_;
      continue;
    }
    size_t cost = next.answered ? windowSize(next.size) : sizeEstimate_;
    long inFlight = retrDecided_ - completed_;
    if (inFlight > 0 &&
        (inFlight >= limits_.messagesAhead || bytesAhead_ + cost > limits_.bytesAhead)) {
      break;
    }
    queue(Command::RETR, next.number);
    next.retrSent = true;
    next.cost = cost;
    bytesAhead_ += cost;
    ++retrDecided_;
  }
  if (retrDecided_ == listSent_ && unlistedFit) {
    // LIST and RETR go together, as many as the window has room for, counted at STAT's average
    // until LIST has answered.
    long room = 0;
    size_t roomBytes = 0;
    for (long next = listSent_; next < total; ++next) {
      long ahead = next - completed_;
      if (ahead > 0 && (ahead >= limits_.messagesAhead ||
                        bytesAhead_ + roomBytes + sizeEstimate_ > limits_.bytesAhead)) {
        break;
      }
      ++room;
      roomBytes += sizeEstimate_;
    }
    // Commands go out in batches: while enough is in flight to keep the server busy, the window
    // waits until an eighth of it is free rather than sending one message's commands at a time.
    bool inFlight = listSent_ > completed_;
    bool reachesTheEnd = listSent_ + room >= total;
    if (!inFlight || reachesTheEnd || room >= std::max(1L, limits_.messagesAhead / 8) ||
        roomBytes >= limits_.bytesAhead / 8) {
      for (long i = 0; i < room; ++i) {
        long n = wanted_[static_cast<size_t>(listSent_)];
        queue(Command::LIST, n);
        queue(Command::RETR, n);
        ahead_.push_back(Ahead{n, false, true, 0, sizeEstimate_, ""});
        bytesAhead_ += sizeEstimate_;
        ++listSent_;
        ++retrDecided_;
      }
    }
  } else if (!unlistedFit) {
    // A message not listed yet may be over the length limit: LIST runs ahead alone, as far as
    // the window of messages reaches, so that each RETR can go out as soon as its LIST answers
    // and the length limit never costs a round trip a message.
    long room = std::min(total, completed_ + limits_.messagesAhead) - listSent_;
    // In batches too, unless nothing is in flight.
    if (listSent_ > completed_ && room < std::max(1L, limits_.messagesAhead / 8) &&
        listSent_ + room < total) {
      room = 0;
    }
    for (long i = 0; i < room; ++i) {
      long n = wanted_[static_cast<size_t>(listSent_)];
      queue(Command::LIST, n);
      ahead_.push_back(Ahead{n, false, false, 0, 0, ""});
      ++listSent_;
    }
  }
  // The second STAT is read-only too: it can leave right behind the last RETR, so that its
  // reply is there when the last message is.
  if (retrDecided_ >= total && listSent_ >= total && !leaveOnServer_ && !statQueued_) {
    queue(Command::STAT);
    statQueued_ = true;
  }
  sendBatch();
}

void Pop3::noteListed(Ahead* listed, const std::string& reply) {
  listed->answered = true;
  listed->reply = reply;
  listed->size = checkOK(reply) ? sizeIn(reply) : 0;
  if (listed->retrSent) {
    // The window counted it at STAT's average so far.
    size_t cost = windowSize(listed->size);
    bytesAhead_ = bytesAhead_ - std::min(bytesAhead_, listed->cost) + cost;
    listed->cost = cost;
  }
  if (listed->size > 0 && listedOctets_ < statOctets_) {
    listedOctets_ += std::min(listed->size, statOctets_ - listedOctets_);
  }
}

bool Pop3::readListsAhead() {
  while (!broken_ && !pending_.empty() && pending_.front().command == Command::LIST) {
    Pending owed = pending_.front();
    long index = listRead_;
    if (index >= listSent_ || ahead_[static_cast<size_t>(index - turn_)].number != owed.number) {
      break;
    }
    if (!frontSent()) return false;
    pending_.pop_front();
    std::string reply;
    Error error = connection_.recvLine(&reply, MAX_REPLY_LENGTH, deadlineOf(owed));
    lastDoneMs_ = platform::nowMs();
    if (error.failed()) {
      // No LIST behind it is answered either; the reply the session waits for says what
      // became of the connection.
      breakOff(error);
      while (!pending_.empty() && pending_.front().command == Command::LIST) pending_.pop_front();
      return true;
    }
    std::string wrong = judge(reply) == Verdict::OUT_OF_STEP
                            ? commandName(Command::LIST, owed.number) +
                                  " was answered with neither +OK nor -ERR"
                            : misnumbered(reply, owed.number);
    if (!wrong.empty()) {
      // Nothing after it can be read in step, the RETR the session waits for included.
      outOfStep(wrong);
      return false;
    }
    noteListed(&ahead_[static_cast<size_t>(index - turn_)], reply);
    ++listRead_;
    requestMore();
  }
  return true;
}

bool Pop3::dropRetr(long n) {
  if (!readListsAhead() || !frontSent()) return false;
  Pending owed = pending_.front();
  pending_.pop_front();
  if (broken_) return false;
  std::string reply;
  Error error = connection_.recvLine(&reply, MAX_REPLY_LENGTH, deadlineOf(owed));
  if (!error.failed() && judge(reply) == Verdict::OUT_OF_STEP) {
    outOfStep(commandName(Command::RETR, n) + " was answered with neither +OK nor -ERR");
    return false;
  }
  if (!error.failed() && checkOK(reply)) {
    error = connection_.recvMessageText([](const char*, size_t) {}, limits_.messageLength);
  }
  lastDoneMs_ = platform::nowMs();
  if (error.failed()) {
    breakOff(error);
    report(error.kind() == Error::Kind::kInterrupted ? error : notWhole(n, error));
    return false;
  }
  return true;
}

bool Pop3::retrMessages() {
  // With mail left on the server, a file the record does not know would be filed again by
  // every later run: it gets its name only with its entry durable, and once the record cannot
  // be written nothing more is filed.
  mailFolder_.setNamesNeedRecord(leaveOnServer_);
  // The filing's threads start before the download, so that starting them never holds it up.
  filer_.start();
  long count = getNumMessages();
  wanted_.clear();
  uids_ = UniqueIdList();
  listed_ = false;
  partial_ = false;
  retrCount_ = count;
  if (count == 0) return false;
  // count is -1 when STAT could not be sent: nothing is fetched, and so nothing gets deleted.
  if (count < 0) return true;
  // Whatever the server claims, a run holds a few bytes for at most so many messages; the
  // rest waits on the server for a later run.
  long taken = std::min(count, std::max(1L, limits_.messagesPerRun));
  filer_.expect(taken);
  // With mail left on the server, the server's unique ids tell which messages an earlier run
  // filed: only the others are retrieved. So they do in a run that deletes, when the record
  // knows messages by their ids that may still be there (left by such runs, or by a run that
  // ended before the server confirmed their deletion): those are only deleted. Without such
  // entries the ids would spare nothing, and the session stays one without UIDL.
  const StateRecord* record = mailFolder_.record();
  bool knownByIds = record != nullptr && record->holdsUniqueIds();
  if ((leaveOnServer_ || knownByIds) && !listUniqueIds(count, &taken)) return false;
  if (taken < count) reportPartial(count, taken);
  count = taken;
  retrCount_ = count;
  for (long n = 1; n <= count; ++n) {
    if (!filer_.outcome(n).filed) wanted_.push_back(static_cast<uint32_t>(n));
  }
  sizeEstimate_ = statOctets_ > 0 ? static_cast<size_t>(statOctets_) / static_cast<size_t>(count)
                                  : DEFAULT_SIZE_ESTIMATE;
  if (sizeEstimate_ == 0) sizeEstimate_ = 1;
  ahead_.clear();
  turn_ = 0;
  listSent_ = 0;
  listRead_ = 0;
  retrDecided_ = 0;
  completed_ = 0;
  bytesAhead_ = 0;
  listedOctets_ = 0;
  requestMore();
  for (long n : wanted_) {
    // The session reads in the order the server answers; the transcript shows each message's
    // LIST, its reply and its RETR in turn, as if each command waited for the reply before it.
    long size = 0;
    bool refused = false;
    if (listRead_ > turn_) {
      const Ahead& listed = ahead_.front();
      transcript::echo(commandName(Command::LIST, n) + "\r\n");
      Pending owed{Command::LIST, n, 0, 0};
      takeReply(owed, listed.reply);
      refused = !checkOK(listed.reply);
      size = listed.size;
    } else if (frontSent()) {
      transcript::echo(commandName(Command::LIST, n) + "\r\n");
      std::string reply;
      if (readReply(&reply)) {
        refused = !checkOK(reply);
        std::string wrong = misnumbered(reply, n);
        if (!wrong.empty()) {
          outOfStep(wrong);
        } else {
          noteListed(&ahead_.front(), reply);
          size = ahead_.front().size;
        }
      }
      ++listRead_;
    }
    if (outOfStep_) return false;
    // A stop ends the download at once, wherever it came.
    if (platform::stopSignal() != 0) {
      report(stopError());
      return false;
    }
    if (refused && !broken_) {
      // Only the size is missing: the text is collected whole all the same, within the limit.
      report(Error(Error::Kind::kRefused, "the server refused LIST " + std::to_string(n),
                   "message " + std::to_string(n) + " is retrieved all the same, without its size"));
    }
    requestMore();
    const Ahead& turn = ahead_.front();
    if (size > 0 && static_cast<unsigned long>(size) > limits_.messageLength) {
      // Asked for while every message seemed to fit: what comes is read and dropped.
      if (turn.retrSent && !dropRetr(n)) return false;
      skipTooLong(n, size);
      ahead_.pop_front();
      ++turn_;
      continue;
    }
    if (!readListsAhead()) return false;
    if (!frontSent()) return false;
    transcript::echo(commandName(Command::RETR, n) + "\r\n");
    if (!recvCommand()) return false;
    if (!recvMessage(size, n)) return false;
    ahead_.pop_front();
    ++turn_;
    // The record cannot be written and nothing more can be filed: the rest stays on the server
    // for the next run. (The record's line says why, at the end of the run.)
    if (filer_.withholding()) return false;
  }
  return true;
}

void Pop3::reportPartial(long count, long taken) {
  partial_ = true;
  report(Error(Error::Kind::kConnection,
               "the mailbox holds " + std::to_string(count) + " messages, more than one run takes",
               "messages 1 to " + std::to_string(taken) + " are fetched now, and the other " +
                   std::to_string(count - taken) + " are left on the server for the next run"));
}

bool Pop3::listUniqueIds(long count, long* taken) {
  if (!send(Command::UIDL)) return false;
  transcript::echo("UIDL\r\n");
  std::string reply;
  if (!readReply(&reply)) return false;
  // A server without unique ids: every message is retrieved, and the record knows the ones
  // filed before by their content.
  if (!checkOK(reply)) return true;
  // The listing is used only when it names every message once, in order, each by an id of its
  // own; otherwise it is read to its end, no more of it kept, and the session goes on as
  // without it. It is data like a message text and bound like one: it must gain
  // MIN_TEXT_PROGRESS bytes within each time bound, and stay within the length limit.
  UniqueIdList uids;
  bool usable = true;
  long listed = 0;
  size_t bytes = 0;
  size_t idBytes = 0;
  size_t progressMark = 0;
  long long deadline = lastDoneMs_ + connection_.getTimeoutMs();
  // Lines that came are echoed together before the session waits for more (a listing of many
  // thousand lines, one write each, would cost more than the rest of a run that finds no new
  // mail), so the transcript is as complete as line by line whenever the run waits or ends.
  std::string echoed;
  std::string line;
  auto brokeOff = [&](const Error& error) {
    transcript::echo(shown(echoed));
    breakOff(error);
    report(Error(error.kind(), "the UIDL listing did not arrive whole", brokenReason_));
    return false;
  };
  for (;;) {
    line.clear();
    if (!echoed.empty() && (echoed.size() >= ECHO_BATCH_LENGTH || !connection_.lineBuffered())) {
      transcript::echo(shown(echoed));
      echoed.clear();
    }
    if (bytes - progressMark >= MIN_TEXT_PROGRESS) {
      progressMark = bytes;
      deadline = platform::nowMs() + connection_.getTimeoutMs();
    }
    Error error = connection_.recvLine(&line, MAX_REPLY_LENGTH, deadline);
    // A line over the reply cap holds no id a record keeps: the listing cannot be used. The
    // rest of the line is read without being kept.
    bool overCap = error.failed() && error.kind() == Error::Kind::kProtocol &&
                   connection_.lastEnd() == Connection::End::NONE;
    bool endLine = !error.failed() && (line == ".\r\n" || line == ".\n");
    // A line past STAT's count belongs to no message: the listing does not answer this
    // session's STAT, and a listing that never ends stops here.
    if ((!error.failed() || overCap) && !endLine && listed >= count) {
      transcript::echo(shown(echoed));
      if (!overCap && line.size() <= MAX_SHOWN_LISTING_LINE) transcript::echo(shown(line));
      outOfStep("the UIDL listing goes on past the " + std::to_string(count) +
                (count == 1 ? " message" : " messages") + " that STAT counted");
      return false;
    }
    size_t length = line.size();
    if (overCap) {
      size_t dropped = 0;
      size_t room = limits_.messageLength > bytes + length ? limits_.messageLength - bytes - length
                                                           : 0;
      error = connection_.skipLine(room, deadline, &dropped);
      length += dropped;
    }
    bool tooLong = error.failed() ? error.kind() == Error::Kind::kProtocol
                                  : bytes + length > limits_.messageLength;
    if (tooLong) {
      error = Error(Error::Kind::kProtocol, "it is longer than " +
                                                std::to_string(limits_.messageLength) + " bytes");
    }
    if (error.failed()) return brokeOff(error);
    lastDoneMs_ = platform::nowMs();
    bytes += length;
    if (!overCap && length <= MAX_SHOWN_LISTING_LINE) echoed += line;
    if (endLine) break;
    ++listed;
    // Past what the run takes, lines are only checked; their ids are not kept.
    if (listed <= *taken && idBytes + length > limits_.uniqueIdBytes) *taken = listed - 1;
    if (usable && (overCap || !addListingLine(line, listed, listed <= *taken ? &uids : nullptr))) {
      usable = false;
      uids = UniqueIdList();
    }
    if (listed <= *taken) idBytes += length;
  }
  transcript::echo(shown(echoed));
  if (*taken < 1) *taken = 1;
  if (!usable || static_cast<long>(listed) != count) return true;
  // The listing is used for the messages this run takes.
  if (static_cast<long>(uids.size()) != *taken || !uids.index()) return true;
  uids_ = std::move(uids);
  listed_ = true;
  StateRecord* record = mailFolder_.record();
  if (record == nullptr) return true;
  std::vector<long> entries;
  std::vector<EarlierFile> files;
  reportRecord(record->matchUniqueIds(uids_, &entries, &files));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] >= 0) filer_.noteFiledBefore(static_cast<long>(i) + 1, entries[i]);
  }
  // Files of earlier runs that the record counts only while they stand go to stable storage
  // before the run ends, like the files filed now.
  for (EarlierFile& file : files) filer_.holdEarlier(std::move(file));
  return true;
}

bool Pop3::addListingLine(const std::string& line, long n, UniqueIdList* uids) {
  // "<n> <uid>", the line end and any blanks before it left out.
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' ' ||
                     line[end - 1] == '\t')) {
    --end;
  }
  std::string number = std::to_string(n);
  if (line.compare(0, number.size(), number) != 0 || line.size() <= number.size() ||
      line[number.size()] != ' ') {
    return false;
  }
  size_t start = line.find_first_not_of(' ', number.size());
  if (start == std::string::npos || start >= end || !isUniqueId(line.data() + start, end - start)) {
    return false;
  }
  if (uids != nullptr) uids->add(line.data() + start, end - start);
  return true;
}

bool Pop3::recvMessage(long size, long n) {
  // The LIST size lets a short message be gathered without copies; the text never has to fit
  // it. The record knows the message by its unique id, when the session has one.
  const std::string uid = listed_ && n >= 1 && n <= static_cast<long>(uids_.size())
                              ? uids_.at(static_cast<size_t>(n) - 1)
                              : "";
  if (!filer_.begin(n, emailDir_, uid, size > 0 ? static_cast<size_t>(size) : 0)) {
    report(stopError());
    return false;
  }
  // Its first bytes, to tell a reply that came where the text was due.
  std::string head;
  auto sink = [this, &head](const char* data, size_t length) {
    if (head.size() < 4) head.append(data, std::min(length, 4 - head.size()));
    filer_.append(data, length);
  };
  Error error = connection_.recvMessageText(sink, limits_.messageLength);
  if (error.failed()) {
    // Whatever of the message was written goes with it.
    filer_.abandon();
    breakOff(error);
    report(error.kind() == Error::Kind::kInterrupted ? error : notWhole(n, error));
    return false;
  }
  // A status line in front of the text: a stray line was read as RETR's reply, and the real one
  // is in the text. No mail begins like that (a header line holds a colon before any blank).
  if (judge(head) != Verdict::OUT_OF_STEP) {
    filer_.abandon();
    outOfStep("the text of message " + std::to_string(n) + " begins like a reply");
    return false;
  }
  lastDoneMs_ = platform::nowMs();
  // The whole text is in, so the window has room: the server sends more while this one is filed.
  if (completed_ == turn_ && !ahead_.empty() && ahead_.front().number == n) {
    ++completed_;
    bytesAhead_ -= std::min(bytesAhead_, ahead_.front().cost);
    requestMore();
  }
  if (!filer_.finish()) {
    report(stopError());
    return false;
  }
  return true;
}

void Pop3::skipTooLong(long n, long size) {
  // It cannot be filed: it stays on the server, where the user can see to it.
  report(Error(Error::Kind::kMailFolder, "message " + std::to_string(n) + " is left on the server",
               "its LIST size of " + std::to_string(size) + " bytes is over the limit of " +
                   std::to_string(limits_.messageLength) + " bytes"));
  // Never handed to the filing, it counts as not filed.
  ++completed_;
  if (!ahead_.empty() && ahead_.front().number == n) {
    bytesAhead_ -= std::min(bytesAhead_, ahead_.front().cost);
  }
  requestMore();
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
  if (leaveOnServer_) {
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
  if (!flushFiled()) return false;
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
