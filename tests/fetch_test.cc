// End-to-end tests: the built program against the scripted POP3 server, with a temporary HOME.
// Each checks the transcript, the exit status, the mail files and what the server received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_pop3_server.h"
#include "state_record.h"
#include "test_util.h"

namespace {

using Rule = FakePop3Server::Rule;
using Action = FakePop3Server::Action;

const char kMessage1[] =
    "From: Ada Lovelace <ada@example.org>\r\n"
    "Reply-To: ada-replies@example.org\r\n"
    "To: you@example.org\r\n"
    "Subject: Notes\r\n"
    "\r\n"
    "The engine can act upon other things besides number.\r\n";
const char kMessage2[] =
    "From: grace@navy.example\r\n"
    "Subject: Listing\r\n"
    "\r\n"
    "It compiled.\r\n";

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mailDir_ = home_.file("mail");
    ASSERT_EQ(0, mkdir(mailDir_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(home_.file(".config").c_str(), 0755));
  }

  // Starts the server with `options` (user alice, password secret) and writes settings for it.
  void startServer(FakePop3Server::Options options, bool leave = false) {
    server_ = std::make_unique<FakePop3Server>(std::move(options));
    ASSERT_TRUE(server_->start());
    writeSettings(server_->port(), leave);
  }

  void writeSettings(int port, bool leave = false, const std::string& emailDir = "") {
    ASSERT_TRUE(
        writeSettingsFile(home_.file(".config/mailtrawl.settings"),
                          settingsText("127.0.0.1", port, "alice", "secret",
                                       emailDir.empty() ? mailDir_ + "/" : emailDir, leave)));
  }

  RunResult run(int timeoutSeconds = 60, const std::vector<std::string>& args = {},
                const std::string& path = "/usr/bin:/bin") {
    RunResult result = runProgram(mailtrawlBinary(), args, {"HOME=" + home_.path(), "PATH=" + path},
                                  timeoutSeconds);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ("", result.err) << "nothing goes to standard error";
    return result;
  }

  // Runs the program as run() does, under GNU time where that is installed: then `*peakKb` is
  // the program's own peak memory in KiB, else -1. A program started from this process inherits
  // its peak memory, which may hold a message more than once; GNU time's own child starts small
  // and reports what it reached itself.
  RunResult runMeasured(int timeoutSeconds, long* peakKb) {
    *peakKb = -1;
    const std::string time = "/usr/bin/time";
    if (access(time.c_str(), X_OK) != 0) return run(timeoutSeconds);
    RunResult result = runProgram(time, {"-f", "%M", "-o", home_.file("peak"), mailtrawlBinary()},
                                  {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}, timeoutSeconds);
    EXPECT_FALSE(result.timedOut);
    // Its last line; a line about the exit status comes first.
    std::string report = readFile(home_.file("peak"));
    size_t lineStart = report.find_last_of('\n', report.size() >= 2 ? report.size() - 2 : 0);
    *peakKb = std::atol(report.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1));
    return result;
  }

  // The mail files, in name order.
  std::vector<std::string> mailFiles() const { return listDir(mailDir_); }
  std::string mailFile(size_t i) const { return mailDir_ + "/" + mailFiles().at(i); }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  ScopedTempDir home_;
  std::string mailDir_;
  std::unique_ptr<FakePop3Server> server_;
};

FakePop3Server::Options twoMessages() {
  FakePop3Server::Options options;
  options.mailbox = {kMessage1, kMessage2};
  return options;
}

TEST_F(FetchTest, FetchesFilesAndDeletesEveryMessage) {
  startServer(twoMessages());
  RunResult result = run();
  EXPECT_EQ(1, result.status) << "a successful run ends with status 1 too";
  std::string size1 = std::to_string(sizeof kMessage1 - 1);
  std::string size2 = std::to_string(sizeof kMessage2 - 1);
  std::string total = std::to_string(sizeof kMessage1 + sizeof kMessage2 - 2);
  EXPECT_EQ(
      "\n"
      "+OK fake POP3 server ready\r\n"
      "USER alice\r\n+OK\r\n"
      "PASS ********\r\n+OK logged in\r\n"
      "STAT\r\n+OK 2 " +
          total +
          "\r\n"
          "LIST 1\r\n+OK 1 " +
          size1 +
          "\r\n"
          "RETR 1\r\n+OK " +
          size1 +
          " octets\r\n"
          "LIST 2\r\n+OK 2 " +
          size2 +
          "\r\n"
          "RETR 2\r\n+OK " +
          size2 +
          " octets\r\n"
          "STAT\r\n+OK 2 " +
          total +
          "\r\n"
          "DELE 1\r\n+OK message 1 deleted\r\n"
          "DELE 2\r\n+OK message 2 deleted\r\n"
          "QUIT\r\n+OK bye\r\n",
      result.out);
  EXPECT_EQ(joined({"USER alice", "PASS secret", "STAT", "LIST 1", "RETR 1", "LIST 2", "RETR 2",
                    "STAT", "DELE 1", "DELE 2", "QUIT"}),
            joined(server_->commands()));
  EXPECT_TRUE(server_->mailbox().empty());

  // Both files, exact bytes, with their type and attributes; names follow From + time + counter.
  std::vector<std::string> files = mailFiles();
  ASSERT_EQ(2u, files.size());
  std::string ada = files[0], grace = files[1];
  EXPECT_EQ(0u, ada.find("Ada Lovelace <ada@example.org>")) << ada;
  EXPECT_EQ(0u, grace.find("grace@navy.example")) << grace;
  EXPECT_EQ(kMessage1, readFile(mailDir_ + "/" + ada));
  EXPECT_EQ(kMessage2, readFile(mailDir_ + "/" + grace));
  std::map<std::string, std::string> expected1 = {{"mime_type", "text/x-email"},
                                                  {"MAIL:from", "Ada Lovelace <ada@example.org>"},
                                                  {"MAIL:reply", "ada-replies@example.org"},
                                                  {"MAIL:subject", "Notes"},
                                                  {"MAIL:status", "New"}};
  EXPECT_EQ(expected1, getAttributes(mailDir_ + "/" + ada));
  std::map<std::string, std::string> expected2 = {{"mime_type", "text/x-email"},
                                                  {"MAIL:from", "grace@navy.example"},
                                                  {"MAIL:reply", "Unknown replyToAddress"},
                                                  {"MAIL:subject", "Listing"},
                                                  {"MAIL:status", "New"}};
  EXPECT_EQ(expected2, getAttributes(mailDir_ + "/" + grace));
}

TEST_F(FetchTest, LeaveOnServerDeletesNothing) {
  startServer(twoMessages(), /*leave=*/true);
  RunResult result = run();
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(
      joined({"USER alice", "PASS secret", "STAT", "UIDL", "LIST 1", "RETR 1", "LIST 2", "RETR 2",
              "QUIT"}),
      joined(server_->commands()));
  EXPECT_EQ(2u, server_->mailbox().size());
  EXPECT_EQ(2u, mailFiles().size());
}

TEST_F(FetchTest, EmptyMailboxSkipsTheCleanUp) {
  startServer(FakePop3Server::Options());
  RunResult result = run();
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(joined({"USER alice", "PASS secret", "STAT", "QUIT"}), joined(server_->commands()));
  EXPECT_EQ(
      "\n+OK fake POP3 server ready\r\nUSER alice\r\n+OK\r\nPASS ********\r\n"
      "+OK logged in\r\nSTAT\r\n+OK 0 0\r\nQUIT\r\n+OK bye\r\n",
      result.out);
  EXPECT_TRUE(mailFiles().empty());
}

// Sessions that end before any mail moves: what is printed and which commands were sent.
TEST_F(FetchTest, SessionsRefusedBeforeTheDownload) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string pass;
    std::string out;
    std::vector<std::string> commands;
    int status;
  } cases[] = {
      {"negative greeting",
       {replyRule("", "-ERR go away\r\n")},
       "secret",
       "\n-ERR go away\r\n",
       {},
       75},
      {"closed at once", {faultRule("", Action::CLOSE)}, "secret",
       "\nError: no greeting from 127.0.0.1 port %d: the server closed the connection.\n", {}, 75},
      {"user refused",
       {replyRule("USER", "-ERR no such user\r\n")},
       "secret",
       "\n+OK fake POP3 server ready\r\nUSER alice\r\n-ERR no such user\r\nQUIT\r\n+OK bye\r\n",
       {"USER alice", "QUIT"},
       77},
      {"password refused",
       {},
       "wrong",
       "\n+OK fake POP3 server ready\r\nUSER alice\r\n+OK\r\nPASS ********\r\n"
       "-ERR invalid user name or password\r\nQUIT\r\n+OK bye\r\n",
       {"USER alice", "PASS secret", "QUIT"},
       77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Server::Options options = twoMessages();
    options.rules = c.rules;
    options.pass = c.pass;
    startServer(options);
    RunResult result = run();
    EXPECT_EQ(c.status, result.status);
    std::string out = c.out;
    size_t at = out.find("%d");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(server_->port()));
    EXPECT_EQ(out, result.out);
    EXPECT_EQ(joined(c.commands), joined(server_->commands()));
    EXPECT_EQ(2u, server_->mailbox().size());
    EXPECT_TRUE(mailFiles().empty());
  }
}

