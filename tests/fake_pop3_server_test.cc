#include "fake_pop3_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A bare TCP client on 127.0.0.1 whose reads give up after a few seconds, so that a server
// fault fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `size` bytes have come, the server closes, or the read times out.
  std::string read(size_t size) {
    std::string text;
    char buffer[4096];
    while (text.size() < size) {
      ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, size - text.size()), 0);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }
  // One exchange: sends `command` with CR LF and returns exactly as many bytes as `expected`
  // has, so that a mismatch shows the whole difference.
  std::string exchange(const std::string& command, const std::string& expected) {
    if (!send(command + "\r\n")) return "<send failed>";
    return read(expected.size());
  }
  std::string readToEnd() { return read(static_cast<size_t>(-1)); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

FakePop3Server::Options twoMessages() {
  FakePop3Server::Options options;
  options.mailbox = {"Subject: one\r\n\r\n.dot line\r\n..two dots\r\nlast",
                     "Subject: two\r\n\r\nB\r\n"};
  return options;
}

// Waits (a few seconds at most) until the server has served `sessions` connections to their end.
bool waitUntilServed(const FakePop3Server& server, int sessions) {
  for (int i = 0; i < 5000 && server.served() < sessions; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.served() >= sessions;
}

TEST(FakePop3Server, ServesSessionAndDeletesOnlyAtQuit) {
  FakePop3Server server(twoMessages());
  ASSERT_TRUE(server.start());
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    std::string greeting = "+OK fake POP3 server ready\r\n";
    EXPECT_EQ(client.read(greeting.size()), greeting);
    struct Step {
      const char* command;
      const char* reply;
    };
    const Step steps[] = {
        {"STAT", "-ERR not logged in\r\n"},
        {"USER alice", "+OK\r\n"},
        {"PASS wrong", "-ERR invalid user name or password\r\n"},
        {"USER alice", "+OK\r\n"},
        {"PASS secret", "+OK logged in\r\n"},
        {"STAT", "+OK 2 62\r\n"},
        {"LIST 2", "+OK 2 19\r\n"},
        {"LIST", "+OK 2 messages (62 octets)\r\n1 43\r\n2 19\r\n.\r\n"},
        // Lines that begin with a dot get one more; an unterminated last line gets CR LF.
        {"RETR 1",
         "+OK 43 octets\r\nSubject: one\r\n\r\n..dot line\r\n...two dots\r\nlast\r\n.\r\n"},
        {"RETR 2", "+OK 19 octets\r\nSubject: two\r\n\r\nB\r\n.\r\n"},
        {"RETR 3", "-ERR no such message\r\n"},
        {"DELE 1", "+OK message 1 deleted\r\n"},
        {"RETR 1", "-ERR no such message\r\n"},
        {"STAT", "+OK 1 19\r\n"},
        {"XYZZY", "-ERR unknown command\r\n"},
    };
    for (const Step& step : steps) {
      EXPECT_EQ(client.exchange(step.command, step.reply), step.reply) << step.command;
    }
    // Before QUIT nothing is gone.
    EXPECT_EQ(server.mailbox().size(), 2u);
    EXPECT_EQ(client.exchange("QUIT", "+OK bye\r\n"), "+OK bye\r\n");
    EXPECT_EQ(client.readToEnd(), "");
  }
  std::vector<std::string> left = {"Subject: two\r\n\r\nB\r\n"};
  EXPECT_EQ(server.mailbox(), left);

  {
    // A connection that ends without QUIT deletes nothing.
    RawClient client(server.port());
    client.send("USER alice\r\nPASS secret\r\nDELE 1\r\n");
    std::string expected =
        "+OK fake POP3 server ready\r\n+OK\r\n+OK logged in\r\n+OK message 1 deleted\r\n";
    EXPECT_EQ(client.read(expected.size()), expected);
  }
  RawClient last(server.port());  // served only once the previous connection has ended
  last.read(1);
  server.stop();
  EXPECT_EQ(server.mailbox(), left);
  EXPECT_EQ(server.connections(), 3);
  std::vector<std::string> commands = {
      "STAT",  "USER alice", "PASS wrong", "USER alice",  "PASS secret", "STAT",   "LIST 2",
      "LIST",  "RETR 1",     "RETR 2",     "RETR 3",      "DELE 1",      "RETR 1", "STAT",
      "XYZZY", "QUIT",       "USER alice", "PASS secret", "DELE 1"};
  EXPECT_EQ(server.commands(), commands);
}

TEST(FakePop3Server, AnswersPipelinedCommandsInOrder) {
  FakePop3Server::Options options = twoMessages();
  options.rules = {{"DELE", FakePop3Server::Action::REPLY, "-ERR not today\r\n", 0, 0, 1}};
  FakePop3Server server(options);
  ASSERT_TRUE(server.start());
  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("USER alice\r\nPASS secret\r\nDELE 2\r\nDELE 2\nRETR 2\r\nQUIT\r\nNOOP\r\n"));
  EXPECT_EQ(client.readToEnd(),
            "+OK fake POP3 server ready\r\n+OK\r\n+OK logged in\r\n"
            "-ERR not today\r\n"  // the rule's one use
            "+OK message 2 deleted\r\n"
            "-ERR no such message\r\n"
            "+OK bye\r\n");
  server.stop();
  EXPECT_EQ(server.mailbox().size(), 1u);
}

