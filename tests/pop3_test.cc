// The POP3 session against the scripted fake server on 127.0.0.1: transcripts, reply parsing,
// the download of message texts into mail files, and which messages get deleted.
#include "pop3.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_pop3_server.h"
#include "faulty_file_system.h"
#include "mail_file.h"
#include "platform.h"
#include "record_format.h"
#include "state_record.h"
#include "test_util.h"

namespace {

using Action = FakePop3Server::Action;
using Rule = FakePop3Server::Rule;

const char GREETING[] = "+OK fake POP3 server ready\r\n";
const char LOGIN[] =
    "+OK fake POP3 server ready\r\n"
    "USER alice\r\n+OK\r\n"
    "PASS ********\r\n+OK logged in\r\n";

FakePop3Server::Options serverOptions(std::vector<std::string> mailbox = {},
                                      std::vector<Rule> rules = {}) {
  FakePop3Server::Options options;
  options.mailbox = std::move(mailbox);
  options.rules = std::move(rules);
  return options;
}

// What one fetch did, the way the program drives a session.
struct Fetch {
  bool downloaded = false;
  bool cleanedUp = false;
  std::string transcript;
  int status = -1;  // what the session makes of the run's exit status
};

class Pop3Test : public ::testing::Test {
 protected:
  void serve(FakePop3Server::Options options) {
    server_ = std::make_unique<FakePop3Server>(std::move(options));
    ASSERT_TRUE(server_->start());
  }

  std::unique_ptr<Pop3> session(bool leaveOnServer = false, int timeoutMs = 5000,
                                const std::string& passwd = "secret") {
    SessionLimits limits = limits_;
    limits.timeoutMs = timeoutMs;
    return std::make_unique<Pop3>("127.0.0.1", server_->port(), "alice", passwd, mailDir_,
                                  leaveOnServer, limits);
  }

  // Connects, reads the greeting and logs in; the transcript goes to *out.
  bool login(Pop3* pop3, std::string* out) {
    CaptureStdout capture;
    bool ok =
        pop3->connectServer() && pop3->recvCommand() && pop3->sendUserId() && pop3->sendPasswd();
    *out = capture.text();
    return ok;
  }

  Fetch fetch(bool leaveOnServer = false, int timeoutMs = 5000) {
    return fetchWith(session(leaveOnServer, timeoutMs).get());
  }
  Fetch fetchWith(Pop3* pop3) {
    Fetch result;
    CaptureStdout capture;
    if (pop3->connectServer() && pop3->recvCommand()) {
      if (pop3->sendUserId() && pop3->sendPasswd()) {
        result.downloaded = pop3->retrMessages();
        if (result.downloaded) result.cleanedUp = pop3->deleMessages();
      }
      pop3->quit();
    }
    // The run ends here as the program ends it: what the transcript still holds goes out, and
    // its first failure is the status.
    result.status = transcript::finish();
    result.transcript = capture.text();
    return result;
  }

