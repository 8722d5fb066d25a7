// The download of a session (Pop3, see pop3.h): the window of LIST and RETR sent ahead, each
// message's text handed to the filing, and the UIDL listing that tells which messages an earlier
// run filed.
#include "pop3.h"

#include <algorithm>

#include "platform.h"
#include "reply_line.h"
#include "transcript.h"

using reply_line::judge;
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
