// Logging in beyond USER and PASS, end to end against the scripted server: AUTH with each SASL
// mechanism and its "+ " continuations, a password or token from a command, a server that
// refuses STLS; and the password command and the process's protection on their own.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dovecot.h"
#include "fake_pop3_server.h"
#include "password_command.h"
#include "platform.h"
#include "test_util.h"

namespace {

const char kMessage[] = "From: ada@example.org\r\nSubject: Token\r\n\r\nIt works.\r\n";

// What a run prints when the server refuses STLS: nothing of the login, one line, then QUIT.
std::string refusedStlsOutput() {
  return "\n+OK fake POP3 server ready\r\nSTLS\r\n-ERR unknown command\r\n"
         "Error: the server refused STLS, so no user name or password was sent: write tls "
         "implicit and port 995 if the server offers POP3S, or tls none to send the password "
         "unprotected.\n" +
         fakeQuit();
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mailDir_ = home_.file("mail/");
    ASSERT_EQ(0, mkdir(mailDir_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(home_.file(".config").c_str(), 0700));
  }

  void startServer(const std::string& pass, std::vector<FakePop3Server::Rule> rules = {}) {
    FakePop3Server::Options options;
    options.pass = pass;
    options.mailbox = {kMessage};
    options.rules = std::move(rules);
    server_ = std::make_unique<FakePop3Server>(std::move(options));
    ASSERT_TRUE(server_->start());
  }

  // The record with password `pass`, then `options` (option lines).
  void writeSettings(const std::string& pass, const std::string& options) {
    ASSERT_TRUE(writeSettingsFile(
        home_.file(".config/mailtrawl.settings"),
        settingsText("127.0.0.1", server_->port(), "alice", pass, mailDir_, false) + options));
  }

  // A script in the home folder, for password-command.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = home_.file(name);
    EXPECT_TRUE(writeFile(path, "#!/bin/sh\n" + body));
    EXPECT_EQ(0, chmod(path.c_str(), 0700));
    return path;
  }