TEST_F(FetchTest, ConnectionRefused) {
  // A port that was just free and has no listener.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
  close(fd);
  writeSettings(ntohs(address.sin_port));
  RunResult result = run();
  EXPECT_EQ(75, result.status);
  EXPECT_EQ("\nError: connectServer() failed: connecting to 127.0.0.1 port " +
                std::to_string(ntohs(address.sin_port)) + ": Connection refused.\n",
            result.out);
}

// Runs mailtrawl in a user, network and mount namespace of its own whose only name server is a
// fake one on 127.0.0.1:53 that answers every question with NXDOMAIN, or never answers. Nothing
// leaves the machine. Returns the exit status and the transcript; status -2 when the machine
// refuses such namespaces (*why says what). Only system calls run between fork() and exec.
int runWithNameServer(bool answers, const std::string& home, std::string* out, std::string* why) {
  const std::string resolv = home + "/resolv.conf";
  const std::string outPath = home + "/out";
  if (!writeFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")) return -1;
  const std::string binary = mailtrawlBinary();
  const std::string homeEnv = "HOME=" + home;
  const char* argv[] = {binary.c_str(), nullptr};
  const char* envp[] = {homeEnv.c_str(), "PATH=/usr/bin:/bin", nullptr};
  const std::string uidMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  const std::string gidMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
  int report[2];
  if (pipe(report) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    auto fail = [&](char step) {
      if (write(report[1], &step, 1) != 1) _exit(3);
      _exit(3);
    };
    auto writeProc = [&](const char* path, const char* text) {
      int fd = open(path, O_WRONLY | O_CLOEXEC);
      size_t length = strlen(text);
      bool written = fd >= 0 && write(fd, text, length) == static_cast<ssize_t>(length);
      if (fd >= 0) close(fd);
      return written;
    };
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) fail('u');
    if (!writeProc("/proc/self/setgroups", "deny") ||
        !writeProc("/proc/self/uid_map", uidMap.c_str()) ||
        !writeProc("/proc/self/gid_map", gidMap.c_str())) {
      fail('m');
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      fail('b');
    }
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    strcpy(loopback.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0) fail('l');
    loopback.ifr_flags |= IFF_UP;
    if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0) fail('l');
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns < 0 || bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail('d');
    }
    pid_t program = fork();
    if (program == 0) {
      int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(120);
      execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      _exit(121);
    }
    close(report[1]);
    int status = 0;
    for (int rounds = 0; rounds < 1200; ++rounds) {
      if (waitpid(program, &status, WNOHANG) == program) {
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 122);
      }
      pollfd ready = {dns, POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t got = recvfrom(dns, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
      if (got < 12 || !answers) continue;
      // The question back with QR, RD as asked, RA, and RCODE 3: no such name.
      query[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));
      query[3] = 0x83;
      sendto(dns, query, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
             fromLength);
    }
    kill(program, SIGKILL);
    _exit(123);
  }
  close(report[1]);
  char step = 0;
  bool refused = read(report[0], &step, 1) == 1;
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (refused) {
    *why = std::string("the namespace was refused at step ") + step;
    return -2;
  }
  *out = readFile(outPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A host name that no name server knows will not appear by itself (68, said once); a name server
// that does not answer may come back (75).
TEST_F(FetchTest, UnknownHostAndSilentResolver) {
  ASSERT_TRUE(writeSettingsFile(home_.file(".config/mailtrawl.settings"),
                                settingsText("pop.example.invalid", 110, "alice", "secret",
                                             mailDir_ + "/", false)));
  struct Case {
    bool answers;
    int status;
    std::string out;
  } cases[] = {
      {true, 68,
       "\nError: cannot resolve host name pop.example.invalid: Name or service not known; check "
       "the host name in the settings file.\n"},
      {false, 75,
       "\nError: cannot resolve host name pop.example.invalid: Temporary failure in name "
       "resolution.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers ? "NXDOMAIN" : "no answer");
    std::string out;
    std::string why;
    int status = runWithNameServer(c.answers, home_.path(), &out, &why);
    if (status == -2) GTEST_SKIP() << why;
    EXPECT_EQ(c.status, status) << out;
    EXPECT_EQ(c.out, out);
  }
}

TEST_F(FetchTest, SettingsProblemsStopBeforeConnecting) {
  startServer(twoMessages());
  ASSERT_TRUE(
      writeSettingsFile(home_.file(".config/mailtrawl.settings"),
                        "\"127.0.0.1\" " + std::to_string(server_->port()) + "\n\"alice\"\n"));
  RunResult result = run();
  EXPECT_EQ(78, result.status);
  EXPECT_EQ(0u, result.out.find("\nError: mailtrawl.settings")) << result.out;
  EXPECT_EQ(std::string::npos, result.out.find("secret"));
  EXPECT_EQ(0, server_->connections());

  unlink(home_.file(".config/mailtrawl.settings").c_str());
  result = run();
  EXPECT_EQ(78, result.status);
  EXPECT_EQ("\nError: mailtrawl.settings file not found: tried " +
                home_.file(".config/mailtrawl.settings") +
                " and /boot/home/config/settings/mailtrawl.settings.\n",
            result.out);
  EXPECT_EQ(0, server_->connections());
}

// The settings hold the password: a file others can read stops the run before it connects, with
// one line naming the file and the remedy.
TEST_F(FetchTest, SettingsOthersCanReadStopBeforeConnecting) {
  startServer(twoMessages());
  const std::string path = home_.file(".config/mailtrawl.settings");
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  RunResult result = run();
  EXPECT_EQ(78, result.status);
  EXPECT_EQ("\nError: mailtrawl.settings file " + path +
                " can be read by group or others (mode 0644), and it holds the password: make it "
                "private with chmod 600.\n",
            result.out);
  EXPECT_EQ(0, server_->connections());
  EXPECT_EQ(std::vector<std::string>{}, listDir(mailDir_));
}

// Messages that test how a text is collected: each is filed byte for byte and then deleted.
// A refused LIST costs only the size, and its line says so.
TEST_F(FetchTest, MessageTextsArriveWhole) {
  std::string dots = "Subject: dots\r\n\r\n.\r\n..\r\n.hidden\r\n... and so on\r\n";
  std::string zero = std::string("Subject: zero\r\n\r\nbefore") + '\0' + "after\r\n";
  std::string big(200000, 'x');
  big = "Subject: big\r\n\r\n" + big + "\r\n";
  struct Case {
    const char* name;
    std::string message;
    std::vector<Rule> rules;
    std::string error = "";  // the one "Error: " line, if any
  } cases[] = {
      {"dot-stuffed lines", dots, {}},
      {"a zero byte", zero, {}},
      {"longer than its LIST size", big, {replyRule("LIST 1", "+OK 1 10\r\n")}},
      {"LIST refused",
       big,
       {replyRule("LIST 1", "-ERR no\r\n")},
       "-ERR no\r\nError: the server refused LIST 1: message 1 is retrieved all the same, without "
       "its size.\nRETR 1\r\n"},
      {"status line and data in one segment", dots, {faultRule("RETR", Action::DATA_WITH_STATUS)}},
      {"a pause of 3 s in mid-message",
       big,
       {faultRule("RETR", Action::PAUSE_MID_DATA, 1000, 3000)}},
      // A server that stuffs no dot after a bare LF: the dot lines there are not the end.
      {"dot lines after bare LFs",
       "Subject: lf\r\n\r\nfirst\n.\nsecond\n.\r\n+OK 3 999\r\nthird\r\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Server::Options options;
    options.mailbox = {c.message};
    options.rules = c.rules;
    startServer(options);
    RunResult result = run();
    size_t error = result.out.find("Error:");
    if (c.error.empty()) {
      EXPECT_EQ(std::string::npos, error) << result.out;
    } else {
      EXPECT_NE(std::string::npos, result.out.find(c.error)) << result.out;
      EXPECT_EQ(std::string::npos, result.out.find("Error:", error + 1)) << result.out;
      EXPECT_EQ(75, result.status);
    }
    ASSERT_EQ(1u, mailFiles().size());
    EXPECT_TRUE(readFile(mailFile(0)) == c.message);
    EXPECT_TRUE(server_->mailbox().empty());
    unlink(mailFile(0).c_str());
  }
}

// A download that goes wrong deletes nothing at all, reports it, and still says QUIT.
TEST_F(FetchTest, FailuresDuringTheDownloadDeleteNothing) {
  FakePop3Server::Options options = twoMessages();
  options.rules = {faultRule("RETR 2", Action::CLOSE_MID_DATA, 20)};
  startServer(options);
  RunResult result = run();
  EXPECT_EQ(75, result.status);
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeRetr(1, kMessage1) +
                fakeRetr(2, kMessage2) +
                "Error: message 2 did not arrive whole: the server closed the connection before "
                "its end; it stays on the server.\n" +
                // The server closed the connection: QUIT goes out and no reply comes.
                "QUIT\r\nError: no reply to QUIT: the server closed the connection.\n",
            result.out);
  for (const std::string& command : server_->commands()) EXPECT_NE(0u, command.find("DELE"));
  EXPECT_EQ(2u, server_->mailbox().size());
  // The complete first message is on disk; the cut second one never stands under a mail name.
  ASSERT_EQ(1u, mailFiles().size());
  EXPECT_EQ(kMessage1, readFile(mailFile(0)));
}

// A mail folder that cannot take mail is found out before connecting, not message by message
// after the whole mailbox came down. A mail folder without a trailing "/" is a name prefix: the
// folder it names is the part up to the last "/".
TEST_F(FetchTest, MailFolderThatCannotTakeMailStopsBeforeConnecting) {
  ASSERT_TRUE(writeFile(home_.file("plain"), "a file"));
  const std::string missing = home_.file("no-such-folder/");
  struct Case {
    const char* name;
    std::string emailDir;
    std::string line;
  } cases[] = {
      {"missing", missing,
       "Error: the mail folder " + missing + " cannot take mail: No such file or directory.\n"},
      {"a prefix in a missing folder", missing + "inbox-",
       "Error: the mail folder " + missing + " cannot take mail: No such file or directory.\n"},
      {"a leading ~/, which is $HOME/", "~/Mail/",
       "Error: the mail folder " + home_.file("Mail/") +
           " cannot take mail: No such file or directory.\n"},
      {"a file", home_.file("plain/"),
       "Error: the mail folder " + home_.file("plain/") + " cannot take mail: Not a directory.\n"},
  };
  startServer(twoMessages());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(server_->port(), false, c.emailDir);
    RunResult result = run();
    EXPECT_EQ(73, result.status);
    EXPECT_EQ("\n" + c.line, result.out);
    EXPECT_EQ(0, server_->connections());
  }
  EXPECT_EQ((std::vector<std::string>{".config", "mail", "plain"}), listDir(home_.path()))
      << "nothing was made, not even the state folder";

  // A prefix in a folder that can take mail: the files land there, their names begin with it.
  writeSettings(server_->port(), false, mailDir_ + "/inbox-");
  RunResult result = run();
  EXPECT_EQ(1, result.status) << result.out;
  ASSERT_EQ(2u, mailFiles().size());
  for (const std::string& name : mailFiles()) EXPECT_EQ(0u, name.find("inbox-")) << name;
  EXPECT_TRUE(server_->mailbox().empty());
}

// Failures after the login end the run with the status of their kind; what was not filed stays
// on the server.
TEST_F(FetchTest, FailuresAfterTheLoginGiveTheirStatus) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    int status;
    std::string errors;  // the "Error: " lines
    std::vector<std::string> left;
    std::vector<std::string> retrieved;
  } cases[] = {
      {"RETR refused", {replyRule("RETR 2", "-ERR in use\r\n")}, 75, "", {kMessage1, kMessage2},
       {"RETR 1", "RETR 2"}},
      {"DELE refused", {replyRule("DELE 1", "-ERR in use\r\n")}, 75, "", {kMessage1},
       {"RETR 1", "RETR 2"}},
      // Over 1 GiB in all, so each RETR waits for its LIST.
      {"a message over the length cap",
       {replyRule("STAT", "+OK 2 3000000000\r\n", 1), replyRule("LIST 1", "+OK 1 2000000000\r\n")},
       73,
       "Error: message 1 is left on the server: its LIST size of 2000000000 bytes is over the "
       "limit of 1073741824 bytes.\n",
       {kMessage1},
       {"RETR 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& file : mailFiles()) unlink((mailDir_ + "/" + file).c_str());
    FakePop3Server::Options options = twoMessages();
    options.rules = c.rules;
    startServer(options);
    RunResult result = run();
    EXPECT_EQ(c.status, result.status) << result.out;
    std::string errors;
    for (size_t at = result.out.find("Error: "); at != std::string::npos;
         at = result.out.find("Error: ", at + 1)) {
      errors += result.out.substr(at, result.out.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(c.errors, errors);
    EXPECT_EQ(c.left, server_->mailbox());
    std::vector<std::string> retrieved;
    for (const std::string& command : server_->commands()) {
      if (command.compare(0, 4, "RETR") == 0) retrieved.push_back(command);
    }
    EXPECT_EQ(c.retrieved, retrieved);
  }
}

// A server out of step: one line says what came where; no file holds anything but a message as
// the server keeps it, nothing is deleted, and QUIT goes out without awaiting a reply that could
// not be told from the others.
TEST_F(FetchTest, ServerOutOfStepFilesNoChangedMessageAndDeletesNothing) {
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  const std::string size1 = std::to_string(sizeof kMessage1 - 1);
  const std::string size2 = std::to_string(sizeof kMessage2 - 1);
  const std::string stat = fakeStat(mailbox).substr(strlen("STAT\r\n"));
  const std::string quit = "QUIT\r\n";
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string line;
    std::string after;  // what follows the line: QUIT, unless there was no greeting to speak to
  } cases[] = {
      {"a stray line after a text",
       {replyRule("RETR 1",
                  "+OK " + size1 + " octets\r\n" + FakePop3Server::encodeMessage(kMessage1) +
                      "+OK\r\n")},
       "LIST 2 was answered without a message number", quit},
      {"a stray line before RETR's reply", {replyRule("LIST 2", "+OK 2 " + size2 + "\r\n+OK\r\n")},
       "the text of message 2 begins like a reply", quit},
      {"LIST answered for another message", {replyRule("LIST 2", "+OK 3 120\r\n")},
       "LIST 2 was answered for message 3", quit},
      {"a positive STAT without a count", {replyRule("STAT", "+OK logged in\r\n", 1)},
       "STAT was answered without a message count", quit},
      {"the second STAT without a count",
       {replyRule("STAT", stat, 1), replyRule("STAT", "+OK\r\n", 1)},
       "STAT was answered without a message count", quit},
      {"a reply neither +OK nor -ERR", {replyRule("RETR 2", "+ERR no\r\n")},
       "RETR 2 was answered with neither +OK nor -ERR", quit},
      {"an IMAP greeting", {replyRule("", "* OK IMAP4rev1 ready\r\n")},
       "the greeting with neither +OK nor -ERR", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Server::Options options = twoMessages();
    options.rules = c.rules;
    startServer(options);
    RunResult result = run();
    EXPECT_EQ(76, result.status);
    const std::string tail = "Error: the server is out of step: " + c.line + ".\n" + c.after;
    ASSERT_GE(result.out.size(), tail.size()) << result.out;
    EXPECT_EQ(tail, result.out.substr(result.out.size() - tail.size())) << result.out;
    EXPECT_EQ(result.out.find("Error: "), result.out.rfind("Error: ")) << result.out;
    for (const std::string& command : server_->commands()) EXPECT_NE(0u, command.find("DELE"));
    EXPECT_EQ(mailbox, server_->mailbox());
    for (const std::string& name : mailFiles()) {
      std::string text = readFile(mailDir_ + "/" + name);
      EXPECT_TRUE(text == kMessage1 || text == kMessage2) << name << " holds " << printable(text);
    }
  }
}

// --quiet prints nothing when the run did all it set out to do, what the attribute tools print
// included; when it failed, at its end exactly what the same run prints without it.
TEST_F(FetchTest, QuietRunPrintsOnlyWhenItFailed) {
  // Tools that talk, on a PATH of their own.
  const std::string tools = home_.file("bin");
  ASSERT_EQ(0, mkdir(tools.c_str(), 0755));
  for (const char* tool : {"settype", "addattr"}) {
    std::string path = tools + "/" + tool;
    ASSERT_TRUE(writeFile(path, std::string("#!/bin/sh\necho ") + tool + " was here\n"));
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
  }
  const std::string withTools = tools + ":/usr/bin:/bin";
  for (const char* quiet : {"-q", "--quiet"}) {
    SCOPED_TRACE(quiet);
    for (const std::string& file : mailFiles()) unlink((mailDir_ + "/" + file).c_str());
    startServer(twoMessages());
    RunResult result = run(60, {quiet}, withTools);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(2u, mailFiles().size());
    EXPECT_TRUE(server_->mailbox().empty());
  }
  startServer(twoMessages());
  EXPECT_NE(std::string::npos, run(60, {}, withTools).out.find("settype was here\n"))
      << "the tools did not run";

  // A transcript longer than what is gathered before it is written, then a refusal. Nothing is
  // deleted, so the same run can be made again; the record leaves its transcript as it was.
  FakePop3Server::Options options;
  for (int n = 1; n <= 1500; ++n) {
    options.mailbox.push_back("Subject: " + std::to_string(n) + "\r\n");
  }
  options.rules = {replyRule("RETR 1500", "-ERR not now\r\n")};
  startServer(options);
  RunResult loud = run();
  RunResult quiet = run(60, {"--quiet"});
  EXPECT_EQ(75, loud.status);
  EXPECT_EQ(75, quiet.status);
  EXPECT_GT(loud.out.size(), 64u * 1024);
  EXPECT_TRUE(loud.out == quiet.out) << "quiet: " << quiet.out.size() << " bytes, loud: "
                                     << loud.out.size();
  EXPECT_EQ(1500u, server_->mailbox().size());
}

// Each line is out before the run waits for the server: a run killed while it waits has printed
// everything up to the command it waits on.
TEST_F(FetchTest, TranscriptIsOutBeforeEachWait) {
  FakePop3Server::Options options = twoMessages();
  options.rules = {faultRule("STAT", Action::STALL)};
  startServer(options);
  StartedProgram program(mailtrawlBinary(), {}, {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(waitUntil([&] { return server_->ruleUses(0) > 0; }, 30000));
  // STAT is in; the run is a moment from its wait for the reply.
  usleep(300000);
  program.signal(SIGKILL);
  RunResult result = program.finish(30);
  EXPECT_EQ("\n" + fakeLogin() + "STAT\r\n", result.out);
}

// SIGTERM and SIGINT in the middle of a download end the run within a second like a failed
// download: one "Error: " line says so, QUIT goes out, nothing is deleted.
TEST_F(FetchTest, StopSignalEndsTheRunPromptly) {
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    for (const std::string& file : mailFiles()) unlink((mailDir_ + "/" + file).c_str());
    FakePop3Server::Options options;
    for (int n = 1; n <= 40; ++n) {
      options.mailbox.push_back("Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n");
    }
    // About 0.1 s a message: the run is in the middle of its download for seconds.
    options.replyDelayMs = 50;
    startServer(options);
    std::thread signaller;
    std::atomic<bool> sent{false};
    std::chrono::steady_clock::time_point sentAt;
    RunResult result =
        runProgram(mailtrawlBinary(), {}, {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}, 60,
                   [&](pid_t pid) {
                     signaller = std::thread([&, pid] {
                       // Once a few messages are filed.
                       for (int i = 0; i < 2000 && mailFiles().size() < 3; ++i) usleep(5000);
                       sentAt = std::chrono::steady_clock::now();
                       sent = true;
                       kill(pid, signal);
                     });
                   });
    auto endedAt = std::chrono::steady_clock::now();
    signaller.join();
    ASSERT_TRUE(sent);
    EXPECT_FALSE(result.timedOut);
    EXPECT_LT(endedAt - sentAt, std::chrono::seconds(1) + kTimingSlack);
    EXPECT_EQ(75, result.status);
    EXPECT_EQ("", result.err);
    const std::string tail = "Error: the run was interrupted by " + name + ".\nQUIT\r\n";
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(tail, result.out.substr(result.out.size() - tail.size())) << result.out;
    EXPECT_EQ(result.out.find("Error: "), result.out.rfind("Error: ")) << result.out;
    // The server may read the QUIT a moment after the program ended.
    std::vector<std::string> commands = server_->commands();
    for (int i = 0; i < 200 && (commands.empty() || commands.back() != "QUIT"); ++i) {
      usleep(10000);
      commands = server_->commands();
    }
    EXPECT_TRUE(!commands.empty() && commands.back() == "QUIT") << joined(commands);
    for (const std::string& command : commands) EXPECT_NE(0u, command.find("DELE"));
    EXPECT_EQ(40u, server_->mailbox().size());
    EXPECT_GE(mailFiles().size(), 3u);
  }
}

// A header line of any length is filed whole at a small, fixed cost in memory: only the first
// 64 KiB of a value are kept for its attribute.
TEST_F(FetchTest, HugeHeaderLineIsFiledInLittleMemory) {
  std::string message = "From: big@example.org\r\nSubject: ";
  message.append(50 << 20, 's');
  message += "\r\n\r\nbody\r\n";
  FakePop3Server::Options options;
  options.mailbox = {message};
  startServer(options);
  long peakKb;
  RunResult result = runMeasured(60, &peakKb);
  // A file system whose attributes hold less than 64 KiB (ext4: one block) says so, once.
  EXPECT_EQ(result.out.find("Error: ") == std::string::npos ? 1 : 74, result.status) << result.out;
  EXPECT_EQ(result.out.find("Error: "),
            result.out.find("Error: a message is filed without its type or a mail attribute: "))
      << result.out;
  ASSERT_EQ(1u, mailFiles().size());
  EXPECT_TRUE(readFile(mailFile(0)) == message);
  EXPECT_TRUE(server_->mailbox().empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (peakKb != -1) {
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 32 * 1024) << "peak memory in KiB";
  }
#endif
}

// Memory stays bounded whatever the server claims: a STAT of ten million messages costs a run
// what its first 500,000 cost, and the rest is said to be left for the next run. This server
// has only three: LIST and RETR 4 are refused, so the download stops there and nothing is
// deleted.
TEST_F(FetchTest, TenMillionMessagesClaimedCostLittleMemory) {
  FakePop3Server::Options options = twoMessages();
  options.mailbox.push_back(options.mailbox[0]);
  options.rules = {replyRule("STAT", "+OK 10000000 40000000\r\n")};
  startServer(options);
  long peakKb;
  RunResult result = runMeasured(120, &peakKb);
  EXPECT_EQ(75, result.status);
  EXPECT_NE(std::string::npos,
            result.out.find("STAT\r\n+OK 10000000 40000000\r\nError: the mailbox holds 10000000 "
                            "messages, more than one run takes: messages 1 to 500000 are fetched "
                            "now, and the other 9500000 are left on the server for the next "
                            "run.\nLIST 1\r\n"))
      << result.out.substr(0, 2000);
  EXPECT_NE(std::string::npos, result.out.find("RETR 4\r\n-ERR")) << result.out.substr(0, 2000);
  EXPECT_EQ(3u, mailFiles().size());
  EXPECT_EQ(3u, server_->mailbox().size());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (peakKb != -1) {
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 64 * 1024) << "peak memory in KiB";
  }
#endif
}

// Mail readers take the names: notmuch keeps each name as a database term of at most 245
// bytes, and refuses a whole Maildir when one name is longer.
TEST_F(FetchTest, NotmuchIndexesMessagesWithLongFromValues) {
  const std::string notmuch = "/usr/bin/notmuch";
  if (access(notmuch.c_str(), X_OK) != 0) GTEST_SKIP() << "notmuch is not installed";
  std::string maildir = home_.file("Maildir");
  for (const char* folder : {"", "/cur", "/new", "/tmp"}) {
    ASSERT_EQ(0, mkdir((maildir + folder).c_str(), 0700));
  }
  std::string accents;
  while (accents.size() < 400) accents += "\xc3\xa9";
  const std::string froms[] = {std::string(300, 'a'), accents, "-" + std::string(250, 'd'),
                               "\"" + std::string(240, 'q') + "\" <q@example.org>"};
  FakePop3Server::Options options;
  int id = 0;
  for (const std::string& from : froms) {
    for (int copy = 0; copy < 2; ++copy) {
      options.mailbox.push_back("From: " + from + "\r\nMessage-ID: <" + std::to_string(++id) +
                                "@example.org>\r\nSubject: long From\r\n\r\nbody\r\n");
    }
  }
  server_ = std::make_unique<FakePop3Server>(options);
  ASSERT_TRUE(server_->start());
  writeSettings(server_->port(), false, maildir + "/new/");
  RunResult result = run();
  EXPECT_EQ(std::string::npos, result.out.find("Error:")) << result.out;
  std::vector<std::string> names = listDir(maildir + "/new");
  ASSERT_EQ(options.mailbox.size(), names.size());
  for (const std::string& name : names) EXPECT_LE(name.size(), 200u) << name;

  std::string config = home_.file("notmuch-config");
  ASSERT_TRUE(writeFile(config, "[database]\npath=" + maildir +
                                    "\n[user]\nname=Test\nprimary_email=test@example.org\n"
                                    "[new]\ntags=inbox\n"));
  const std::vector<std::string> env = {"HOME=" + home_.path(), "NOTMUCH_CONFIG=" + config,
                                        "PATH=/usr/bin:/bin"};
  RunResult indexed = runProgram(notmuch, {"new"}, env, 120);
  EXPECT_FALSE(indexed.timedOut);
  EXPECT_EQ(0, indexed.status) << indexed.out << indexed.err;
  RunResult count = runProgram(notmuch, {"count", "*"}, env, 60);
  EXPECT_EQ(0, count.status) << count.err;
  EXPECT_EQ(std::to_string(options.mailbox.size()) + "\n", count.out);
}

TEST_F(FetchTest, TwelveThousandMessagesHaveNoLimit) {
  FakePop3Server::Options options;
  for (int n = 1; n <= 12000; ++n) {
    options.mailbox.push_back("Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n");
  }
  startServer(options);
  RunResult result = run(300);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(std::string::npos, result.out.find("Error:"));
  EXPECT_NE(std::string::npos, result.out.find("RETR 12000\r\n"));
  EXPECT_NE(std::string::npos, result.out.find("DELE 12000\r\n+OK message 12000 deleted\r\n"));
  EXPECT_EQ(12000u, mailFiles().size());
  EXPECT_TRUE(server_->mailbox().empty());
}

}  // namespace

// --- Filed once: the record and the lock, across runs that are stopped at chosen points ---

namespace {

const char kMessage3[] =
    "From: Edsger <ewd@example.nl>\r\n"
    "Subject: EWD 1036\r\n"
    "\r\n"
    "On the cruelty of really teaching computing science.\r\n";
const char kMessage4[] =
    "From: Barbara <liskov@example.edu>\r\n"
    "Subject: Substitution\r\n"
    "\r\n"
    "Subtypes must be substitutable.\r\n";

// Runs of the built program for one account against one fake server, with a temporary HOME
// whose state folder holds the record and the lock.
class FiledOnceTest : public ::testing::Test {
 protected:
  void SetUp() override { freshHome(); }
  // A new HOME, mail folder and state folder; the server goes.
  void freshHome() {
    server_.reset();
    home_ = std::make_unique<ScopedTempDir>();
    mailDir_ = home_->file("mail");
    ASSERT_EQ(0, mkdir(mailDir_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(home_->file(".config").c_str(), 0700));
  }

  void startServer(std::vector<std::string> mailbox, std::vector<Rule> rules = {},
                   bool leave = false) {
    FakePop3Server::Options options;
    options.mailbox = std::move(mailbox);
    options.rules = std::move(rules);
    startServer(std::move(options), leave);
  }
  void startServer(FakePop3Server::Options options, bool leave) {
    server_ = std::make_unique<FakePop3Server>(std::move(options));
    ASSERT_TRUE(server_->start());
    setLeave(leave);
  }
  void setLeave(bool leave, const std::string& host = "127.0.0.1") {
    ASSERT_TRUE(writeSettingsFile(
        home_->file(".config/mailtrawl.settings"),
        settingsText(host, server_->port(), "alice", "secret", mailDir_ + "/", leave)));
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"HOME=" + home_->path(), "PATH=/usr/bin:/bin"};
    if (!stateHome_.empty()) env.push_back("XDG_STATE_HOME=" + stateHome_);
    return env;
  }
  // A run to its end, which ends with `status`.
  RunResult run(int status = 1) {
    RunResult result = runProgram(mailtrawlBinary(), {}, environment(), 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(status, result.status) << result.out;
    EXPECT_EQ("", result.err);
    return result;
  }
  std::unique_ptr<StartedProgram> start() {
    auto program = std::make_unique<StartedProgram>(mailtrawlBinary(), std::vector<std::string>{},
                                                    environment());
    EXPECT_TRUE(program->started());
    return program;
  }
  // Whether the server's first rule (a STALL) has applied.
  bool stalled() const { return server_->ruleUses(0) > 0; }
  bool received(const std::string& command) const {
    std::vector<std::string> commands = server_->commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }

  std::string stateFolder() const {
    return stateHome_.empty() ? home_->file(".local/state/mailtrawl") : stateHome_ + "/mailtrawl";
  }
  std::string recordPath() const {
    return stateFolder() + "/127.0.0.1," + std::to_string(server_->port()) + ",alice.record";
  }
  // The record's entries, without their filing times (each checked to be one of this test's
  // runs); a failure when it is not a record.
  std::vector<RecordEntry> recordEntries() const {
    std::vector<RecordEntry> entries;
    EXPECT_FALSE(readRecordText(readFile(recordPath()), &entries).failed())
        << readFile(recordPath());
    for (RecordEntry& entry : entries) {
      if (entry.filed == 0) continue;  // an entry the test wrote
      EXPECT_GE(entry.filed, testStart_ - 1) << entry.name;
      EXPECT_LE(entry.filed, static_cast<int64_t>(time(nullptr)) + 1) << entry.name;
      entry.filed = 0;
    }
    return entries;
  }

  // How many files in the mail folder hold each of `texts`; a failure for any other file, a
  // hidden one above all (a temporary file left behind).
  std::vector<int> filedCounts(const std::vector<std::string>& texts) const {
    std::vector<int> counts(texts.size(), 0);
    for (const std::string& name : listDir(mailDir_)) {
      EXPECT_NE('.', name[0]) << "left behind: " << name;
      auto found = std::find(texts.begin(), texts.end(), readFile(mailDir_ + "/" + name));
      if (found == texts.end()) {
        ADD_FAILURE() << name << " holds none of the messages";
      } else {
        ++counts[static_cast<size_t>(found - texts.begin())];
      }
    }
    return counts;
  }
  std::string fileOf(const std::string& text) const {
    for (const std::string& name : listDir(mailDir_)) {
      if (readFile(mailDir_ + "/" + name) == text) return mailDir_ + "/" + name;
    }
    return "";
  }

  std::unique_ptr<ScopedTempDir> home_;
  std::string mailDir_;
  std::string stateHome_;
  std::unique_ptr<FakePop3Server> server_;
  int64_t testStart_ = static_cast<int64_t>(time(nullptr));
};

const std::vector<std::string> kFour = {kMessage1, kMessage2, kMessage3, kMessage4};

// The entry a message filed under `name` has in the record.
RecordEntry entryFor(const std::string& text, const std::string& uid, const std::string& name,
                     bool durable = true) {
  return recordEntryOf(text, uid, name, durable);
}

Rule once(Rule rule) {
  rule.times = 1;
  return rule;
}

// A run killed (or ending by itself) at each point of the session, then a run to the end: every
// message is filed exactly once, nothing is left behind, and the mailbox ends empty.
TEST_F(FiledOnceTest, RunStoppedAnywhereThenRunAgainFilesEachMessageOnce) {
  struct Case {
    const char* label;
    Rule rule;  // for the first run
    // When to kill the first run; none: it ends by itself.
    std::function<bool()> reached;
  } cases[] = {
      // Each kill waits until the stalling rule has been used: a command can arrive well
      // before the server gets to it, and a rule left unused would stall the second run.
      {"killed after the second file", once(faultRule("LIST 3", Action::STALL)),
       [this] { return listDir(mailDir_).size() == 2 && stalled(); }},
      {"killed after the flush, before any DELE was answered",
       once(faultRule("DELE 1", Action::STALL)), [this] { return stalled(); }},
      {"killed between the DELEs", once(faultRule("DELE 3", Action::STALL)),
       [this] { return stalled(); }},
      {"killed before QUIT's reply", once(faultRule("QUIT", Action::STALL)),
       [this] { return stalled(); }},
      {"connection closed after the second file", once(faultRule("LIST 3", Action::CLOSE)),
       nullptr},
      {"QUIT carried out, its reply cut off", once(replyRule("QUIT", "+OK bye")), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    startServer(kFour, {c.rule});
    if (c.reached) {
      std::unique_ptr<StartedProgram> first = start();
      ASSERT_TRUE(waitUntil(c.reached, 30000));
      first->signal(SIGKILL);
      first->finish(30);
    } else {
      // It ends by itself, the connection lost.
      RunResult first = run(75);
    }
    // A leftover of a run that is not alive, as a run on a file system without unnamed files
    // would leave: it goes too.
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(writeFile(mailDir_ + "/.mailtrawl-" + std::to_string(child) + "-0.tmp", "x"));

    RunResult second = run();
    EXPECT_EQ(std::string::npos, second.out.find("Error")) << second.out;
    // The record's entries carry no unique ids: the run stays one without UIDL.
    EXPECT_FALSE(received("UIDL"));
    EXPECT_EQ(std::vector<int>(4, 1), filedCounts(kFour));
    EXPECT_TRUE(server_->mailbox().empty());
    // What the server deleted the record forgets; the entries of a QUIT whose reply was lost go
    // with the next download.
    if (c.rule.command != "QUIT" || c.rule.action != Action::REPLY) {
      EXPECT_TRUE(recordEntries().empty());
    }
  }
}

// With mail left on the server, UIDL follows the first STAT and only messages whose unique id
// the record does not know are listed and retrieved; a run that deletes after them lists the ids
// too, and only deletes what the record knows.
TEST_F(FiledOnceTest, LeaveOnServerTwiceThenOnceWithout) {
  stateHome_ = home_->file("state");
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  startServer(mailbox, {}, /*leave=*/true);
  RunResult first = run();
  RunResult second = run();
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeUidl({"m1", "m2"}) +
                fakeRetr(1, kMessage1) + fakeRetr(2, kMessage2) + fakeQuit(),
            first.out);
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeUidl({"m1", "m2"}) + fakeQuit(),
            second.out);
  EXPECT_EQ(std::vector<int>(2, 1), filedCounts(mailbox));
  EXPECT_EQ(2u, server_->mailbox().size());
  // Private: the state folder, the record and the mail.
  struct stat info;
  ASSERT_EQ(0, stat(stateFolder().c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 07777);
  ASSERT_EQ(0, stat(recordPath().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  ASSERT_EQ(0, stat(fileOf(kMessage1).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ((std::vector<RecordEntry>{entryFor(kMessage1, "m1", fileOf(kMessage1)),
                                      entryFor(kMessage2, "m2", fileOf(kMessage2))}),
            recordEntries());
  std::string account = "127.0.0.1," + std::to_string(server_->port()) + ",alice";
  EXPECT_EQ((std::vector<std::string>{account + ".lock", account + ".record"}),
            listDir(stateFolder()));

  setLeave(false);
  RunResult third = run();
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeUidl({"m1", "m2"}) + fakeStat(mailbox) +
                fakeDele(1) + fakeDele(2) + fakeQuit(),
            third.out);
  EXPECT_EQ(std::vector<int>(2, 1), filedCounts(mailbox));
  EXPECT_TRUE(server_->mailbox().empty());
  EXPECT_TRUE(recordEntries().empty());
}

// Two runs with mail left on the server and new mail between, against servers that list unique
// ids, refuse UIDL, or give a listing that cannot be used: only the first lists and retrieves
// only the new message; the others retrieve everything and file only what is new.
TEST_F(FiledOnceTest, LeaveOnServerTwiceWithNewMailBetween) {
  const std::vector<std::string> three = {kMessage1, kMessage2, kMessage3};
  const std::string allRetrieved =
      fakeRetr(1, kMessage1) + fakeRetr(2, kMessage2) + fakeRetr(3, kMessage3);
  struct Case {
    const char* label;
    std::vector<Rule> rules;
    std::string uidl;  // the UIDL exchange of the second run, as the transcript shows it
    std::string retrieved;
  } cases[] = {
      {"unique ids", {}, fakeUidl({"m1", "m2", "m3"}), fakeRetr(3, kMessage3)},
      {"UIDL refused",
       {replyRule("UIDL", "-ERR unknown command\r\n")},
       "UIDL\r\n-ERR unknown command\r\n",
       allRetrieved},
      // The first run's listing has the same fault over the two messages it sees.
      {"a message missing from the listing",
       {once(replyRule("UIDL", "+OK\r\n2 m2\r\n.\r\n")),
        replyRule("UIDL", "+OK\r\n1 m1\r\n3 m3\r\n.\r\n", 0)},
       "UIDL\r\n+OK\r\n1 m1\r\n3 m3\r\n.\r\n",
       allRetrieved},
      {"two messages of one id",
       {once(replyRule("UIDL", "+OK\r\n1 m1\r\n2 m1\r\n.\r\n")),
        replyRule("UIDL", "+OK\r\n1 m1\r\n2 m1\r\n3 m3\r\n.\r\n", 0)},
       "UIDL\r\n+OK\r\n1 m1\r\n2 m1\r\n3 m3\r\n.\r\n",
       allRetrieved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    startServer({kMessage1, kMessage2}, c.rules, /*leave=*/true);
    RunResult first = run();
    EXPECT_EQ(std::string::npos, first.out.find("Error")) << first.out;
    server_->addMessage(kMessage3);
    RunResult second = run();
    EXPECT_EQ("\n" + fakeLogin() + fakeStat(three) + c.uidl + c.retrieved + fakeQuit(),
              second.out);
    EXPECT_EQ(std::vector<int>(3, 1), filedCounts(three));
    EXPECT_EQ(3u, server_->mailbox().size());
  }
}

// A message whose bytes change between sessions (as an mbox server marks what it served, or a
// server that wraps messages anew every session) is filed once: the unique id decides, and
// without one the fingerprint, which leaves out the fields mbox servers add.
TEST_F(FiledOnceTest, MessagesTheServerRewritesAreFiledOnce) {
  auto newWrapper = [](size_t, const std::string& text) {
    return text + "--boundary of another session\r\n";
  };
  struct Case {
    const char* label;
    std::function<std::string(size_t, const std::string&)> afterSession;
    bool refuseUidl;
    bool leave;
    bool interrupted;  // the first run is killed before its first DELE is answered
  } cases[] = {
      {"mbox server, leave on server", FakePop3Server::addMboxStatus, false, true, false},
      {"mbox server without UIDL, leave on server", FakePop3Server::addMboxStatus, true, true,
       false},
      {"mbox server, run killed before DELE, then a run to the end",
       FakePop3Server::addMboxStatus, false, false, true},
      {"a new wrapper every session, leave on server", newWrapper, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    FakePop3Server::Options options;
    options.mailbox = {kMessage1, kMessage2};
    options.afterSession = c.afterSession;
    if (c.refuseUidl) options.rules.push_back(replyRule("UIDL", "-ERR no\r\n"));
    if (c.interrupted) options.rules.push_back(once(faultRule("DELE 1", Action::STALL)));
    startServer(std::move(options), c.leave);
    if (c.interrupted) {
      std::unique_ptr<StartedProgram> first = start();
      ASSERT_TRUE(waitUntil([this] { return server_->ruleUses(0) > 0; }, 30000));
      first->signal(SIGKILL);
      first->finish(30);
      // The session ended without QUIT: the server marked the messages all the same.
      ASSERT_TRUE(waitUntil([this] { return server_->served() == 1; }, 30000));
    } else {
      run();
    }
    ASSERT_NE(kMessage1, server_->mailbox().at(0)) << "the server changed the message";
    RunResult second = run();
    EXPECT_EQ(std::string::npos, second.out.find("Error")) << second.out;
    EXPECT_EQ((std::vector<int>{1, 1}), filedCounts({kMessage1, kMessage2}));
    EXPECT_EQ(c.leave ? 2u : 0u, server_->mailbox().size());
    if (c.leave) {
      run();
      EXPECT_EQ((std::vector<int>{1, 1}), filedCounts({kMessage1, kMessage2}));
    }
  }
}

// A server that wraps every message anew each session, under a stable unique id (Courier's
// pop3d with raw 8-bit headers): a run with mail left on the server, then a run that deletes.
// The record knows the messages by their ids, so the run that deletes lists them too and
// retrieves no message filed before, only deletes it; so it does after a run that deleted and
// ended before the server confirmed it (killed before QUIT's reply), with new mail between.
TEST_F(FiledOnceTest, ServerThatWrapsMessagesAnewLeaveOnServerThenNot) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 35; ++i) {
    std::string n = std::to_string(i);
    texts.push_back("From: sender" + n + "@example.org\r\nSubject: caf\xe9 " + n +
                    "\r\n\r\nMessage " + n + ".\r\n");
  }
  auto retrieved = [this](size_t from) {
    std::vector<std::string> commands = server_->commands();
    return std::count_if(commands.begin() + static_cast<long>(from), commands.end(),
                         [](const std::string& c) { return c.compare(0, 5, "RETR ") == 0; });
  };
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "new mail, a run that deletes killed before QUIT's reply"
                             : "leave on server, then not");
    freshHome();
    FakePop3Server::Options options;
    options.mailbox.assign(texts.begin(), texts.begin() + 30);
    options.afterSession = FakePop3Server::wrapAnew;
    if (interrupted) {
      // The first run's QUIT is answered; the second's never.
      options.rules = {once(replyRule("QUIT", "+OK bye\r\n")),
                       once(faultRule("QUIT", Action::STALL))};
    }
    startServer(std::move(options), /*leave=*/true);
    run();
    EXPECT_EQ(30, retrieved(0));
    EXPECT_EQ(30u, listDir(mailDir_).size());
    ASSERT_NE(texts[0], server_->mailbox().at(0)) << "the server wrapped the message anew";
    setLeave(false);
    size_t total = 30;
    if (interrupted) {
      for (size_t i = 30; i < 35; ++i) server_->addMessage(texts[i]);
      total = 35;
      size_t before = server_->commands().size();
      std::unique_ptr<StartedProgram> second = start();
      ASSERT_TRUE(waitUntil([this] { return server_->ruleUses(1) > 0; }, 30000));
      second->signal(SIGKILL);
      second->finish(30);
      ASSERT_TRUE(waitUntil([this] { return server_->served() == 2; }, 30000));
      EXPECT_EQ(5, retrieved(before));
      EXPECT_EQ(35u, server_->mailbox().size()) << "no QUIT, nothing deleted";
    }
    size_t before = server_->commands().size();
    RunResult last = run();
    EXPECT_EQ(std::string::npos, last.out.find("Error")) << last.out;
    EXPECT_EQ(0, retrieved(before));
    EXPECT_EQ(std::string::npos, last.out.find("RETR")) << last.out;
    EXPECT_NE(std::string::npos, last.out.find("UIDL\r\n+OK\r\n1 m1\r\n")) << last.out;
    EXPECT_NE(std::string::npos, last.out.find("DELE " + std::to_string(total) + "\r\n+OK"))
        << last.out;
    EXPECT_TRUE(server_->mailbox().empty());
    std::vector<std::string> sent(texts.begin(), texts.begin() + static_cast<long>(total));
    EXPECT_EQ(std::vector<int>(total, 1), filedCounts(sent));
    EXPECT_TRUE(recordEntries().empty());
  }
}

// Two identical messages give two files, and a third copy one more, whether the server tells
// them apart by unique ids or only the count of entries does.
TEST_F(FiledOnceTest, IdenticalMessagesAreFiledAsOftenAsTheyAreThere) {
  for (bool refuseUidl : {false, true}) {
    SCOPED_TRACE(refuseUidl ? "UIDL refused" : "unique ids");
    freshHome();
    std::vector<Rule> rules;
    if (refuseUidl) rules.push_back(replyRule("UIDL", "-ERR no\r\n"));
    startServer({kMessage1, kMessage1, kMessage2}, rules, /*leave=*/true);
    run();
    run();
    EXPECT_EQ((std::vector<int>{2, 1}), filedCounts({kMessage1, kMessage2}));
    server_->addMessage(kMessage1);
    run();
    EXPECT_EQ((std::vector<int>{3, 1}), filedCounts({kMessage1, kMessage2}));
    setLeave(false);
    run();
    EXPECT_EQ((std::vector<int>{3, 1}), filedCounts({kMessage1, kMessage2}));
    EXPECT_TRUE(server_->mailbox().empty());
  }
}

// One mailbox reached by host names spelt in another case is one account: one record, no
// duplicates.
TEST_F(FiledOnceTest, HostNameSpellingsShareOneRecord) {
  startServer({kMessage1}, {}, /*leave=*/true);
  setLeave(true, "localhost");
  RunResult first = run();
  ASSERT_EQ(std::string::npos, first.out.find("Error")) << first.out;
  setLeave(true, "LOCALHOST");
  RunResult second = run();
  EXPECT_EQ("\n" + fakeLogin() + fakeStat({kMessage1}) + fakeUidl({"m1"}) + fakeQuit(),
            second.out);
  server_->addMessage(kMessage2);
  setLeave(true, "LocalHost");
  run();
  EXPECT_EQ((std::vector<int>{1, 1}), filedCounts({kMessage1, kMessage2}));
  std::string account = "localhost," + std::to_string(server_->port()) + ",alice";
  EXPECT_EQ((std::vector<std::string>{account + ".lock", account + ".record"}),
            listDir(stateFolder()));
}

// A state folder someone else can write to is not trusted: what a record there says is not
// believed, one line says why, and every message is filed.
TEST_F(FiledOnceTest, ForeignStateFolderIsNotTrusted) {
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  startServer(mailbox);
  ASSERT_EQ(0, mkdir(home_->file(".local").c_str(), 0700));
  ASSERT_EQ(0, mkdir(home_->file(".local/state").c_str(), 0700));
  ASSERT_EQ(0, mkdir(stateFolder().c_str(), 0700));
  ASSERT_EQ(0, chmod(stateFolder().c_str(), 0777));
  // Planted: message 1 filed already, so that it would be deleted without a file.
  ASSERT_TRUE(writeFile(recordPath(), formatRecord({entryFor(kMessage1, "", "/planted")})));
  // Every message is filed and deleted; the state folder around them could not be used.
  RunResult result = run(74);
  EXPECT_EQ("\nError: the state folder " + stateFolder() +
                " is not used in this run: it can be written by others than its owner (mode "
                "0777).\n" +
                fakeLogin() + fakeStat(mailbox) + fakeRetr(1, kMessage1) +
                fakeRetr(2, kMessage2) + fakeStat(mailbox) + fakeDele(1) + fakeDele(2) +
                fakeQuit(),
            result.out);
  EXPECT_EQ(std::vector<int>(2, 1), filedCounts(mailbox));
  EXPECT_EQ(formatRecord({entryFor(kMessage1, "", "/planted")}), readFile(recordPath()))
      << "nothing there is written either";
}

// With mail left on the server, a run that cannot use the record would file the whole mailbox
// again, and so would every run after it: it fetches nothing, and its one line names the file
// and how to put it right. Without mail left there it goes on (above).
TEST_F(FiledOnceTest, RecordThatCannotBeUsedStopsARunThatLeavesMail) {
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  struct Case {
    const char* label;
    std::function<void(const std::string& record, const std::string& folder)> spoil;
    std::string said;  // after "Error: "
  } cases[] = {
      {"the record a folder",
       [](const std::string& record, const std::string&) {
         ASSERT_EQ(0, mkdir(record.c_str(), 0700));
       },
       "its file RECORD is not a regular file"},
      {"the record a FIFO",
       [](const std::string& record, const std::string&) {
         ASSERT_EQ(0, mkfifo(record.c_str(), 0600));
       },
       "its file RECORD is not a regular file"},
      {"the record a link",
       [](const std::string& record, const std::string& folder) {
         ASSERT_TRUE(writeFile(folder + "/elsewhere", ""));
         ASSERT_EQ(0, symlink("elsewhere", record.c_str()));
       },
       "its file RECORD is not a regular file"},
      {"the lock a folder",
       [](const std::string& record, const std::string&) {
         std::string lock = record;
         lock.replace(lock.size() - 7, 7, ".lock");
         ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
       },
       "its file LOCK is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    startServer(mailbox, {}, /*leave=*/true);
    ASSERT_EQ(0, mkdir(home_->file(".local").c_str(), 0700));
    ASSERT_EQ(0, mkdir(home_->file(".local/state").c_str(), 0700));
    ASSERT_EQ(0, mkdir(stateFolder().c_str(), 0700));
    c.spoil(recordPath(), stateFolder());
    std::string account = "127.0.0.1," + std::to_string(server_->port()) + ",alice";
    std::string said = c.said;
    if (said.find("RECORD") != std::string::npos) {
      said.replace(said.find("RECORD"), 6, account + ".record");
    } else {
      said.replace(said.find("LOCK"), 4, account + ".lock");
    }
    std::string file = stateFolder() + "/" + said.substr(9, said.find(' ', 9) - 9);
    RunResult result = run(74);
    EXPECT_EQ("\nError: the state folder " + stateFolder() + " is not used in this run: " + said +
                  "; with mail left on the server nothing is fetched without the record, which "
                  "would file it all again: remove " + file + ".\n",
              result.out);
    EXPECT_TRUE(listDir(mailDir_).empty());
    EXPECT_TRUE(server_->commands().empty()) << "not even connected";
  }
}

// One damaged line of the record costs at most its own message: the others stay known, and the
// record is whole again after the run.
TEST_F(FiledOnceTest, DamagedRecordLineCostsOnlyItsMessage) {
  const std::vector<std::string> mailbox = {kMessage1, kMessage2, kMessage3};
  startServer(mailbox, {}, /*leave=*/true);
  RunResult first = run();
  EXPECT_EQ(std::vector<int>(3, 1), filedCounts(mailbox));
  // A byte of message 2's entry line flips.
  std::string text = readFile(recordPath());
  size_t line = text.find(" m2 ");
  ASSERT_NE(std::string::npos, line);
  text[line + 10] ^= 0x01;
  ASSERT_TRUE(writeFile(recordPath(), text));
  RunResult second = run(74);
  EXPECT_EQ("\nError: the record " + recordPath() +
                " is damaged at line 4: 1 line skipped; it is written anew with the other lines, "
                "and the messages of what it lost may be filed again.\n" +
                fakeLogin() + fakeStat(mailbox) + fakeUidl({"m1", "m2", "m3"}) +
                fakeRetr(2, kMessage2) + fakeQuit(),
            second.out);
  EXPECT_EQ((std::vector<int>{1, 2, 1}), filedCounts(mailbox));
  RunResult third = run();
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeUidl({"m1", "m2", "m3"}) + fakeQuit(),
            third.out);
}

// keep-days 7 over a mailbox of 30 days, one message filed each day: the messages filed 7 days
// ago or more are deleted after the flush, in the same session, and only they; the next run
// deletes nothing more, and a message filed now stays.
TEST_F(FiledOnceTest, KeepDaysDeletesWhatWasFiledLongEnoughAgo) {
  std::vector<std::string> mailbox;
  std::vector<std::string> uids;
  std::vector<RecordEntry> entries;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  for (int day = 1; day <= 30; ++day) {
    mailbox.push_back("From: day" + std::to_string(day) + "@example.org\r\n\r\nDay " +
                      std::to_string(day) + ".\r\n");
    uids.push_back("m" + std::to_string(day));
    RecordEntry entry = entryFor(mailbox.back(), uids.back(), mailDir_ + "/day " + std::to_string(day));
    entry.filed = now - day * 86400 - 60;
    entries.push_back(entry);
  }
  mailbox.push_back(kMessage1);  // new mail
  uids.push_back("m31");
  startServer(mailbox, {}, /*leave=*/true);
  ASSERT_TRUE(writeSettingsFile(
      home_->file(".config/mailtrawl.settings"),
      settingsText("127.0.0.1", server_->port(), "alice", "secret", mailDir_ + "/", true) +
          "keep-days 7\n"));
  ASSERT_EQ(0, mkdir(home_->file(".local").c_str(), 0700));
  ASSERT_EQ(0, mkdir(home_->file(".local/state").c_str(), 0700));
  ASSERT_EQ(0, mkdir(stateFolder().c_str(), 0700));
  ASSERT_TRUE(writeFile(recordPath(), formatRecord(entries)));

  RunResult first = run();
  std::string deletes;
  for (size_t n = 7; n <= 30; ++n) deletes += fakeDele(n);
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeUidl(uids) + fakeRetr(31, kMessage1) +
                fakeStat(mailbox) + deletes + fakeQuit(),
            first.out);
  std::vector<std::string> left(mailbox.begin(), mailbox.begin() + 6);
  left.push_back(kMessage1);
  EXPECT_EQ(left, server_->mailbox());
  EXPECT_EQ((std::vector<int>{1}), filedCounts({kMessage1}));
  // The entries keep when they were filed; the new one is filed now.
  std::vector<RecordEntry> kept(entries.begin(), entries.begin() + 6);
  kept.push_back(entryFor(kMessage1, "m31", fileOf(kMessage1)));
  std::vector<RecordEntry> onDisk;
  ASSERT_FALSE(readRecordText(readFile(recordPath()), &onDisk).failed());
  ASSERT_EQ(7u, onDisk.size());
  EXPECT_GE(onDisk[6].filed, now);
  kept[6].filed = onDisk[6].filed;
  EXPECT_EQ(kept, onDisk);

  RunResult second = run();
  std::vector<std::string> leftUids = {"m1", "m2", "m3", "m4", "m5", "m6", "m31"};
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(left) + fakeUidl(leftUids) + fakeQuit(), second.out);
  EXPECT_EQ(left, server_->mailbox());
}

// A record of the first form keeps working: the first run with mail left on the server
// retrieves every message once more and files none of them again; from then on only new mail
// travels.
TEST_F(FiledOnceTest, RecordOfTheFirstFormIsCarriedOver) {
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  startServer(mailbox, {}, /*leave=*/true);
  ASSERT_EQ(0, mkdir(home_->file(".local").c_str(), 0700));
  ASSERT_EQ(0, mkdir(home_->file(".local/state").c_str(), 0700));
  ASSERT_EQ(0, mkdir(stateFolder().c_str(), 0700));
  std::vector<RecordEntry> old;
  for (const std::string& text : mailbox) {
    RecordEntry entry = entryFor(text, "", mailDir_ + "/filed earlier");
    entry.kind = RecordEntry::Kind::kWholeText;
    old.push_back(entry);
  }
  ASSERT_TRUE(writeFile(recordPath(), formatFirstFormRecord(old)));
  RunResult first = run();
  RunResult second = run();
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeUidl({"m1", "m2"}) +
                fakeRetr(1, kMessage1) + fakeRetr(2, kMessage2) + fakeQuit(),
            first.out);
  EXPECT_EQ("\n" + fakeLogin() + fakeStat(mailbox) + fakeUidl({"m1", "m2"}) + fakeQuit(),
            second.out);
  EXPECT_TRUE(listDir(mailDir_).empty()) << "nothing filed again";
  EXPECT_EQ((std::vector<RecordEntry>{entryFor(kMessage1, "m1", mailDir_ + "/filed earlier"),
                                      entryFor(kMessage2, "m2", mailDir_ + "/filed earlier")}),
            recordEntries());
}

TEST_F(FiledOnceTest, DamagedRecordIsKeptAsideAndTheRunGoesOn) {
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  startServer(mailbox);
  ASSERT_EQ(0, mkdir(home_->file(".local").c_str(), 0700));
  ASSERT_EQ(0, mkdir(home_->file(".local/state").c_str(), 0700));
  ASSERT_EQ(0, mkdir(stateFolder().c_str(), 0700));
  const std::string damaged = "mailtrawl record 1\nthis is no entry\n";
  ASSERT_TRUE(writeFile(recordPath(), damaged));
  time_t before = time(nullptr);
  RunResult result = run(74);
  time_t after = time(nullptr);
  std::string aside;
  for (time_t t = before; t <= after; ++t) {
    std::string name = recordPath() + ".damaged-" + std::to_string(static_cast<long long>(t));
    if (readFile(name) == damaged) aside = name;
  }
  ASSERT_NE("", aside) << "the damaged record is kept as it was";
  EXPECT_EQ("\nError: the record " + recordPath() + " is damaged at line 2; it was moved to " +
                aside + ".\n" + fakeLogin() + fakeStat(mailbox) + fakeRetr(1, kMessage1) +
                fakeRetr(2, kMessage2) + fakeStat(mailbox) + fakeDele(1) + fakeDele(2) +
                fakeQuit(),
            result.out);
  EXPECT_EQ(std::vector<int>(2, 1), filedCounts(mailbox));
  EXPECT_TRUE(recordEntries().empty());
}

// An entry that is not known durable counts only while its file stands (a power cut may have
// taken it); one known durable counts though the file went (a mail reader moved it).
TEST_F(FiledOnceTest, EntryWhoseFileIsGoneBeforeOrAfterTheFlush) {
  const std::vector<std::string> mailbox = {kMessage1, kMessage2};
  std::string stat = fakeStat(mailbox).substr(strlen("STAT\r\n"));
  struct Case {
    const char* label;
    std::vector<Rule> rules;
    std::string killAt;
    int filedAgain;  // files of message 1 after the second run
  } cases[] = {
      {"before the flush",
       {once(replyRule("STAT", stat)), once(faultRule("STAT", Action::STALL))},
       "STAT",
       1},
      {"after the flush", {once(faultRule("DELE 1", Action::STALL))}, "DELE 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshHome();
    startServer(mailbox, c.rules);
    std::unique_ptr<StartedProgram> first = start();
    // The second STAT may go out right behind the last RETR: the files are waited for too, and
    // the stalling rule, last, must have applied (else it would stall the second run).
    ASSERT_TRUE(waitUntil(
        [&] {
          std::vector<std::string> commands = server_->commands();
          return std::count(commands.begin(), commands.end(), c.killAt) ==
                     (c.killAt == "STAT" ? 2 : 1) &&
                 listDir(mailDir_).size() == 2 && server_->ruleUses(c.rules.size() - 1) > 0;
        },
        30000));
    first->signal(SIGKILL);
    first->finish(30);
    ASSERT_EQ(0, unlink(fileOf(kMessage1).c_str()));
    RunResult second = run();
    EXPECT_EQ(std::string::npos, second.out.find("Error")) << second.out;
    EXPECT_EQ((std::vector<int>{c.filedAgain, 1}), filedCounts(mailbox));
    EXPECT_TRUE(server_->mailbox().empty());
  }
}

TEST_F(FiledOnceTest, SecondRunOfTheAccountEndsWithoutConnecting) {
  startServer({kMessage1}, {once(faultRule("", Action::STALL))});
  std::unique_ptr<StartedProgram> first = start();
  ASSERT_TRUE(waitUntil([&] { return server_->connections() == 1; }, 30000));
  RunResult second = run(75);
  EXPECT_EQ("\nError: another run of this account is in progress.\n", second.out);
  EXPECT_EQ(1, server_->connections());
  first->signal(SIGKILL);
  first->finish(30);
  // A killed run holds nothing.
  RunResult third = run();
  EXPECT_EQ(std::string::npos, third.out.find("Error")) << third.out;
  EXPECT_EQ(std::vector<int>{1}, filedCounts({kMessage1}));
}

}  // namespace