  // The contents of every file in the mail folder, sorted.
  std::vector<std::string> filedTexts() const {
    std::vector<std::string> texts;
    for (const std::string& name : listDir(mailDir_)) texts.push_back(readFile(mailDir_ + name));
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  std::vector<std::string> commandsMatching(const std::string& word) const {
    std::vector<std::string> found;
    for (const std::string& command : server_->commands()) {
      if (command.compare(0, word.size(), word) == 0) found.push_back(command);
    }
    return found;
  }

  ScopedTempDir dir_;
  std::string mailDir_ = dir_.path() + "/";
  // What session() gives the session, but for its time bound.
  SessionLimits limits_;
  std::unique_ptr<FakePop3Server> server_;
};

TEST_F(Pop3Test, SessionTranscriptIsExact) {
  const std::string first = "From: a@example.org\r\n\r\nhello\r\n";
  const std::string second = "From: b@example.org\r\n\r\nworld!\r\n";
  const std::string expected = std::string(LOGIN) +
                               "STAT\r\n+OK 2 61\r\n"
                               "LIST 1\r\n+OK 1 30\r\n"
                               "QUIT\r\n+OK bye\r\n";
  // Whole replies, and every reply in one-byte pieces: the transcript is the same.
  for (size_t pieceSize : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(pieceSize);
    FakePop3Server::Options options = serverOptions({first, second});
    options.pass = "correct horse battery staple";
    options.pieceSize = pieceSize;
    serve(options);
    std::unique_ptr<Pop3> pop3 = session(false, 5000, options.pass);
    CaptureStdout capture;
    ASSERT_EQ(pop3->connectServer(), 1);
    EXPECT_TRUE(pop3->recvCommand());
    EXPECT_TRUE(pop3->sendUserId());
    EXPECT_TRUE(pop3->sendPasswd());
    EXPECT_EQ(pop3->getNumMessages(), 2);
    EXPECT_EQ(pop3->getSizeMessage(1), 30);
    EXPECT_TRUE(pop3->quit());
    EXPECT_EQ(capture.text(), expected);
    EXPECT_EQ(capture.text().find("horse"), std::string::npos);
    EXPECT_EQ(server_->commands(),
              (std::vector<std::string>{"USER alice", "PASS correct horse battery staple", "STAT",
                                        "LIST 1", "QUIT"}));
  }
}

TEST_F(Pop3Test, Greetings) {
  const std::string longGreeting = "+OK " + std::string(294, 'g') + "\r\n";
  struct Case {
    const char* name;
    Rule rule;
    int timeoutMs;
    bool positive;
    std::string output;
  } cases[] = {
      {"positive", replyRule("", "+OK ready\r\n"), 5000, true, "+OK ready\r\n"},
      {"negative", replyRule("", "-ERR busy\r\n"), 5000, false, "-ERR busy\r\n"},
      {"three bytes judged", replyRule("", "+OKAY\r\n"), 5000, true, "+OKAY\r\n"},
      {"300 bytes echoed whole", replyRule("", longGreeting), 5000, true, longGreeting},
      {"junk without line end", replyRule("", std::string(100000, 'x')), 5000, false,
       "Error: reply longer than 4096 bytes.\n"},
      {"closed at once", faultRule("", Action::CLOSE), 5000, false,
       "Error: no greeting from 127.0.0.1 port %d: the server closed the connection.\n"},
      {"never answers", faultRule("", Action::STALL), 300, false,
       "Error: no answer from the server within 0.3 seconds.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(serverOptions({}, {c.rule}));
    std::unique_ptr<Pop3> pop3 = session(false, c.timeoutMs);
    auto start = std::chrono::steady_clock::now();
    CaptureStdout capture;
    ASSERT_EQ(pop3->connectServer(), 1);
    EXPECT_EQ(pop3->recvCommand(), c.positive);
    std::string output = c.output;
    size_t at = output.find("%d");
    if (at != std::string::npos) output.replace(at, 2, std::to_string(server_->port()));
    EXPECT_EQ(capture.text(), output);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(c.timeoutMs) + kTimingSlack);
  }
}

// A server's control bytes (an escape sequence that would clear the terminal, a bell, DEL)
// are shown as "?" in the transcript, in replies and in the UIDL listing alike; TAB stays, and
// the mail file keeps every byte.
TEST_F(Pop3Test, ControlBytesOfTheServerAreShownAsQuestionMarks) {
  const std::string text = "From: a@example.org\r\nSubject: \x1b[31mred\x07\r\n\r\nbody\x7f\r\n";
  FakePop3Server::Options options = serverOptions(
      {text}, {replyRule("", "+OK \x1b]0;owned\x07\tready\r\n"),
               replyRule("UIDL", "+OK\r\n1 id\x1b[2J\r\n.\r\n"),
               replyRule("LIST 1", std::string("+OK 1 60 \x01\x1f\x7f") + '\0' + "end\r\n")});
  serve(options);
  Fetch result = fetch(true);
  EXPECT_TRUE(result.downloaded);
  EXPECT_EQ(result.transcript,
            "+OK ?]0;owned?\tready\r\n"
            "USER alice\r\n+OK\r\nPASS ********\r\n+OK logged in\r\n"
            "STAT\r\n+OK 1 " + std::to_string(text.size()) + "\r\n"
            "UIDL\r\n+OK\r\n1 id?[2J\r\n.\r\n"
            "LIST 1\r\n+OK 1 60 ????end\r\n"
            "RETR 1\r\n+OK " + std::to_string(text.size()) + " octets\r\n"
            "QUIT\r\n+OK bye\r\n");
  EXPECT_EQ(filedTexts(), std::vector<std::string>{text});
}

TEST_F(Pop3Test, TwoRepliesInOneSegmentAreTwoReplies) {
  serve(serverOptions({}, {replyRule("", "+OK first\r\n-ERR second\r\n")}));
  std::unique_ptr<Pop3> pop3 = session();
  CaptureStdout capture;
  ASSERT_EQ(pop3->connectServer(), 1);
  EXPECT_TRUE(pop3->recvCommand());
  EXPECT_FALSE(pop3->recvCommand());
  EXPECT_EQ(capture.text(), "+OK first\r\n-ERR second\r\n");
}

TEST_F(Pop3Test, LoginRefused) {
  {
    serve(serverOptions({}, {replyRule("USER", "-ERR who?\r\n")}));
    std::unique_ptr<Pop3> pop3 = session();
    std::string out;
    EXPECT_FALSE(login(pop3.get(), &out));
    EXPECT_EQ(out, std::string(GREETING) + "USER alice\r\n-ERR who?\r\n");
  }
  {
    serve(serverOptions());
    std::unique_ptr<Pop3> pop3 = session(false, 5000, "wrong");
    std::string out;
    EXPECT_FALSE(login(pop3.get(), &out));
    EXPECT_EQ(out, std::string(GREETING) +
                       "USER alice\r\n+OK\r\n"
                       "PASS ********\r\n-ERR invalid user name or password\r\n");
    EXPECT_EQ(out.find("wrong"), std::string::npos);
  }
}

// A positive reply that does not hold what the command asks for is a reply to another command.
TEST_F(Pop3Test, StatAndListReplies) {
  const std::string noCount =
      "Error: the server is out of step: STAT was answered without a message count.\n";
  struct Case {
    std::string command;  // "STAT" or "LIST n"
    Rule rule;
    long expected;
    std::string output;  // after the command's echo
  } cases[] = {
      {"STAT", replyRule("STAT", "+OK 3 1200\r\n"), 3, "+OK 3 1200\r\n"},
      {"STAT", replyRule("STAT", "+OK  7 10\r\n"), 7, "+OK  7 10\r\n"},
      {"STAT", replyRule("STAT", "+OK 0x1A 10\r\n"), 26, "+OK 0x1A 10\r\n"},
      {"STAT", replyRule("STAT", "+OK 010 10\r\n"), 8, "+OK 010 10\r\n"},
      {"STAT", replyRule("STAT", "+OKAY\r\n"), 0, "+OKAY\r\n" + noCount},
      {"STAT", replyRule("STAT", "+OK\r\n"), 0, "+OK\r\n" + noCount},
      {"STAT", replyRule("STAT", "+OK many\r\n"), 0, "+OK many\r\n" + noCount},
      {"STAT", replyRule("STAT", "+OK -4 0\r\n"), 0, "+OK -4 0\r\n"},
      {"STAT", replyRule("STAT", "-ERR 5 100\r\n"), 0, "-ERR 5 100\r\n"},
      {"STAT", replyRule("STAT", "+OK 12000 5\r\n"), 12000, "+OK 12000 5\r\n"},
      {"STAT", faultRule("STAT", Action::CLOSE), 0,
       "Error: no reply to STAT: the server closed the connection.\n"},
      {"STAT", faultRule("STAT", Action::STALL), 0,
       "Error: no answer from the server within 0.3 seconds.\n"},
      {"LIST 12", replyRule("LIST", "+OK 12 345\r\n"), 345, "+OK 12 345\r\n"},
      {"LIST 12", replyRule("LIST", "+OK 13 345\r\n"), 0,
       "+OK 13 345\r\nError: the server is out of step: LIST 12 was answered for message 13.\n"},
      {"LIST 12", replyRule("LIST", "+OK\r\n"), 0,
       "+OK\r\nError: the server is out of step: LIST 12 was answered without a message number.\n"},
      {"LIST 12", replyRule("LIST", "+OK  12 345\r\n"), 345, "+OK  12 345\r\n"},
      {"LIST 12", replyRule("LIST", "+OK 12\r\n"), 0, "+OK 12\r\n"},
      {"LIST 12", replyRule("LIST", "-ERR no such message\r\n"), 0, "-ERR no such message\r\n"},
      {"LIST 12345", replyRule("LIST", "+OK 12345 77\r\n"), 77, "+OK 12345 77\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " answered by " + c.rule.reply);
    serve(serverOptions({}, {c.rule}));
    std::unique_ptr<Pop3> pop3 = session(false, 300);
    std::string out;
    ASSERT_TRUE(login(pop3.get(), &out));
    CaptureStdout capture;
    long result = c.command == "STAT" ? pop3->getNumMessages()
                                      : pop3->getSizeMessage(std::stol(c.command.substr(5)));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(capture.text(), c.command + "\r\n" + c.output);
  }
}

TEST_F(Pop3Test, QuitIsTrueWheneverItWasSent) {
  for (const Rule& rule : {replyRule("QUIT", "-ERR not now\r\n"), faultRule("QUIT", Action::CLOSE)}) {
    SCOPED_TRACE(rule.reply);
    serve(serverOptions({}, {rule}));
    std::unique_ptr<Pop3> pop3 = session();
    std::string out;
    ASSERT_TRUE(login(pop3.get(), &out));
    CaptureStdout capture;
    EXPECT_TRUE(pop3->quit());
    EXPECT_EQ(capture.text(),
              "QUIT\r\n" + (rule.action == Action::CLOSE
                                ? "Error: no reply to QUIT: the server closed the connection.\n"
                                : rule.reply));
  }
}

// Without a connection nothing can be sent: USER and PASS are echoed before the failure, the
// other commands not at all, and a clean-up after a STAT that was never sent deletes nothing.
TEST(Pop3UnconnectedTest, CommandsThatCannotBeSent) {
  SessionLimits limits;
  limits.timeoutMs = 300;
  Pop3 pop3("127.0.0.1", 110, "alice", "secret", "/nonexistent/", false, limits);
  const std::string failed = "Error: sendStream() failed: not connected.\n";
  CaptureStdout capture;
  EXPECT_FALSE(pop3.sendUserId());
  EXPECT_FALSE(pop3.sendPasswd());
  EXPECT_EQ(pop3.getNumMessages(), -1);
  EXPECT_EQ(pop3.getSizeMessage(3), 0);
  EXPECT_TRUE(pop3.retrMessages());
  EXPECT_TRUE(pop3.deleMessages());
  EXPECT_FALSE(pop3.quit());
  EXPECT_EQ(capture.text(), "USER alice\r\n" + failed + "PASS ********\r\n" + failed + failed +
                                failed + failed + failed + failed);
}

// --- Download and clean-up ---

const std::string FIRST = "From: a@example.org\r\nSubject: one\r\n\r\nfirst\r\n";
const std::string SECOND = "From: b@example.org\r\nSubject: two\r\n\r\nsecond\r\n";

TEST_F(Pop3Test, TwoMessagesFiledAndDeleted) {
  serve(serverOptions({FIRST, SECOND}));
  Fetch result = fetch();
  EXPECT_TRUE(result.downloaded);
  EXPECT_TRUE(result.cleanedUp);
  EXPECT_EQ(result.transcript, std::string(LOGIN) +
                                   "STAT\r\n+OK 2 89\r\n"
                                   "LIST 1\r\n+OK 1 44\r\n"
                                   "RETR 1\r\n+OK 44 octets\r\n"
                                   "LIST 2\r\n+OK 2 45\r\n"
                                   "RETR 2\r\n+OK 45 octets\r\n"
                                   "STAT\r\n+OK 2 89\r\n"
                                   "DELE 1\r\n+OK message 1 deleted\r\n"
                                   "DELE 2\r\n+OK message 2 deleted\r\n"
                                   "QUIT\r\n+OK bye\r\n");
  EXPECT_EQ(filedTexts(), (std::vector<std::string>{FIRST, SECOND}));
  EXPECT_TRUE(server_->mailbox().empty());
}

// What each kind of session makes of the run's exit status: 1 only when it did all it set out
// to do; otherwise its first failure, whether an "Error: " line or a refusal shown only as "-ERR".
TEST_F(Pop3Test, ExitStatusIsTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> mailbox;
    std::vector<Rule> rules;
    int status;
  } cases[] = {
      {"every message filed and deleted", {FIRST, SECOND}, {}, 1},
      {"an empty mailbox", {}, {}, 1},
      {"negative greeting", {FIRST}, {replyRule("", "-ERR busy\r\n")}, 75},
      {"greeting never came", {FIRST}, {faultRule("", Action::CLOSE)}, 75},
      {"user name refused", {FIRST}, {replyRule("USER", "-ERR who?\r\n")}, 77},
      {"password refused", {FIRST}, {replyRule("PASS", "-ERR no\r\n")}, 77},
      {"STAT refused", {FIRST}, {replyRule("STAT", "-ERR later\r\n")}, 75},
      {"LIST refused, the message fetched all the same",
       {FIRST},
       {replyRule("LIST 1", "-ERR no\r\n")},
       75},
      {"RETR refused", {FIRST, SECOND}, {replyRule("RETR 2", "-ERR gone\r\n")}, 75},
      {"DELE refused", {FIRST, SECOND}, {replyRule("DELE 2", "-ERR locked\r\n")}, 75},
      {"QUIT refused", {FIRST}, {replyRule("QUIT", "-ERR not all deleted\r\n")}, 75},
      {"connection lost in a text",
       {FIRST, SECOND},
       {faultRule("RETR 2", Action::CLOSE_MID_DATA, 20)},
       75},
      {"out of step", {FIRST, SECOND}, {replyRule("RETR 2", "+ERR\r\n")}, 76},
      {"a refusal, then out of step",
       {FIRST, SECOND},
       {replyRule("LIST 1", "-ERR no\r\n"), replyRule("RETR 2", "+ERR\r\n")},
       75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    serve(serverOptions(c.mailbox, c.rules));
    Fetch result = fetch();
    EXPECT_EQ(c.status, result.status) << result.transcript;
  }
  // Mail files without their attributes first, then a refused RETR: the first decides.
  mailDir_ = dir_.path() + "/";
  serve(serverOptions({FIRST, SECOND}, {replyRule("RETR 2", "-ERR gone\r\n")}));
  std::unique_ptr<Pop3> pop3 = session();
  pop3->mailFolder() = MailFolder(dir_.file("no-such-tool"), dir_.file("no-such-tool"));
  EXPECT_EQ(74, fetchWith(pop3.get()).status);
}

// With mail left on the server, the UIDL listing decides which messages are retrieved, but only
// a listing that names every message once, in order, each by an id a record can keep; any other
// is read to its end and every message is retrieved (the record then knows them by content).
TEST_F(Pop3Test, UidlListingIsUsedOnlyWhenItNamesEveryMessage) {
  auto entryOf = [](const std::string& text, const std::string& uid) {
    return recordEntryOf(text, uid, "/filed/" + uid);
  };
  const std::string longId(MAX_UID_LENGTH + 1, 'x');
  const std::string hugeId(10 * 1024, 'x');
  struct Case {
    const char* label;
    std::string listing;  // replaces the fake's UIDL answer; "" for its own
    bool used;
    std::string shown = "";  // what the transcript shows of the listing; "" for all of it
  } cases[] = {
      {"the server's own", "", true},
      {"blanks before the line end, a bare LF", "+OK\r\n1 m1  \r\n2 m2\n.\r\n", true},
      {"two blanks between", "+OK\r\n1  m1\r\n2 m2\r\n.\r\n", true},
      {"refused", "-ERR not here\r\n", false},
      {"out of order", "+OK\r\n2 m2\r\n1 m1\r\n.\r\n", false},
      {"a blank inside an id", "+OK\r\n1 m1 x\r\n2 m2\r\n.\r\n", false},
      {"an id too long", "+OK\r\n1 " + longId + "\r\n2 m2\r\n.\r\n", false},
      {"no id", "+OK\r\n1\r\n2 m2\r\n.\r\n", false},
      // Lines longer than any that names a message are read without being shown.
      {"ids over the reply cap", "+OK\r\n1 " + hugeId + "\r\n2 " + hugeId + "y\r\n.\r\n", false,
       "+OK\r\n.\r\n"},
      {"one id over the reply cap", "+OK\r\n1 m1\r\n2 " + hugeId + "\r\n.\r\n", false,
       "+OK\r\n1 m1\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir state;
    ASSERT_TRUE(writeFile(state.file("record"),
                          formatRecord({entryOf(FIRST, "m1"), entryOf(SECOND, "m2")})));
    StateRecord record;
    ASSERT_FALSE(StateRecord::load(state.file("record"), &record).failed());
    std::vector<Rule> rules;
    if (!c.listing.empty()) rules.push_back(replyRule("UIDL", c.listing));
    serve(serverOptions({FIRST, SECOND}, rules));
    std::unique_ptr<Pop3> pop3 = session(/*leaveOnServer=*/true);
    pop3->mailFolder().useRecord(&record);
    CaptureStdout capture;
    ASSERT_TRUE(pop3->connectServer() && pop3->recvCommand() && pop3->sendUserId() &&
                pop3->sendPasswd());
    EXPECT_TRUE(pop3->retrMessages());
    EXPECT_TRUE(pop3->deleMessages());
    pop3->quit();
    std::string uidl = !c.shown.empty()     ? c.shown
                       : c.listing.empty() ? "+OK\r\n1 m1\r\n2 m2\r\n.\r\n"
                                           : c.listing;
    EXPECT_NE(std::string::npos, capture.text().find("STAT\r\n+OK 2 89\r\nUIDL\r\n" + uidl))
        << capture.text();
    EXPECT_EQ(c.used ? 0u : 2u, commandsMatching("RETR").size());
    EXPECT_TRUE(filedTexts().empty()) << "both were filed before";
    EXPECT_EQ(2u, record.entries().size());
  }
}

// A listing line past STAT's count answers no message of this session: the session is out of
// step, the download stops, nothing is deleted. A listing that never ends stops there too, at
// once, whatever its lines hold. The run deletes (the record knows messages by their ids, so
// UIDL goes out all the same), and deletes nothing.
TEST_F(Pop3Test, UidlListingPastStatsCountIsOutOfStep) {
  const std::string outOfStep =
      "Error: the server is out of step: the UIDL listing goes on past the 2 messages that STAT "
      "counted.\nQUIT\r\n";
  struct Case {
    const char* label;
    std::string listing;  // replaces the fake's UIDL answer; "" for its own
    long extraLines;      // the fake's Options::uidlExtraLines
    size_t uidLength;     // the fake's Options::uidLength
    std::string shown;    // what the transcript shows of the listing
  } cases[] = {
      {"one line too many", "+OK\r\n1 m1\r\n2 m2\r\n3 m3\r\n.\r\n", 0, 0,
       "+OK\r\n1 m1\r\n2 m2\r\n3 m3\r\n"},
      {"a line that cannot be used, then one too many", "+OK\r\n1 m1 x\r\n2 m2\r\n3 m3\r\n.\r\n",
       0, 0, "+OK\r\n1 m1 x\r\n2 m2\r\n3 m3\r\n"},
      {"a listing that never ends", "", -1, 0, "+OK\r\n1 m1\r\n2 m2\r\n3 extra3\r\n"},
      {"a listing of 10 KB ids that never ends", "", -1, 10 * 1024, "+OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir state;
    ASSERT_TRUE(writeFile(state.file("record"),
                          formatRecord({recordEntryOf(FIRST, "m1", "/filed/m1")})));
    StateRecord record;
    ASSERT_FALSE(StateRecord::load(state.file("record"), &record).failed());
    FakePop3Server::Options options = serverOptions({FIRST, SECOND});
    if (!c.listing.empty()) options.rules.push_back(replyRule("UIDL", c.listing));
    options.uidlExtraLines = c.extraLines;
    options.uidLength = c.uidLength;
    serve(std::move(options));
    std::unique_ptr<Pop3> pop3 = session(/*leaveOnServer=*/false, /*timeoutMs=*/30000);
    pop3->mailFolder().useRecord(&record);
    auto start = std::chrono::steady_clock::now();
    Fetch result = fetchWith(pop3.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimingSlack);
    EXPECT_FALSE(result.downloaded);
    EXPECT_EQ(76, result.status);
    EXPECT_EQ(std::string(LOGIN) + "STAT\r\n+OK 2 89\r\nUIDL\r\n" + c.shown + outOfStep,
              result.transcript);
    EXPECT_TRUE(commandsMatching("RETR").empty());
    EXPECT_TRUE(commandsMatching("DELE").empty());
    EXPECT_TRUE(filedTexts().empty());
    server_->stop();
    EXPECT_EQ(2u, server_->mailbox().size());
  }
}

// What is left of a listing that cannot be used is read as a message text is: a server that
// stops sending or closes in the middle of it, or sends more than a text may hold, is given up
// on within the time bound, and nothing is retrieved.
TEST_F(Pop3Test, UidlListingThatCannotBeUsedIsBoundLikeAText) {
  struct Case {
    const char* label;
    std::vector<Rule> rules;
    size_t messageLength;  // the session's length limit
    int status;
    const char* why;  // the end of the line that says why
  } cases[] = {
      {"a stall in a long line", {faultRule("UIDL", Action::PAUSE_MID_DATA, 5000, 20000)},
       MAX_MESSAGE_LENGTH, 75, "the reply did not come whole within 0.3 seconds.\n"},
      {"a close in a long line", {faultRule("UIDL", Action::CLOSE_MID_DATA, 5000)},
       MAX_MESSAGE_LENGTH, 75, "the server closed the connection in the middle of a reply.\n"},
      {"longer than a text may be", {}, 15000, 76, "it is longer than 15000 bytes.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePop3Server::Options options = serverOptions({FIRST, SECOND}, c.rules);
    options.uidLength = 10 * 1024;
    serve(std::move(options));
    limits_.messageLength = c.messageLength;
    auto start = std::chrono::steady_clock::now();
    Fetch result = fetch(/*leaveOnServer=*/true, /*timeoutMs=*/300);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(300) + kTimingSlack);
    EXPECT_FALSE(result.downloaded);
    EXPECT_EQ(c.status, result.status);
    EXPECT_NE(std::string::npos,
              result.transcript.find("UIDL\r\n+OK\r\nError: the UIDL listing did not arrive "
                                     "whole: " + std::string(c.why)))
        << result.transcript;
    EXPECT_TRUE(commandsMatching("RETR").empty());
  }
}

// A listing that ends before its end line is a reply that did not arrive whole: nothing is
// retrieved, and QUIT still goes out (and finds the connection gone).
TEST_F(Pop3Test, UidlListingCutShortStopsTheDownload) {
  serve(serverOptions({FIRST, SECOND}, {faultRule("UIDL", Action::CLOSE_MID_DATA, 6)}));
  Fetch result = fetch(/*leaveOnServer=*/true);
  EXPECT_FALSE(result.downloaded);
  EXPECT_EQ(std::string(LOGIN) +
                "STAT\r\n+OK 2 89\r\nUIDL\r\n+OK\r\n1 m1\r\n"
                "Error: the UIDL listing did not arrive whole: the server closed the "
                "connection.\nQUIT\r\nError: no reply to QUIT: the server closed the connection.\n",
            result.transcript);
  EXPECT_TRUE(commandsMatching("RETR").empty());
  EXPECT_TRUE(filedTexts().empty());
}

// A text of at least `size` bytes whose lines of every length up to 200 bytes often begin with
// dots, so that line starts, terminator look-ahead and stuffed dots fall on every buffer
// boundary.
std::string dottedText(size_t size = 1000000) {
  std::string text = "From: dots@example.org\r\n\r\n";
  unsigned state = 12345;
  while (text.size() < size) {
    state = state * 1103515245 + 12345;
    size_t length = (state >> 8) % 200;
    std::string line(length, static_cast<char>('a' + (state >> 20) % 26));
    if (length > 0 && (state >> 4) % 3 == 0) line[0] = '.';
    if (length > 1 && (state >> 6) % 5 == 0) line[1] = '.';
    text += line + ((state >> 12) % 7 == 0 ? "\n" : "\r\n");
  }
  return text;
}

TEST_F(Pop3Test, MessageTextsAreFiledExactly) {
  const std::string dots = "Subject: dots\r\n\r\n.\r\n..\r\n.x\r\n...\r\n. \r\nend.\r\n";
  const std::string bytes = std::string("Subject: z\r\n\r\na\0b\xff\x80\r\n\0\r\n", 24);
  const std::string big = std::string("Subject: big\r\n\r\n") + std::string(200000, 'b') + "\r\n";
  // Long enough to be written in parts while it arrives, with odd bytes between the parts.
  const std::string spooled =
      dottedText(SPOOL_WRITE_LENGTH + 1) + bytes + dottedText(2 * SPOOL_WRITE_LENGTH) + "end\r\n";
  struct Case {
    const char* name;
    std::string message;  // in the mailbox
    std::vector<Rule> rules;
    size_t pieceSize;
    std::string filed;
  } cases[] = {
      {"dot lines", dots, {}, 0, dots},
      {"dot lines, one-byte pieces", dots, {}, 1, dots},
      {"dot lines, two-byte pieces", dots, {}, 2, dots},
      {"dot lines, three-byte pieces", dots, {}, 3, dots},
      {"zero and 8-bit bytes", bytes, {}, 0, bytes},
      {"empty message", "", {}, 0, ""},
      // Lines end in CR LF only: after a bare LF, a dot is neither stuffing nor a terminator.
      {"dot lines after bare LFs",
       FIRST,
       {replyRule("RETR", "+OK\r\nA: b\n.\n..x\n.\r\n\r\n..y\r\n.\r\n")},
       0,
       "A: b\n.\n..x\n.\r\n\r\n.y\r\n"},
      {"dot lines after bare LFs, one-byte pieces",
       FIRST,
       {replyRule("RETR", "+OK\r\nA: b\n.\n..x\n.\r\n\r\n..y\r\n.\r\n")},
       1,
       "A: b\n.\n..x\n.\r\n\r\n.y\r\n"},
      {"dot and CR without LF", FIRST, {replyRule("RETR", "+OK\r\n.\rx\r\n.\r\n")}, 0, ".\rx\r\n"},
      {"status line and data together", dots, {faultRule("RETR", Action::DATA_WITH_STATUS)}, 0, dots},
      {"status line and data together, in pieces",
       dots,
       {faultRule("RETR", Action::DATA_WITH_STATUS)},
       5,
       dots},
      {"longer than its LIST size", big, {replyRule("LIST", "+OK 1 10\r\n")}, 0, big},
      {"LIST refused", big, {replyRule("LIST", "-ERR no\r\n")}, 0, big},
      {"negative LIST size", big, {replyRule("LIST", "+OK 1 -70\r\n")}, 0, big},
      {"a megabyte of dot lines", dottedText(), {}, 0, dottedText()},
      {"a megabyte of dot lines, odd pieces", dottedText(), {}, 8191, dottedText()},
      {"written while it arrives", spooled, {}, 0, spooled},
      {"written while it arrives, odd pieces", spooled, {}, 8191, spooled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    FakePop3Server::Options options = serverOptions({c.message}, c.rules);
    options.pieceSize = c.pieceSize;
    serve(options);
    Fetch result = fetch();
    EXPECT_TRUE(result.downloaded);
    std::vector<std::string> texts = filedTexts();
    ASSERT_EQ(texts.size(), 1u) << result.transcript;
    EXPECT_TRUE(texts[0] == c.filed);
    EXPECT_EQ(commandsMatching("DELE"), std::vector<std::string>{"DELE 1"});
  }
}

// A LIST refused, a LIST size over the length limit and a second STAT that counts fewer
// messages each get a line that says what became of the mail, and a status that is not 1.
TEST_F(Pop3Test, WhatBecameOfTheMailIsSaid) {
  const std::string second = "From: b@example.org\r\n\r\n" + std::string(150, 'y') + "\r\n";
  const std::string octets = std::to_string(FIRST.size() + second.size());
  const std::string tooLong = "Error: message 2 is left on the server: its LIST size of ";
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    size_t messageLength;
    std::string line;  // the "Error: " line, and what stands right before it
    int status;
    std::vector<std::string> retrs;
    std::vector<std::string> deles;
    size_t filed;
  } cases[] = {
      {"LIST refused", {replyRule("LIST 2", "-ERR busy\r\n")}, MAX_MESSAGE_LENGTH,
       "LIST 2\r\n-ERR busy\r\nError: the server refused LIST 2: message 2 is retrieved all the "
       "same, without its size.\nRETR 2\r\n",
       75, {"RETR 1", "RETR 2"}, {"DELE 1", "DELE 2"}, 2},
      // STAT's total is small, so RETR went out with LIST: what it brings is dropped.
      {"absurd LIST size, RETR sent ahead", {replyRule("LIST 2", "+OK 2 999999999999999999\r\n")},
       MAX_MESSAGE_LENGTH,
       "LIST 2\r\n+OK 2 999999999999999999\r\n" + tooLong +
           "999999999999999999 bytes is over the limit of 1073741824 bytes.\nSTAT\r\n",
       73, {"RETR 1", "RETR 2"}, {"DELE 1"}, 1},
      // STAT's total is over the limit, so RETR waits for LIST: message 2 is never asked for.
      {"LIST size over the limit", {}, 100,
       "LIST 2\r\n+OK 2 " + std::to_string(second.size()) + "\r\n" + tooLong +
           std::to_string(second.size()) + " bytes is over the limit of 100 bytes.\nSTAT\r\n",
       73, {"RETR 1"}, {"DELE 1"}, 1},
      {"second STAT counts fewer",
       {replyRule("STAT", "+OK 2 " + octets + "\r\n", 1), replyRule("STAT", "+OK 1 1\r\n", 1)},
       MAX_MESSAGE_LENGTH,
       "STAT\r\n+OK 1 1\r\nError: STAT now counts 1 of the 2 messages it counted before the "
       "download: 1 message is filed but left on the server, for the next run to delete.\n"
       "DELE 1\r\n",
       75, {"RETR 1", "RETR 2"}, {"DELE 1"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    limits_.messageLength = c.messageLength;
    serve(serverOptions({FIRST, second}, c.rules));
    Fetch result = fetch();
    EXPECT_NE(result.transcript.find(c.line), std::string::npos) << result.transcript;
    EXPECT_EQ(result.transcript.find("Error:"), result.transcript.rfind("Error:"))
        << result.transcript;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(commandsMatching("RETR"), c.retrs);
    EXPECT_EQ(commandsMatching("DELE"), c.deles);
    EXPECT_EQ(filedTexts().size(), c.filed);
  }
}

TEST_F(Pop3Test, PauseInMidMessageIsWaitedOut) {
  serve(serverOptions({FIRST}, {faultRule("RETR", Action::PAUSE_MID_DATA, 20, 3000)}));
  Fetch result = fetch(false, 6000);
  EXPECT_TRUE(result.downloaded);
  EXPECT_EQ(result.transcript.find("Error"), std::string::npos) << result.transcript;
  EXPECT_EQ(filedTexts(), std::vector<std::string>{FIRST});
}

TEST_F(Pop3Test, CompleteMessagesCostNoIdleWait) {
  std::vector<std::string> mailbox(10, FIRST);
  serve(serverOptions(mailbox));
  auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds bound(2000);
  Fetch result = fetch(false, static_cast<int>(bound.count()));
  // Waiting out the read bound after each message would take ten bounds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound + kTimingSlack);
  EXPECT_TRUE(result.downloaded);
  EXPECT_EQ(filedTexts().size(), 10u);
}

// A message that does not arrive whole is not filed, the download stops there, nothing at all
// is deleted, and QUIT is still sent.
TEST_F(Pop3Test, IncompleteMessageStopsTheDownload) {
  struct Case {
    const char* name;
    Rule rule;
    std::string errors;  // between RETR 2's status reply and the end of the download
  } cases[] = {
      {"closed in mid-message", faultRule("RETR 2", Action::CLOSE_MID_DATA, 20),
       "Error: message 2 did not arrive whole: the server closed the connection before its end; "
       "it stays on the server.\n"},
      {"silent past the read bound", faultRule("RETR 2", Action::PAUSE_MID_DATA, 20, 3000),
       "Error: message 2 did not arrive whole: no answer from the server within 0.5 seconds; it "
       "stays on the server.\n"},
      {"closed before the terminator", faultRule("RETR 2", Action::CLOSE_MID_DATA, 45),
       "Error: message 2 did not arrive whole: the server closed the connection before its end; "
       "it stays on the server.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    serve(serverOptions({FIRST, SECOND, FIRST}, {c.rule}));
    Fetch result = fetch(false, 500);
    EXPECT_FALSE(result.downloaded);
    const std::string expected = std::string(LOGIN) +
                                 "STAT\r\n+OK 3 133\r\n"
                                 "LIST 1\r\n+OK 1 44\r\n"
                                 "RETR 1\r\n+OK 44 octets\r\n"
                                 "LIST 2\r\n+OK 2 45\r\n"
                                 "RETR 2\r\n+OK 45 octets\r\n" +
                                 c.errors + "QUIT\r\n";
    EXPECT_EQ(result.transcript.substr(0, expected.size()), expected);
    EXPECT_EQ(filedTexts(), std::vector<std::string>{FIRST});
    EXPECT_TRUE(commandsMatching("DELE").empty());
    EXPECT_EQ(server_->mailbox().size(), 3u);
  }
}

TEST_F(Pop3Test, LongMessageCutShortLeavesNoFile) {
  const std::string text = dottedText(3 * SPOOL_WRITE_LENGTH);
  serve(serverOptions({text}, {faultRule("RETR", Action::CLOSE_MID_DATA, 5 * SPOOL_WRITE_LENGTH / 2)}));
  Fetch result = fetch(false, 2000);
  EXPECT_FALSE(result.downloaded);
  EXPECT_NE(result.transcript.find("Error: message 1 did not arrive whole: the server closed "
                                   "the connection before its end; it stays on the server.\n"),
            std::string::npos);
  // Neither a mail file nor the temporary file that its first parts went into.
  EXPECT_EQ(listDir(mailDir_), std::vector<std::string>{});
  EXPECT_TRUE(commandsMatching("DELE").empty());
}

TEST_F(Pop3Test, RefusedRetrStopsTheDownload) {
  serve(serverOptions({FIRST, SECOND}, {replyRule("RETR 2", "-ERR gone\r\n")}));
  Fetch result = fetch();
  EXPECT_FALSE(result.downloaded);
  EXPECT_EQ(filedTexts(), std::vector<std::string>{FIRST});
  // Message 2 and the second STAT were asked for ahead; the refusal is still read in its place,
  // and the STAT's reply is dropped.
  EXPECT_EQ(server_->commands(),
            (std::vector<std::string>{"USER alice", "PASS secret", "STAT", "LIST 1", "RETR 1",
                                      "LIST 2", "RETR 2", "STAT", "QUIT"}));
  const std::string tail = "RETR 2\r\n-ERR gone\r\nQUIT\r\n+OK bye\r\n";
  ASSERT_GE(result.transcript.size(), tail.size());
  EXPECT_EQ(tail, result.transcript.substr(result.transcript.size() - tail.size()));
}

TEST_F(Pop3Test, EmptyMailboxFetchesAndDeletesNothing) {
  serve(serverOptions());
  Fetch result = fetch();
  EXPECT_FALSE(result.downloaded);
  EXPECT_EQ(result.transcript, std::string(LOGIN) + "STAT\r\n+OK 0 0\r\nQUIT\r\n+OK bye\r\n");
}

TEST_F(Pop3Test, LeaveOnServerSendsNoCleanUp) {
  serve(serverOptions({FIRST, SECOND}));
  Fetch result = fetch(true);
  EXPECT_TRUE(result.downloaded);
  EXPECT_TRUE(result.cleanedUp);
  EXPECT_EQ(filedTexts(), (std::vector<std::string>{FIRST, SECOND}));
  EXPECT_EQ(commandsMatching("STAT").size(), 1u);
  EXPECT_TRUE(commandsMatching("DELE").empty());
  EXPECT_EQ(server_->mailbox().size(), 2u);
}

TEST_F(Pop3Test, DeletesUpToTheSmallerStatCount) {
  struct Case {
    std::string firstStat;
    std::string secondStat;
    std::vector<std::string> deleted;
  } cases[] = {
      {"+OK 3 0\r\n", "+OK 2 0\r\n", {"DELE 1", "DELE 2"}},
      {"+OK 2 0\r\n", "+OK 3 0\r\n", {"DELE 1", "DELE 2"}},
      {"+OK 3 0\r\n", "+OK 0 0\r\n", {}},
      {"+OK 3 0\r\n", "-ERR no\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstStat + c.secondStat);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    serve(serverOptions({FIRST, SECOND, FIRST},
                        {replyRule("STAT", c.firstStat, 1), replyRule("STAT", c.secondStat, 1)}));
    fetch();
    EXPECT_EQ(commandsMatching("DELE"), c.deleted);
    EXPECT_EQ(commandsMatching("STAT").size(), 2u);
  }
}

TEST_F(Pop3Test, RefusedDeleDoesNotStopTheCleanUp) {
  serve(serverOptions({FIRST, SECOND}, {replyRule("DELE 1", "-ERR locked\r\n")}));
  Fetch result = fetch();
  EXPECT_TRUE(result.cleanedUp);
  EXPECT_EQ(commandsMatching("DELE"), (std::vector<std::string>{"DELE 1", "DELE 2"}));
  EXPECT_EQ(server_->mailbox(), std::vector<std::string>{FIRST});
}

// DELEs leave in groups; each reply still stands right after its own command, a refusal stops
// nothing, and a connection lost in the middle of a group ends the clean-up at once.
TEST_F(Pop3Test, DeletesInGroupsWithEveryReplyAfterItsCommand) {
  std::vector<std::string> mailbox;
  for (int n = 1; n <= 150; ++n) mailbox.push_back("Subject: " + std::to_string(n) + "\r\n");
  serve(serverOptions(mailbox, {replyRule("DELE 70", "-ERR locked\r\n")}));
  Fetch result = fetch();
  EXPECT_TRUE(result.cleanedUp);
  std::string expected = fakeLogin() + fakeStat(mailbox);
  for (size_t n = 1; n <= mailbox.size(); ++n) expected += fakeRetr(n, mailbox[n - 1]);
  expected += fakeStat(mailbox);
  for (size_t n = 1; n <= mailbox.size(); ++n) {
    expected += n == 70 ? "DELE 70\r\n-ERR locked\r\n" : fakeDele(n);
  }
  EXPECT_EQ(expected + fakeQuit(), result.transcript);
  EXPECT_EQ(150u, commandsMatching("DELE").size());
  EXPECT_EQ(server_->mailbox(), std::vector<std::string>{mailbox[69]});

  ScopedTempDir folder;
  mailDir_ = folder.path() + "/";
  serve(serverOptions(mailbox, {faultRule("DELE 100", Action::CLOSE)}));
  auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds bound(5000);
  result = fetch(false, static_cast<int>(bound.count()));
  // The lost connection is seen at once, not after waiting out the read bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  EXPECT_FALSE(result.cleanedUp);
  expected = fakeLogin() + fakeStat(mailbox);
  for (size_t n = 1; n <= mailbox.size(); ++n) expected += fakeRetr(n, mailbox[n - 1]);
  expected += fakeStat(mailbox);
  for (size_t n = 1; n < 100; ++n) expected += fakeDele(n);
  // The server is gone: QUIT still goes out, and no reply comes.
  EXPECT_EQ(expected +
                "DELE 100\r\nError: no reply to DELE 100: the server closed the connection.\n"
                "QUIT\r\nError: no reply to QUIT: the server closed the connection.\n",
            result.transcript);
  EXPECT_EQ(150u, server_->mailbox().size()) << "no QUIT was answered, so nothing is deleted";
}

// Every operation on the record failing in turn, through the file-system seam, with mail left
// on the server and without, then clean runs: with mail left there, the files of the round whose
// entries could not be made durable get no name (their messages stay for the next run) and
// nothing more is filed; without, the mail is filed and deleted as always. One line says what
// failed, the run ends with 74, and across the runs every message is filed exactly once.
TEST_F(Pop3Test, RecordThatCannotBeWrittenFilesNothingTwice) {
  using Call = FileSystem::Call;
  const std::string THIRD = "From: c@example.org\r\nSubject: three\r\n\r\nthird\r\n";
  const std::vector<std::string> mailbox = {FIRST, SECOND, THIRD};
  std::vector<std::string> sorted = mailbox;
  std::sort(sorted.begin(), sorted.end());
  enum class Start { kNone, kChecked, kSecondForm };
  struct Case {
    const char* label;
    Start start;
    Call call;
    size_t nth;           // FaultyFileSystem::EVERY for every one
    bool namingFolder;    // the call names the state folder itself, else the record
  } cases[] = {
      {"making the record", Start::kNone, Call::kOpen, FaultyFileSystem::EVERY, false},
      {"adding its lines", Start::kChecked, Call::kWrite, FaultyFileSystem::EVERY, false},
      {"flushing it", Start::kChecked, Call::kSyncFile, FaultyFileSystem::EVERY, false},
      {"writing it anew", Start::kSecondForm, Call::kWrite, FaultyFileSystem::EVERY, false},
      {"moving the new one into place", Start::kSecondForm, Call::kRename,
       FaultyFileSystem::EVERY, false},
      {"flushing the folder after the move", Start::kSecondForm, Call::kSyncFile, 2, true},
  };
  const RecordEntry unrelated = recordEntryOf("From: z\r\n\r\nlong gone\r\n", "", "/filed/z");
  for (bool leave : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (leave ? ", leave on server" : ", deleting"));
      for (const std::string& name : listDir(dir_.path())) unlink(dir_.file(name).c_str());
      ScopedTempDir state;
      const std::string path = state.file("record");
      if (c.start == Start::kChecked) {
        ASSERT_TRUE(writeFile(path, formatRecord({unrelated})));
      } else if (c.start == Start::kSecondForm) {
        ASSERT_TRUE(writeFile(path, formatSecondFormRecord({unrelated})));
      }
      serve(serverOptions(mailbox));

      FaultyFileSystem disk;
      StateRecord record;
      ASSERT_FALSE(StateRecord::load(path, &record, &disk).failed());
      // The record's calls name it ("record", "record.new"); the folder's flush, the folder.
      disk.failAt(c.call, c.nth, EIO, c.namingFolder ? state.path() : "record");
      std::unique_ptr<Pop3> pop3 = session(leave);
      pop3->mailFolder().useRecord(&record);
      Fetch first = fetchWith(pop3.get());
      pop3.reset();
      EXPECT_GT(disk.failed(c.call), 0u) << "the fault was met";
      EXPECT_EQ(74, first.status) << first.transcript;
      const std::string said = "Error: the record " + path + " cannot be written: ";
      size_t at = first.transcript.find(said);
      EXPECT_NE(std::string::npos, at) << first.transcript;
      EXPECT_EQ(std::string::npos, first.transcript.find("Error: ", at + 1)) << "one line only";
      if (leave) {
        EXPECT_TRUE(filedTexts().empty()) << "no file without its entry on the disk";
        EXPECT_EQ(3u, server_->mailbox().size());
      } else {
        EXPECT_EQ(sorted, filedTexts());
        EXPECT_TRUE(server_->mailbox().empty());
      }

      // Clean runs after it: each message filed once, none lost.
      for (int run = 0; run < 2; ++run) {
        StateRecord again;
        Error loaded = StateRecord::load(path, &again);
        EXPECT_FALSE(loaded.failed()) << loaded.line();
        pop3 = session(leave);
        pop3->mailFolder().useRecord(&again);
        Fetch clean = fetchWith(pop3.get());
        pop3.reset();
        EXPECT_EQ(1, clean.status) << clean.transcript;
        EXPECT_EQ(sorted, filedTexts());
      }
      EXPECT_EQ(leave ? 3u : 0u, server_->mailbox().size());
    }
  }
}

// The server forgets deleted messages for good, so a flush that fails stops the clean-up before
// the first DELE.
TEST_F(Pop3Test, FailedFlushDeletesNothing) {
  serve(serverOptions({FIRST, SECOND}));
  // Each text is flushed, then the folder with their names: that one fails.
  FaultyFileSystem disk;
  disk.failAt(FileSystem::Call::kSyncFile, 3, EIO);
  std::unique_ptr<Pop3> pop3 = session();
  pop3->mailFolder().setFlushWay(MailFolder::FlushWay::EACH_FILE);
  pop3->mailFolder().setFileSystem(&disk);
  CaptureStdout capture;
  ASSERT_EQ(pop3->connectServer(), 1);
  ASSERT_TRUE(pop3->recvCommand() && pop3->sendUserId() && pop3->sendPasswd());
  EXPECT_TRUE(pop3->retrMessages());
  EXPECT_FALSE(pop3->deleMessages());
  EXPECT_TRUE(pop3->quit());
  EXPECT_EQ(
      fakeLogin() + fakeStat({FIRST, SECOND}) + fakeRetr(1, FIRST) + fakeRetr(2, SECOND) +
          fakeStat({FIRST, SECOND}) +
          "Error: the filed mail may not be on the disk yet, so it stays on the server: flushing " +
          mailDir_ + ": Input/output error.\n" + fakeQuit(),
      capture.text());
  EXPECT_TRUE(commandsMatching("DELE").empty());
  EXPECT_EQ(server_->mailbox().size(), 2u);
  EXPECT_EQ(filedTexts(), (std::vector<std::string>{FIRST, SECOND}));
}

TEST_F(Pop3Test, UnfiledMessagesStayOnTheServer) {
  // A mail folder that does not exist: no message can be filed, yet each is fetched.
  mailDir_ = dir_.file("missing/");
  serve(serverOptions({FIRST, SECOND}));
  Fetch result = fetch();
  EXPECT_TRUE(result.downloaded);
  EXPECT_EQ(73, result.status);
  EXPECT_EQ(commandsMatching("RETR"), (std::vector<std::string>{"RETR 1", "RETR 2"}));
  EXPECT_EQ(commandsMatching("STAT").size(), 2u);
  EXPECT_TRUE(commandsMatching("DELE").empty());
  EXPECT_EQ(server_->mailbox().size(), 2u);
}

// Lowers the largest file this process may write for as long as it lives, so that filing a
// large message fails with EFBIG while small ones still go through (also when run as root).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_;
  void (*oldHandler_)(int);
};

TEST_F(Pop3Test, OnlyTheMessageThatFailedToFileStays) {
  struct Case {
    const char* name;
    std::string large;
    rlim_t limit;
  } cases[] = {
      {"written at filing", "From: c@example.org\r\n\r\n" + std::string(100000, 'c') + "\r\n",
       50000},
      {"written while it arrives", dottedText(3 * SPOOL_WRITE_LENGTH), 3 * SPOOL_WRITE_LENGTH / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    serve(serverOptions({FIRST, c.large, SECOND}));
    Fetch result;
    {
      FileSizeLimit limit(c.limit);
      result = fetch();
    }
    EXPECT_TRUE(result.downloaded);
    EXPECT_TRUE(result.cleanedUp);
    EXPECT_EQ(73, result.status);
    const std::vector<std::string> mailbox = {FIRST, c.large, SECOND};
    EXPECT_EQ(fakeLogin() + fakeStat(mailbox) + fakeRetr(1, FIRST) + fakeRetr(2, c.large) +
                  "Error: this message is not filed and stays on the server: writing the temporary "
                  "file in " +
                  mailDir_ + ": File too large.\n" + fakeRetr(3, SECOND) + fakeStat(mailbox) +
                  fakeDele(1) + fakeDele(3) + fakeQuit(),
              result.transcript);
    EXPECT_EQ(filedTexts(), (std::vector<std::string>{FIRST, SECOND}));
    EXPECT_EQ(listDir(mailDir_).size(), 2u) << "a temporary file was left behind";
    EXPECT_EQ(commandsMatching("DELE"), (std::vector<std::string>{"DELE 1", "DELE 3"}));
    EXPECT_EQ(server_->mailbox(), std::vector<std::string>{c.large});
  }
}

// --- Commands sent ahead ---

// Where `command` first stands in `commands` (past `from`), or commands.size().
size_t indexOf(const std::vector<std::string>& commands, const std::string& command,
               size_t from = 0) {
  for (size_t i = from; i < commands.size(); ++i) {
    if (commands[i] == command) return i;
  }
  return commands.size();
}

std::vector<std::string> numberedMailbox(int count) {
  std::vector<std::string> mailbox;
  for (int n = 1; n <= count; ++n) {
    mailbox.push_back("Subject: " + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) +
                      "\r\n");
  }
  return mailbox;
}

// Against a server that answers each command only some time after it came, the login goes in
// lock-step, every LIST and RETR and the second STAT go out at once, and every DELE and QUIT
// at once after the second STAT's reply; yet the transcript is the one-at-a-time transcript,
// also when the server reads commands in odd small pieces.
TEST_F(Pop3Test, CommandsSentAheadKeepTheLockStepTranscript) {
  const std::vector<std::string> mailbox = numberedMailbox(6);
  for (size_t readPiece : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(readPiece);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    FakePop3Server::Options options = serverOptions(mailbox);
    options.replyDelayMs = 15;
    options.readPieceSize = readPiece;
    serve(options);
    Fetch result = fetch();
    EXPECT_TRUE(result.downloaded);
    EXPECT_TRUE(result.cleanedUp);
    std::string expected = fakeLogin() + fakeStat(mailbox);
    std::vector<std::string> commands = {"USER alice", "PASS secret", "STAT"};
    for (size_t n = 1; n <= mailbox.size(); ++n) {
      expected += fakeRetr(n, mailbox[n - 1]);
      commands.push_back("LIST " + std::to_string(n));
      commands.push_back("RETR " + std::to_string(n));
    }
    expected += fakeStat(mailbox);
    commands.push_back("STAT");
    for (size_t n = 1; n <= mailbox.size(); ++n) {
      expected += fakeDele(n);
      commands.push_back("DELE " + std::to_string(n));
    }
    commands.push_back("QUIT");
    EXPECT_EQ(expected + fakeQuit(), result.transcript);
    ASSERT_EQ(commands, server_->commands());
    EXPECT_TRUE(server_->mailbox().empty());
    EXPECT_EQ(filedTexts().size(), mailbox.size());

    // A command that waited for every reply before it arrives with as many answered.
    std::vector<size_t> answered = server_->answeredBefore();
    for (size_t i = 0; i <= indexOf(commands, "LIST 1"); ++i) {
      EXPECT_EQ(i, answered[i]) << commands[i] << " went out before the reply it waits for";
    }
    size_t retr1 = indexOf(commands, "RETR 1");
    EXPECT_LE(answered[indexOf(commands, "RETR 6")], retr1) << "RETR 6 was not sent ahead";
    size_t secondStat = indexOf(commands, "STAT", retr1);
    EXPECT_LE(answered[secondStat], indexOf(commands, "RETR 6"))
        << "the second STAT did not go right behind the last RETR";
    size_t dele1 = indexOf(commands, "DELE 1");
    EXPECT_EQ(dele1, answered[dele1]) << "DELE went out before the second STAT's reply";
    EXPECT_EQ(dele1, answered[indexOf(commands, "QUIT")])
        << "QUIT did not go right behind the DELEs";
  }
}

// The window is a limit of the session: however fast the server answers, the commands for
// message n go out only once the text of message n - k is read, k being what the limits allow
// ahead (in messages, or in bytes of the messages asked for and not yet read): small limits a
// test sets, and the session's own of 1,000 messages and 32 MiB. DELEs keep to the window in
// messages.
TEST_F(Pop3Test, CommandsSentAheadStayWithinTheWindow) {
  const size_t sessionMessages = MAX_MESSAGES_AHEAD;
  const size_t sessionBytes = MAX_BYTES_AHEAD;
  const std::vector<std::string> small = numberedMailbox(10);
  const std::vector<std::string> many = numberedMailbox(sessionMessages + 10);
  std::vector<std::string> large;
  while (large.size() < sessionBytes / (1u << 20) + 4) {
    large.push_back("From: big@example.org\r\n\r\n" +
                    std::string(1u << 20, static_cast<char>('a' + large.size() % 26)) + "\r\n");
  }
  const SessionLimits defaults;
  struct Case {
    const char* name;
    const std::vector<std::string>* mailbox;
    long messagesAhead;  // the limits given to the session
    size_t bytesAhead;
    size_t allowedMessages;  // the window they make, in messages and in bytes
    size_t allowedBytes;
    int replyDelayMs;  // so that commands do go out ahead of their replies
  } cases[] = {
      {"two messages", &small, 2, defaults.bytesAhead, 2, sessionBytes, 5},
      {"two messages' bytes", &small, defaults.messagesAhead, 2 * small.back().size() + 10,
       sessionMessages, 2 * small.back().size() + 10, 5},
      {"the session's messages", &many, defaults.messagesAhead, defaults.bytesAhead,
       sessionMessages, sessionBytes, 0},
      {"the session's bytes", &large, defaults.messagesAhead, defaults.bytesAhead,
       sessionMessages, sessionBytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& mailbox = *c.mailbox;
    size_t largest = 0;
    for (const std::string& message : mailbox) largest = std::max(largest, message.size());
    size_t ahead = std::min(c.allowedMessages, std::max<size_t>(1, c.allowedBytes / largest));
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    limits_.messagesAhead = c.messagesAhead;
    limits_.bytesAhead = c.bytesAhead;
    FakePop3Server::Options options = serverOptions(mailbox);
    options.replyDelayMs = c.replyDelayMs;
    serve(options);
    Fetch result = fetch();
    EXPECT_TRUE(result.cleanedUp);
    EXPECT_EQ(listDir(mailDir_).size(), mailbox.size());
    std::vector<std::string> commands = server_->commands();
    std::vector<size_t> answered = server_->answeredBefore();
    // USER, PASS and STAT, then LIST and RETR of each message up to n - ahead were answered.
    size_t tooEarly = 0;
    for (size_t n = ahead + 1; n <= mailbox.size(); ++n) {
      size_t list = indexOf(commands, "LIST " + std::to_string(n));
      ASSERT_LT(list, commands.size());
      if (answered[list] < 3 + 2 * (n - ahead)) ++tooEarly;
    }
    EXPECT_EQ(0u, tooEarly) << "commands went out beyond the window of " << ahead;
    // The DELEs too: DELE n goes out once DELE n - k is answered, k the window in messages.
    size_t deletesTooEarly = 0;
    size_t window = std::min(c.allowedMessages, mailbox.size());
    for (size_t n = window + 1; n <= mailbox.size(); ++n) {
      size_t dele = indexOf(commands, "DELE " + std::to_string(n));
      ASSERT_LT(dele, commands.size());
      if (answered[dele] <= indexOf(commands, "DELE " + std::to_string(n - window))) {
        ++deletesTooEarly;
      }
    }
    EXPECT_EQ(0u, deletesTooEarly) << "DELEs went out beyond the window of " << window;
    if (c.replyDelayMs > 0) {
      EXPECT_LT(answered[indexOf(commands, "RETR 3")], indexOf(commands, "RETR 2") + 1)
          << "nothing went out ahead";
    }
  }
}

// How many descriptors this process has open.
size_t openDescriptors() { return listDir("/proc/self/fd").size(); }

std::atomic<size_t> mostOpen{0};
void countOpen() {
  size_t open = openDescriptors();
  size_t most = mostOpen.load();
  while (open > most && !mostOpen.compare_exchange_weak(most, open)) {
  }
}

// Every file on its way to a name is open until it has one: the filing never holds more than its
// limit (which the process's limit of open files sets), however many messages the download
// brings, and files them in rounds all the same.
TEST_F(Pop3Test, FilingHoldsNoMoreFilesThanItMay) {
  const size_t limit = 8;
  const std::vector<std::string> mailbox = numberedMailbox(200);
  serve(serverOptions(mailbox));
  FaultyFileSystem disk;
  disk.watch([](const FaultyFileSystem::Seen& seen) {
    if (seen.call == FileSystem::Call::kSyncFile) countOpen();
  });
  std::unique_ptr<Pop3> pop3 = session();
  pop3->mailFolder().setHeldFilesLimit(limit);
  pop3->mailFolder().setFlushWay(MailFolder::FlushWay::EACH_FILE);
  pop3->mailFolder().setFileSystem(&disk);
  mostOpen = 0;
  size_t before = openDescriptors();
  CaptureStdout capture;
  ASSERT_EQ(pop3->connectServer(), 1);
  ASSERT_TRUE(pop3->recvCommand() && pop3->sendUserId() && pop3->sendPasswd());
  EXPECT_TRUE(pop3->retrMessages());
  EXPECT_TRUE(pop3->deleMessages());
  EXPECT_TRUE(pop3->quit());
  EXPECT_EQ(STATUS_DONE, transcript::finish());
  EXPECT_EQ(mailbox.size(), listDir(mailDir_).size());
  // The connection, the folder the flush opens and the look at /proc itself; the rest are mail
  // files.
  EXPECT_LE(mostOpen.load(), before + 3 + limit) << "held more files than the limit";
  EXPECT_TRUE(server_->mailbox().empty());
}

// The length cap is a limit of the session: a text that grows past it although LIST said less is
// not filed, the download stops there, and nothing is deleted.
TEST_F(Pop3Test, TextLongerThanTheCapIsNotFiled) {
  limits_.messageLength = 100;
  const std::string longer = "From: c@example.org\r\n\r\n" + std::string(200, 'c') + "\r\n";
  serve(serverOptions({FIRST, longer, SECOND}, {replyRule("LIST 2", "+OK 2 50\r\n")}));
  Fetch result = fetch();
  EXPECT_FALSE(result.downloaded);
  EXPECT_EQ(76, result.status);
  EXPECT_EQ(
      fakeLogin() + fakeStat({FIRST, longer, SECOND}) + fakeRetr(1, FIRST) +
          "LIST 2\r\n+OK 2 50\r\nRETR 2\r\n+OK " + std::to_string(longer.size()) + " octets\r\n" +
          "Error: message 2 did not arrive whole: the text is longer than the limit of 100 "
          "bytes; it stays on the server.\n"
          // The rest of the text stands between QUIT and its reply: it is not read.
          "QUIT\r\nError: no reply to QUIT: the text is longer than the limit of 100 bytes.\n",
      result.transcript);
  EXPECT_EQ(filedTexts(), std::vector<std::string>{FIRST});
  EXPECT_TRUE(commandsMatching("DELE").empty());
}

// A message whose LIST size is over the cap is never asked for: while a message not listed yet
// may be that long, each RETR waits for its LIST's reply. It stays on the server, the download
// goes on, and RETR goes ahead again once STAT's octets less those listed are within the cap.
TEST_F(Pop3Test, MessageListedOverTheCapStaysOnTheServer) {
  limits_.messageLength = 100;
  const std::string longer = "From: c@example.org\r\n\r\n" + std::string(200, 'c') + "\r\n";
  const std::vector<std::string> mailbox = {FIRST, longer, SECOND, FIRST};
  FakePop3Server::Options options = serverOptions(mailbox);
  options.replyDelayMs = 5;
  serve(options);
  Fetch result = fetch();
  EXPECT_TRUE(result.downloaded);
  EXPECT_TRUE(result.cleanedUp);
  EXPECT_EQ(73, result.status);
  EXPECT_EQ(fakeLogin() + fakeStat(mailbox) + fakeRetr(1, FIRST) + "LIST 2\r\n+OK 2 " +
                std::to_string(longer.size()) +
                "\r\nError: message 2 is left on the server: its LIST size of " +
                std::to_string(longer.size()) + " bytes is over the limit of 100 bytes.\n" +
                fakeRetr(3, SECOND) + fakeRetr(4, FIRST) + fakeStat(mailbox) + fakeDele(1) +
                fakeDele(3) + fakeDele(4) + fakeQuit(),
            result.transcript);
  EXPECT_EQ(commandsMatching("RETR"), (std::vector<std::string>{"RETR 1", "RETR 3", "RETR 4"}));
  EXPECT_EQ(server_->mailbox(), std::vector<std::string>{longer});
  // Held back: RETR 1 waited for LIST 1's reply. Past message 2 the rest is within the cap, so
  // RETR 4 went out before RETR 3 was answered.
  std::vector<std::string> commands = server_->commands();
  std::vector<size_t> answered = server_->answeredBefore();
  EXPECT_EQ(answered[indexOf(commands, "RETR 1")], indexOf(commands, "LIST 1") + 1);
  EXPECT_LE(answered[indexOf(commands, "RETR 4")], indexOf(commands, "RETR 3"));
}

// While a message not listed yet may be over the length limit, LIST runs ahead alone and each
// RETR goes out as soon as its LIST answers: none waits for the message before it. The
// transcript is the one-at-a-time one all the same.
TEST_F(Pop3Test, LengthLimitCostsNoRoundTripAMessage) {
  limits_.messageLength = 100;
  std::vector<std::string> mailbox;
  for (int i = 0; i < 10; ++i) mailbox.push_back(FIRST);
  FakePop3Server::Options options = serverOptions(mailbox);
  options.replyDelayMs = 5;
  serve(options);
  Fetch result = fetch();
  EXPECT_TRUE(result.cleanedUp);
  EXPECT_EQ(1, result.status);
  std::string expected = fakeLogin() + fakeStat(mailbox);
  for (size_t n = 1; n <= mailbox.size(); ++n) expected += fakeRetr(n, FIRST);
  expected += fakeStat(mailbox);
  for (size_t n = 1; n <= mailbox.size(); ++n) expected += fakeDele(n);
  EXPECT_EQ(expected + fakeQuit(), result.transcript);
  std::vector<std::string> commands = server_->commands();
  std::vector<size_t> answered = server_->answeredBefore();
  for (size_t n = 1; n <= mailbox.size(); ++n) {
    SCOPED_TRACE(n);
    // Every LIST went out at once, and every RETR before the first was answered.
    EXPECT_EQ(answered[indexOf(commands, "LIST " + std::to_string(n))],
              answered[indexOf(commands, "LIST 1")]);
    EXPECT_LE(answered[indexOf(commands, "RETR " + std::to_string(n))],
              indexOf(commands, "RETR 1"));
  }
}

// While LIST runs ahead alone (a message may be over the length limit), the RETRs that go out as
// the LISTs answer keep to the window's bytes all the same.
TEST_F(Pop3Test, RetrsAfterTheirListsStayWithinTheWindow) {
  std::vector<std::string> mailbox;
  for (int i = 0; i < 20; ++i) {
    mailbox.push_back("From: a@example.org\r\n\r\n" + std::string(500, 'a' + i) + "\r\n");
  }
  const size_t size = mailbox[0].size();
  limits_.messageLength = 1000;
  limits_.bytesAhead = 2000;
  const size_t window = limits_.bytesAhead / size;  // RETRs in flight
  FakePop3Server::Options options = serverOptions(mailbox);
  options.replyDelayMs = 2;
  serve(options);
  Fetch result = fetch();
  EXPECT_TRUE(result.cleanedUp);
  EXPECT_EQ(1, result.status) << result.transcript;
  EXPECT_EQ(listDir(mailDir_).size(), mailbox.size());
  std::vector<std::string> commands = server_->commands();
  std::vector<size_t> answered = server_->answeredBefore();
  for (size_t n = window + 1; n <= mailbox.size(); ++n) {
    SCOPED_TRACE(n);
    // RETR n went out once RETR n - window was answered, and after its own LIST was.
    size_t retr = indexOf(commands, "RETR " + std::to_string(n));
    ASSERT_LT(retr, commands.size());
    EXPECT_GT(answered[retr], indexOf(commands, "RETR " + std::to_string(n - window)));
    EXPECT_GT(answered[retr], indexOf(commands, "LIST " + std::to_string(n)));
  }
}

// A mailbox larger than one run takes is fetched in part: the first messages, as many as the
// limits allow (a count, and the UIDL listing's bytes), with a line that says how many are left.
TEST_F(Pop3Test, MailboxBeyondWhatARunTakesIsFetchedInPart) {
  const std::vector<std::string> mailbox = {FIRST, SECOND, FIRST, SECOND, FIRST};
  struct Case {
    const char* name;
    bool leaveOnServer;
    long messagesPerRun;
    size_t uniqueIdBytes;
  } cases[] = {
      {"count", false, 2, MAX_UNIQUE_ID_BYTES},
      {"count, mail left on the server", true, 2, MAX_UNIQUE_ID_BYTES},
      // "1 m1\r\n" and "2 m2\r\n" fit in 12 bytes, a third line does not.
      {"UIDL bytes", true, 1000, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    limits_.messagesPerRun = c.messagesPerRun;
    limits_.uniqueIdBytes = c.uniqueIdBytes;
    serve(serverOptions(mailbox));
    Fetch result = fetch(c.leaveOnServer);
    std::string expected = fakeLogin() + fakeStat(mailbox);
    if (c.leaveOnServer) expected += fakeUidl(server_->uids());
    expected +=
        "Error: the mailbox holds 5 messages, more than one run takes: messages 1 to 2 are "
        "fetched now, and the other 3 are left on the server for the next run.\n" +
        fakeRetr(1, FIRST) + fakeRetr(2, SECOND);
    if (!c.leaveOnServer) expected += fakeStat(mailbox) + fakeDele(1) + fakeDele(2);
    EXPECT_EQ(expected + fakeQuit(), result.transcript);
    EXPECT_EQ(75, result.status);
    EXPECT_EQ(filedTexts(), (std::vector<std::string>{FIRST, SECOND}));
    EXPECT_EQ(server_->mailbox().size(), c.leaveOnServer ? 5u : 3u);
  }
}

// Every filing says why a mail file lacks its attributes; the run says it once.
TEST_F(Pop3Test, AttributeProblemIsReportedOncePerRun) {
  serve(serverOptions({FIRST, SECOND}));
  std::unique_ptr<Pop3> pop3 = session();
  const std::string missing = dir_.file("no-such-tool");
  pop3->mailFolder() = MailFolder(missing, missing);
  CaptureStdout capture;
  ASSERT_EQ(pop3->connectServer(), 1);
  ASSERT_TRUE(pop3->recvCommand() && pop3->sendUserId() && pop3->sendPasswd());
  EXPECT_TRUE(pop3->retrMessages());
  EXPECT_TRUE(pop3->deleMessages());
  EXPECT_TRUE(pop3->quit());
  EXPECT_EQ(fakeLogin() + fakeStat({FIRST, SECOND}) + fakeRetr(1, FIRST) +
                "Error: a message is filed without its type or a mail attribute: running " +
                missing + ": No such file or directory.\n" + fakeRetr(2, SECOND) +
                fakeStat({FIRST, SECOND}) + fakeDele(1) + fakeDele(2) + fakeQuit(),
            capture.text());
}

// A download that stops while commands are in flight: the transcript is the lock-step one, the
// replies to what was sent ahead are read and dropped, and nothing is deleted.
TEST_F(Pop3Test, DownloadStoppedWithCommandsInFlight) {
  // Texts with dot lines, so that the dropped ones must be read as texts to find their ends.
  const std::vector<std::string> mailbox = {FIRST, SECOND, dottedText(5000), dottedText(70000),
                                            FIRST};
  struct Case {
    const char* name;
    Rule rule;
    std::string tail;  // after RETR 2's echo
  } cases[] = {
      {"RETR refused", replyRule("RETR 2", "-ERR gone\r\n"), "-ERR gone\r\n" + fakeQuit()},
      {"message cut off", faultRule("RETR 2", Action::CLOSE_MID_DATA, 20),
       "+OK 45 octets\r\nError: message 2 did not arrive whole: the server closed the connection "
       "before its end; it stays on the server.\n"
       "QUIT\r\nError: no reply to QUIT: the server closed the connection.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    FakePop3Server::Options options = serverOptions(mailbox, {c.rule});
    options.replyDelayMs = 5;
    serve(options);
    Fetch result = fetch();
    EXPECT_FALSE(result.downloaded);
    EXPECT_EQ(fakeLogin() + fakeStat(mailbox) + fakeRetr(1, FIRST) + "LIST 2\r\n+OK 2 45\r\n" +
                  "RETR 2\r\n" + c.tail,
              result.transcript);
    std::vector<std::string> commands = server_->commands();
    EXPECT_NE(commands.size(), indexOf(commands, "RETR 5")) << "nothing was in flight";
    EXPECT_TRUE(commandsMatching("DELE").empty());
    EXPECT_EQ(filedTexts(), std::vector<std::string>{FIRST});
    EXPECT_EQ(server_->mailbox().size(), mailbox.size());
  }
}

// Every reply line has the bound as a whole, and a text that gains less than MIN_TEXT_PROGRESS
// bytes within the bound has stalled, however steadily single bytes come; a reply's bound
// counts from when it became due, not from when its command went out ahead.
TEST_F(Pop3Test, SlowServersAreCutOffAtTheBound) {
  const std::chrono::milliseconds bound(600);
  const std::vector<std::string> two = {FIRST, SECOND};
  const std::vector<std::string> four = {FIRST, SECOND, FIRST, SECOND};
  std::string slowTexts = fakeLogin() + fakeStat(four);
  for (size_t n = 1; n <= four.size(); ++n) slowTexts += fakeRetr(n, four[n - 1]);
  slowTexts += fakeStat(four);
  for (size_t n = 1; n <= four.size(); ++n) slowTexts += fakeDele(n);
  struct Case {
    const char* name;
    std::vector<std::string> mailbox;
    Rule rule;
    std::string transcript;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"greeting a byte at a time", two, faultRule("", Action::TRICKLE, 0, 100),
       "Error: the reply did not come whole within 0.6 seconds.\n", bound},
      {"STAT reply a byte at a time", two, faultRule("STAT", Action::TRICKLE, 0, 100),
       fakeLogin() + "STAT\r\nError: the reply did not come whole within 0.6 seconds.\n" +
           "QUIT\r\nError: no reply to QUIT: the reply did not come whole within 0.6 seconds.\n",
       bound},
      // The status line and 20 bytes of the text at once, then a byte at a time.
      {"text a byte at a time", two, faultRule("RETR 1", Action::TRICKLE, 15 + 20, 100),
       fakeLogin() + fakeStat(two) + fakeRetr(1, FIRST) +
           "Error: message 1 did not arrive whole: no answer from the server within 0.6 seconds; "
           "it stays on the server.\n"
           "QUIT\r\nError: no reply to QUIT: no answer from the server within 0.6 seconds.\n",
       bound},
      // LIST 4 goes out at once, but its reply can come only after three texts of 0.4 s each.
      {"each text slow, none too slow", four,
       faultRule("RETR", Action::PAUSE_MID_DATA, 20, 400), slowTexts + fakeQuit(),
       4 * std::chrono::milliseconds(400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    mailDir_ = folder.path() + "/";
    serve(serverOptions(c.mailbox, {c.rule}));
    auto start = std::chrono::steady_clock::now();
    Fetch result = fetch(false, static_cast<int>(bound.count()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + kTimingSlack);
    EXPECT_EQ(c.transcript, result.transcript);
  }
}

}  // namespace