  RunResult run() {
    RunResult result =
        runProgram(mailtrawlBinary(), {}, {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}, 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ("", result.err);
    return result;
  }

  std::string rest() const {
    return fakeStat({kMessage}) + fakeRetr(1, kMessage) + fakeStat({kMessage}) + fakeDele(1) +
           fakeQuit();
  }

  ScopedTempDir home_;
  std::string mailDir_;
  std::unique_ptr<FakePop3Server> server_;
};

// Each mechanism answers the server's "+ " with its base64 response, masked in the transcript
// as the password is; the token comes from the command, longer than the record's 99 bytes.
TEST_F(LoginTest, EveryMechanismLogsInWithATokenFromACommand) {
  const std::string token = "ya29." + std::string(1500, 't');
  struct Case {
    const char* auth;
    const char* mechanism;
    std::string response;
  } cases[] = {
      {"plain", "PLAIN", std::string("\0alice\0", 7) + token},
      {"xoauth2", "XOAUTH2",
       "user=alice\x01"
       "auth=Bearer " +
           token + "\x01\x01"},
      {"oauthbearer", "OAUTHBEARER",
       "n,a=alice,\x01host=127.0.0.1\x01port=PORT\x01"
       "auth=Bearer " +
           token + "\x01\x01"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.auth);
    startServer(token);
    std::string tokenFile = home_.file("token");
    ASSERT_TRUE(writeFile(tokenFile, token + "\nsecond line\n"));
    writeSettings(
        "", std::string("auth ") + c.auth + "\npassword-command \"cat '" + tokenFile + "'\"\n");
    size_t port = c.response.find("PORT");
    if (port != std::string::npos) c.response.replace(port, 4, std::to_string(server_->port()));
    RunResult result = run();
    EXPECT_EQ(1, result.status) << result.out;
    EXPECT_EQ(std::string("\n+OK fake POP3 server ready\r\nAUTH ") + c.mechanism +
                  "\r\n+ \r\n********\r\n+OK logged in\r\n" + rest(),
              result.out);
    EXPECT_EQ(std::string::npos, result.out.find("ttttt"));
    std::vector<std::string> commands = server_->commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(std::string("AUTH ") + c.mechanism, commands[0]);
    EXPECT_EQ(FakePop3Server::base64(c.response), commands[1]);
    EXPECT_EQ(1u, listDir(mailDir_).size());
    for (const std::string& name : listDir(mailDir_)) unlink((mailDir_ + name).c_str());
    server_.reset();
  }
}

// A token the server does not take: its "+ " challenge is cancelled with "*", and the run ends
// with 77 and the server's reason.
TEST_F(LoginTest, RefusedTokenIsCancelledWithItsReason) {
  for (const char* auth : {"xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(auth);
    startServer("the-right-token");
    writeSettings("an-expired-token", std::string("auth ") + auth + "\n");
    RunResult result = run();
    EXPECT_EQ(77, result.status);
    std::string mechanism = std::string(auth) == "xoauth2" ? "XOAUTH2" : "OAUTHBEARER";
    EXPECT_EQ("\n+OK fake POP3 server ready\r\nAUTH " + mechanism + "\r\n+ \r\n********\r\n+ " +
                  FakePop3Server::base64(
                      "{\"status\":\"invalid_token\",\"schemes\":\"bearer\",\"scope\":\"mail\"}") +
                  "\r\n*\r\n-ERR [AUTH] Authentication failed.\r\nError: AUTH " + mechanism +
                  " refused: the server says invalid_token; check the user name and get a fresh "
                  "token from the password-command.\n" +
                  fakeQuit(),
              result.out);
    EXPECT_EQ("*", server_->commands().at(2));
    EXPECT_TRUE(listDir(mailDir_).empty());
    server_.reset();
  }
}

TEST_F(LoginTest, RefusedPlainLoginAndUnknownMechanismAre77) {
  startServer("secret",
              {replyRule("AUTH XOAUTH2", "-ERR unsupported authentication mechanism\r\n")});
  writeSettings("wrong", "auth plain\n");
  RunResult result = run();
  EXPECT_EQ(77, result.status);
  EXPECT_EQ(
      "\n+OK fake POP3 server ready\r\nAUTH PLAIN\r\n+ \r\n********\r\n"
      "-ERR [AUTH] Authentication failed.\r\n" +
          fakeQuit(),
      result.out);

  // Refused at once, though CAPA lists it: a refusal still.
  writeSettings("secret", "auth xoauth2\n");
  result = run();
  EXPECT_EQ(77, result.status);
  EXPECT_EQ(
      "\n+OK fake POP3 server ready\r\nAUTH XOAUTH2\r\n"
      "-ERR unsupported authentication mechanism\r\n"
      "CAPA\r\n+OK Capability list follows\r\nUSER\r\nUIDL\r\n"
      "SASL PLAIN XOAUTH2 OAUTHBEARER\r\n.\r\n" +
          fakeQuit(),
      result.out);
}

// AUTH refused at once for a mechanism that CAPA does not list (or with no CAPA to tell): the
// server does not offer it, and trying again will not help (69). One line names what it offers
// and what to write; no response went out.
TEST_F(LoginTest, MechanismNotOfferedIs69WithWhatToWrite) {
  const std::string refused = "-ERR unsupported authentication mechanism\r\n";
  struct Case {
    const char* name;
    std::string capa;     // the CAPA rule's reply
    std::string auth;     // the option's value
    std::string listing;  // what the transcript shows after CAPA
    std::string line;
  } cases[] = {
      {"another mechanism listed", "+OK\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n", "xoauth2",
       "+OK\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n",
       "Error: the server does not offer AUTH XOAUTH2, so no password or token was sent: it "
       "offers PLAIN LOGIN; write auth plain or auth user (USER and PASS) in the settings.\n"},
      {"no SASL line", "+OK\r\nUSER\r\nTOP\r\n.\r\n", "plain", "+OK\r\nUSER\r\nTOP\r\n.\r\n",
       "Error: the server does not offer AUTH PLAIN, so no password or token was sent: it "
       "names none; write auth user (USER and PASS) in the settings.\n"},
      {"CAPA refused", "-ERR unknown command\r\n", "oauthbearer", "-ERR unknown command\r\n",
       "Error: the server does not offer AUTH OAUTHBEARER, so no password or token was sent: it "
       "refused CAPA, so it names none; write auth user (USER and PASS) in the settings.\n"},
      {"nothing mailtrawl knows", "+OK\r\nSASL\tCRAM-MD5 \x1b[31m\r\n.\r\n", "plain",
       "+OK\r\nSASL\tCRAM-MD5 ?[31m\r\n.\r\n",
       "Error: the server does not offer AUTH PLAIN, so no password or token was sent: it "
       "offers CRAM-MD5 ?[31m; none of them is a login mailtrawl knows.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mechanism = c.auth;
    for (char& ch : mechanism) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    startServer("secret", {replyRule("AUTH " + mechanism, refused), replyRule("CAPA", c.capa)});
    writeSettings("secret", "auth " + c.auth + "\n");
    RunResult result = run();
    EXPECT_EQ(69, result.status);
    EXPECT_EQ("\n+OK fake POP3 server ready\r\nAUTH " + mechanism + "\r\n" + refused + "CAPA\r\n" +
                  c.listing + c.line + fakeQuit(),
              result.out);
    EXPECT_EQ((std::vector<std::string>{"AUTH " + mechanism, "CAPA", "QUIT"}), server_->commands());
    EXPECT_TRUE(listDir(mailDir_).empty());
    server_.reset();
  }
}

// A CAPA listing cut off: the connection's failure (75), as anywhere in a session; QUIT still
// goes out.
TEST_F(LoginTest, CapaListingCutOffIs75) {
  startServer("secret", {replyRule("AUTH XOAUTH2", "-ERR unsupported\r\n"),
                         faultRule("CAPA", FakePop3Server::Action::CLOSE_MID_DATA, 6)});
  writeSettings("secret", "auth xoauth2\n");
  RunResult result = run();
  EXPECT_EQ(75, result.status);
  EXPECT_EQ(
      "\n+OK fake POP3 server ready\r\nAUTH XOAUTH2\r\n-ERR unsupported\r\n"
      "CAPA\r\n+OK Capability list follows\r\nUSER\r\n"
      "Error: the CAPA listing did not arrive whole: the server closed the connection.\n"
      "QUIT\r\nError: no reply to QUIT: the server closed the connection.\n",
      result.out);
}

// A server that refuses STLS hears no user name and no password.
TEST_F(LoginTest, RefusedStlsSendsNoSecret) {
  startServer("secret");
  writeSettings("secret", "tls starttls\n");
  RunResult result = run();
  EXPECT_EQ(69, result.status);
  EXPECT_EQ(refusedStlsOutput(), result.out);
  std::vector<std::string> commands = server_->commands();
  EXPECT_EQ((std::vector<std::string>{"STLS", "QUIT"}), commands);
}

// TLS from the first byte to a server that speaks plain POP3 there: nothing is sent, and the line
// says what to write.
TEST_F(LoginTest, ImplicitTlsToAPlainServerSendsNothing) {
  startServer("secret");
  writeSettings("secret", "tls implicit\n");
  RunResult result = run();
  EXPECT_EQ(69, result.status);
  EXPECT_EQ("\nError: TLS with 127.0.0.1 port " + std::to_string(server_->port()) +
                ": the handshake failed: wrong version number; no user name or password was "
                "sent: if the server speaks plain POP3 on this port, write tls starttls.\n",
            result.out);
  // Only the handshake's first bytes reached it.
  for (const std::string& line : server_->commands()) {
    EXPECT_EQ(std::string::npos, line.find("alice"));
    EXPECT_EQ(std::string::npos, line.find("secret"));
  }
}

// A command that fails or prints nothing: one line with its exit status, never its output, and
// no connection at all.
TEST_F(LoginTest, FailingPasswordCommandStopsBeforeConnecting) {
  startServer("secret");
  struct Case {
    const char* name;
    std::string body;
    std::string line;
  } cases[] = {
      {"fails", "echo half-a-secret; echo oops >&2; exit 3\n",
       "Error: password-command failed with exit status 3: no login was tried; run it by hand "
       "to see why.\n"},
      {"prints nothing", "exit 0\n",
       "Error: password-command printed no password (exit status 0): no login was tried.\n"},
      {"prints an empty first line", "echo; echo later\n",
       "Error: password-command printed no password (exit status 0): no login was tried.\n"},
      {"killed by a signal", "kill -9 $$\n",
       "Error: password-command failed with exit status 137: no login was tried; run it by hand "
       "to see why.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings("", "password-command " + script("helper", c.body) + "\n");
    RunResult result = run();
    EXPECT_EQ(75, result.status);
    EXPECT_EQ("\n" + c.line, result.out);
  }
  EXPECT_EQ(0, server_->connections());
}

TEST(PasswordCommand, FirstLineWithoutItsLineEnd) {
  std::string password = "old";
  EXPECT_FALSE(passwordFromCommand("printf 'pa ss\\r\\nmore'", &password).failed());
  EXPECT_EQ("pa ss", password);
  EXPECT_FALSE(passwordFromCommand("printf last-line-without-end", &password).failed());
  EXPECT_EQ("last-line-without-end", password);
  // No standard input: a command that reads it gets the end of the file at once.
  EXPECT_FALSE(passwordFromCommand("read x; echo \"[$x]\"", &password).failed());
  EXPECT_EQ("[]", password);
}

// A command that hangs is killed at the bound, with whatever it started.
TEST(PasswordCommand, HangingCommandIsKilledAtTheBound) {
  std::string password = "old";
  auto start = std::chrono::steady_clock::now();
  Error error = passwordFromCommand("echo early; sleep 30 & sleep 30", &password, 300);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(
      "password-command did not finish within 0.3 seconds: it was killed and no login was "
      "tried",
      error.text());
  EXPECT_EQ(75, exitStatusOf(error.kind()));
  EXPECT_EQ("", password);
  EXPECT_LT(took, std::chrono::milliseconds(300) + kTimingSlack);
}

TEST(ProtectMemory, NoCoreAndNotDumpable) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::protectMemory();
    rlimit core = {1, 1};
    getrlimit(RLIMIT_CORE, &core);
    _exit(prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

// A server that is not on a loopback address gets STLS before any login unless the settings
// say otherwise; one that does not offer it hears no user name and no password.
TEST(LoginDefaults, StartTlsForAServerElsewhere) {
  std::string why;
  if (!enterPrivateNetworkWith("10.20.30.40", &why)) {
    GTEST_SKIP() << "a user and network namespace of the test's own is needed for an address "
                    "that is not a loopback address: "
                 << why;
  }
  ScopedTempDir home;
  ASSERT_EQ(0, mkdir(home.file(".config").c_str(), 0700));
  ASSERT_EQ(0, mkdir(home.file("mail").c_str(), 0700));
  FakePop3Server::Options options;
  options.address = "10.20.30.40";
  options.mailbox = {kMessage};
  FakePop3Server server(options);
  ASSERT_TRUE(server.start());
  const std::string settings =
      settingsText("10.20.30.40", server.port(), "alice", "secret", home.file("mail/"), false);
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};

  ASSERT_TRUE(writeSettingsFile(home.file(".config/mailtrawl.settings"), settings));
  RunResult result = runProgram(mailtrawlBinary(), {}, env, 60);
  EXPECT_EQ(69, result.status);
  EXPECT_EQ(refusedStlsOutput(), result.out);
  EXPECT_EQ((std::vector<std::string>{"STLS", "QUIT"}), server.commands());

  // "tls none" is the one way to send it unprotected.
  ASSERT_TRUE(writeSettingsFile(home.file(".config/mailtrawl.settings"), settings + "tls none\n"));
  result = runProgram(mailtrawlBinary(), {}, env, 60);
  EXPECT_EQ(1, result.status) << result.out;
  EXPECT_EQ(0u, result.out.find("\n" + fakeLogin())) << result.out;
}

}  // namespace