TEST(FakePop3Server, StallEndsAtStop) {
  FakePop3Server::Options options = twoMessages();
  options.rules = {{"STAT", FakePop3Server::Action::STALL, "", 0, 0, 0}};
  // Shared with the thread that stops it, which is left behind if stop() hangs.
  auto server = std::make_shared<FakePop3Server>(options);
  ASSERT_TRUE(server->start());
  RawClient client(server->port());
  ASSERT_TRUE(client.send("USER alice\r\nPASS secret\r\nSTAT\r\n"));
  std::string answered = "+OK fake POP3 server ready\r\n+OK\r\n+OK logged in\r\n";
  EXPECT_EQ(client.read(answered.size()), answered);

  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  std::thread([server, done] {
    server->stop();
    done->set_value();
  }).detach();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The stalled connection is closed, not left open.
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_EQ(server->commands().back(), "STAT");
}

// Logs in on a fresh connection; the greeting and the login's replies are read and dropped.
void logIn(RawClient* client) {
  std::string login = "+OK fake POP3 server ready\r\n+OK\r\n+OK logged in\r\n";
  client->send("USER alice\r\nPASS secret\r\n");
  client->read(login.size());
}

TEST(FakePop3Server, UniqueIdsStayWithMessagesWhoseBytesChange) {
  FakePop3Server::Options options = twoMessages();
  // The first UIDL is refused as by a server without it; later ones are answered.
  options.rules = {{"UIDL", FakePop3Server::Action::REPLY, "-ERR unknown command\r\n", 0, 0, 1}};
  FakePop3Server server(options);
  ASSERT_TRUE(server.start());
  std::string firstOld = server.mailbox()[0];
  {
    RawClient client(server.port());
    logIn(&client);
    const char* const steps[][2] = {
        {"UIDL", "-ERR unknown command\r\n"},
        {"UIDL", "+OK\r\n1 m1\r\n2 m2\r\n.\r\n"},
        {"UIDL 2", "+OK 2 m2\r\n"},
        {"UIDL 3", "-ERR no such message\r\n"},
        {"DELE 2", "+OK message 2 deleted\r\n"},
        {"UIDL", "+OK\r\n1 m1\r\n.\r\n"},
        {"UIDL 2", "-ERR no such message\r\n"},
    };
    for (const auto& step : steps) {
      EXPECT_EQ(client.exchange(step[0], step[1]), step[1]) << step[0];
    }
    // Rewritten while this session runs: the session goes on serving what it saw, and its QUIT
    // still deletes message 2 under its new bytes.
    ASSERT_TRUE(server.rewriteMessage(0, "Subject: one\r\nStatus: O\r\n\r\nA\r\n"));
    ASSERT_TRUE(server.rewriteMessage(1, "Subject: two, rewritten\r\n\r\nB\r\n"));
    EXPECT_FALSE(server.rewriteMessage(2, "none"));
    std::string retr = "+OK 43 octets\r\n" + firstOld.substr(0, 14);
    EXPECT_EQ(client.exchange("RETR 1", retr), retr);
    client.read(FakePop3Server::encodeMessage(firstOld).size() - 14);
    EXPECT_EQ(client.exchange("QUIT", "+OK bye\r\n"), "+OK bye\r\n");
  }
  std::vector<std::string> left = {"Subject: one\r\nStatus: O\r\n\r\nA\r\n"};
  EXPECT_EQ(server.mailbox(), left);
  EXPECT_EQ(server.uids(), std::vector<std::string>{"m1"});
  RawClient client(server.port());
  logIn(&client);
  std::string expected = "+OK 1 m1\r\n+OK 30 octets\r\n" + FakePop3Server::encodeMessage(left[0]);
  client.send("UIDL 1\r\nRETR 1\r\n");
  EXPECT_EQ(client.read(expected.size()), expected);
  server.setMailbox({"a\r\n", "b\r\n"});
  EXPECT_EQ(server.uids(), (std::vector<std::string>{"m3", "m4"}));
}

