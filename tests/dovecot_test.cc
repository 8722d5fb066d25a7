// Against a real POP3 server: a private Dovecot on loopback addresses, plain POP3 and POP3S.
#include "dovecot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_util.h"
#include "tls.h"

namespace {

// Starts `dovecot` or ends the test: skipped where the machine cannot run it, failed otherwise.
#define START_DOVECOT(dovecot)                                        \
  do {                                                                \
    std::string why_;                                                 \
    Dovecot::Started started_ = (dovecot).start(&why_);               \
    if (started_ == Dovecot::Started::UNAVAILABLE) GTEST_SKIP() << why_; \
    ASSERT_EQ(Dovecot::Started::YES, started_) << why_;               \
  } while (0)

platform::UniqueFd connectTo(const std::string& address, int port) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval bound = {10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (fd.valid() && connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    fd.reset();
  }
  return fd;
}

// A hand-driven POP3 conversation, over TLS when given a transport, else on the bare socket.
class Chat {
 public:
  Chat(platform::UniqueFd fd, std::unique_ptr<Transport> tls)
      : fd_(std::move(fd)), tls_(std::move(tls)) {}

  // Sends `command` plus CR LF (nothing for ""), then reads one reply line.
  std::string say(const std::string& command) {
    std::string line = command + "\r\n";
    if (!command.empty()) {
      if (tls_ != nullptr) {
        tls_->sendAll(line.data(), line.size());
      } else if (send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        return "";
      }
    }
    return readLine();
  }
  // The lines of a multi-line answer up to its "." line, joined, the "." line left out.
  std::string readBlock() {
    std::string text;
    for (std::string line = readLine(); !line.empty() && line != ".\r\n"; line = readLine()) {
      text += line;
    }
    return text;
  }

 private:
  std::string readLine() {
    std::string line;
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[65536];
      long got = tls_ != nullptr ? tls_->receive(buffer, sizeof buffer, 10000)
                                 : static_cast<long>(read(fd_.get(), buffer, sizeof buffer));
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  platform::UniqueFd fd_;
  std::unique_ptr<Transport> tls_;
  std::string pending_;
};

// Undoes dot-stuffing, as a client does with a RETR answer.
std::string unstuff(const std::string& block) {
  std::string text;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    end = end == std::string::npos ? block.size() : end + 1;
    if (block[start] == '.') ++start;
    text.append(block, start, end - start);
    start = end;
  }
  return text;
}

TEST(DovecotHarness, ServesPlainAndTlsPop3) {
  Dovecot::Options options;
  options.tls = true;
  Dovecot dovecot(options);
  START_DOVECOT(dovecot);
  // Stored with LF line ends, as Maildir usually holds them; Dovecot sends CR LF.
  const std::string one = "From: one@example.org\r\nSubject: one\r\n\r\n.a dot line\r\nend\r\n";
  const std::string two = "From: two@example.org\r\nSubject: two\r\n\r\nbody\r\n";
  ASSERT_TRUE(dovecot.addMessage("From: one@example.org\nSubject: one\n\n.a dot line\nend\n"));
  ASSERT_TRUE(dovecot.addMessage(two));

  ScopedEnv trust("SSL_CERT_FILE", dovecot.caFile());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "POP3S" : "POP3");
    platform::UniqueFd fd = tls ? connectTo(dovecot.tlsAddress(), 995)
                                : connectTo("127.0.0.1", dovecot.port());
    ASSERT_TRUE(fd.valid());
    std::unique_ptr<Transport> transport;
    if (tls) {
      CaptureStdout out;
      transport = createTlsTransport(fd.get(), dovecot.tlsAddress(), 10000);
      ASSERT_NE(nullptr, transport) << out.text() << dovecot.logText();
    }
    Chat chat(std::move(fd), std::move(transport));
    EXPECT_EQ(0u, chat.say("").find("+OK"));
    EXPECT_EQ("+OK\r\n", chat.say("USER alice"));
    EXPECT_EQ("+OK Logged in.\r\n", chat.say("PASS secret"));
    std::string stat = chat.say("STAT");
    EXPECT_EQ(tls ? "+OK 1 " + std::to_string(two.size()) + "\r\n"
                  : "+OK 2 " + std::to_string(one.size() + two.size()) + "\r\n",
              stat);
    std::string retr = chat.say("RETR 1");
    EXPECT_EQ(0u, retr.find("+OK")) << retr;
    std::string first = unstuff(chat.readBlock());
    EXPECT_EQ(tls ? two : one, first);
    if (!tls) {
      EXPECT_EQ(0u, chat.say("DELE 1").find("+OK"));
    }
    EXPECT_EQ(0u, chat.say("QUIT").find("+OK"));
  }
  EXPECT_EQ(std::vector<std::string>{two}, dovecot.messages());
  dovecot.stop();
  EXPECT_FALSE(dovecot.running());
}

}  // namespace