TEST(FakePop3Server, AfterSessionRewritesWhatIsLeftOnce) {
  FakePop3Server::Options options;
  options.mailbox = {"Subject: a\r\n\r\nbody\r\n", "Subject: b\r\nX-Seq: 2\r\n\r\n\r\n",
                     "Subject: c"};
  options.afterSession = FakePop3Server::addMboxStatus;
  FakePop3Server server(options);
  ASSERT_TRUE(server.start());
  {
    // No login: nothing changes.
    RawClient client(server.port());
    client.send("USER alice\r\nQUIT\r\n");
    client.readToEnd();
  }
  ASSERT_TRUE(waitUntilServed(server, 1));
  EXPECT_EQ(server.mailbox()[0], "Subject: a\r\n\r\nbody\r\n");
  std::vector<std::string> served = {
      "Subject: a\r\nX-IMAPbase: 1 1\r\nX-UID: 1\r\nStatus: O\r\n\r\nbody\r\n",
      "Subject: b\r\nX-Seq: 2\r\nX-UID: 2\r\nStatus: O\r\n\r\n\r\n",
      "Subject: c\r\nX-UID: 3\r\nStatus: O\r\n"};
  // A session that ends without QUIT counts, and a second one adds nothing more.
  for (int session = 1; session <= 2; ++session) {
    {
      RawClient client(server.port());
      logIn(&client);
    }
    ASSERT_TRUE(waitUntilServed(server, 1 + session));
    EXPECT_EQ(server.mailbox(), served) << "after session " << session;
  }
  EXPECT_EQ(server.uids(), (std::vector<std::string>{"m1", "m2", "m3"}));
}

}  // namespace

// The listings of a broken server: ids padded to a length, lines past the last message, a
// listing that goes on until the client leaves; and a server that wraps messages anew each
// session.
TEST(FakePop3Server, BrokenListingsAndMessagesWrappedAnew) {
  FakePop3Server::Options options = twoMessages();
  options.uidLength = 6;
  options.uidlExtraLines = 1;
  {
    FakePop3Server server(options);
    ASSERT_TRUE(server.start());
    RawClient client(server.port());
    logIn(&client);
    std::string listing = "+OK\r\n1 m1xxxx\r\n2 m2xxxx\r\n3 extra3\r\n.\r\n";
    EXPECT_EQ(client.exchange("UIDL", listing), listing);
    EXPECT_EQ(client.exchange("UIDL 2", "+OK 2 m2xxxx\r\n"), "+OK 2 m2xxxx\r\n");
  }
  options.uidlExtraLines = -1;
  FakePop3Server server(options);
  ASSERT_TRUE(server.start());
  {
    RawClient client(server.port());
    logIn(&client);
    client.send("UIDL\r\n");
    std::string start = "+OK\r\n1 m1xxxx\r\n2 m2xxxx\r\n3 extra3\r\n";
    EXPECT_EQ(client.read(start.size()), start);
    // Far more than any buffer between us holds: it goes on.
    EXPECT_EQ(client.read(1 << 20).size(), size_t{1} << 20);
  }
  // The client left: the server serves the next one.
  RawClient client(server.port());
  logIn(&client);
  EXPECT_EQ(client.exchange("NOOP", "+OK\r\n"), "+OK\r\n");

  std::string text = "Subject: caf\xe9\r\n\r\nbody\r\n";
  std::string wrapped = FakePop3Server::wrapAnew(0, text);
  EXPECT_EQ(wrapped,
            "Subject: caf\xe9\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
            "boundary=\"=_fake_1\"\r\n\r\n--=_fake_1\r\nContent-Type: text/plain; "
            "charset=unknown-8bit\r\n\r\nbody\r\n\r\n--=_fake_1--\r\n");
  std::string again = FakePop3Server::wrapAnew(0, wrapped);
  EXPECT_EQ(again.find("=_fake_1"), std::string::npos);
  EXPECT_EQ(again.size(), wrapped.size());
  EXPECT_NE(again.find("--=_fake_2--\r\n"), std::string::npos);
}
