// Against a real POP3 server: a private Dovecot on loopback addresses, plain POP3 and POP3S.
#include "dovecot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "platform.h"
#include "test_util.h"
#include "tls_transport.h"
#include "unique_fd.h"

namespace {

UniqueFd connectTo(const std::string& address, int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

// A relay between the program and a server: it passes every byte the program sends, and the
// server's bytes until `limit` of them have passed (no limit when negative); then it calls
// `strike` and only then closes both connections. So the program has seen exactly `limit` bytes
// of the server when it finds the connection gone, however busy the machine is. It relays one
// connection, and gives up after a minute.
class CuttingRelay {
 public:
  CuttingRelay(std::string serverAddress, int serverPort, long long limit = -1,
               std::function<void()> strike = nullptr)
      : serverAddress_(std::move(serverAddress)),
        serverPort_(serverPort),
        limit_(limit),
        strike_(std::move(strike)) {}
  ~CuttingRelay() {
    if (thread_.joinable()) thread_.join();
  }

  // Listens on `address` and `port` (a free one for 0) and relays the first connection on a
  // thread of its own. False when it cannot listen.
  bool start(const std::string& address, int port) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    socklen_t length = sizeof where;
    if (!listener_.valid() ||
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
      return false;
    }
    port_ = ntohs(where.sin_port);
    thread_ = std::thread([this] { relay(); });
    return true;
  }
  int port() const { return port_; }
  // Waits until the relay is over; then whether it struck.
  bool struck() {
    if (thread_.joinable()) thread_.join();
    return struck_;
  }

 private:
  void relay() {
    const long long deadline = platform::nowMs() + 60000;
    auto waitFor = [deadline](pollfd* fds, nfds_t count) {
      long long left = deadline - platform::nowMs();
      return left > 0 && poll(fds, count, static_cast<int>(left)) > 0;
    };
    pollfd listening = {listener_.get(), POLLIN, 0};
    if (!waitFor(&listening, 1)) return;
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    listener_.reset();
    UniqueFd server = connectTo(serverAddress_, serverPort_);
    if (!client.valid() || !server.valid()) return;
    long long passed = 0;
    std::vector<char> buffer(16 * 1024);
    for (;;) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (!waitFor(fds, 2)) return;
      if (fds[0].revents != 0) {
        ssize_t got = read(client.get(), buffer.data(), buffer.size());
        if (got <= 0 || !sendAllTo(server.get(), buffer.data(), static_cast<size_t>(got))) return;
      }
      if (fds[1].revents != 0) {
        // Never past the limit: what the server sent beyond it stays unread.
        size_t want = buffer.size();
        if (limit_ >= 0) want = static_cast<size_t>(std::min<long long>(want, limit_ - passed));
        ssize_t got = read(server.get(), buffer.data(), want);
        if (got <= 0 || !sendAllTo(client.get(), buffer.data(), static_cast<size_t>(got))) return;
        passed += got;
        if (passed == limit_) {
          if (strike_) strike_();
          struck_ = true;
          return;
        }
      }
    }
  }
  static bool sendAllTo(int fd, const char* data, size_t length) {
    while (length > 0) {
      ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }

  std::string serverAddress_;
  int serverPort_;
  long long limit_;
  std::function<void()> strike_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  bool struck_ = false;
};

// A hand-driven POP3 conversation, over TLS when given a transport, else on the bare socket.
class Chat {
 public:
  Chat(UniqueFd fd, std::unique_ptr<Transport> tls)
      : fd_(std::move(fd)), tls_(std::move(tls)) {}

  // Sends `command` plus CR LF (nothing for ""), then reads one reply line.
  std::string say(const std::string& command) {
    std::string line = command + "\r\n";
    if (!command.empty()) {
      if (tls_ != nullptr) {
        sendAll(tls_.get(), line.data(), line.size());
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
      long got = tls_ != nullptr ? receive(tls_.get(), buffer, sizeof buffer, 10000)
                                 : static_cast<long>(read(fd_.get(), buffer, sizeof buffer));
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  UniqueFd fd_;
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
  platform::ignoreBrokenPipe();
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
    UniqueFd fd =
        tls ? connectTo(dovecot.tlsAddress(), 995) : connectTo("127.0.0.1", dovecot.port());
    ASSERT_TRUE(fd.valid());
    std::unique_ptr<Transport> transport;
    if (tls) {
      Error error = createTlsTransport(fd.get(), dovecot.tlsAddress(), 10000, &transport);
      ASSERT_NE(nullptr, transport) << error.line() << dovecot.logText();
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

namespace {

// A message as the test puts it into the mailbox, and what the mail file must carry.
struct Mail {
  std::string stored;  // as written into the Maildir (LF or CR LF line ends)
  std::string from;
  std::string reply;
  std::string subject;
};

// The text with every bare LF made CR LF: the form a POP3 server sends and the mail file holds.
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// `length` bytes of base64 in 76-column lines, from bytes that run through every value.
std::string base64Lines(size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  unsigned state = 12345;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    text += kAlphabet[(state >> 16) & 63];
    if (i % 76 == 75) text += '\n';
  }
  return text + "\n";
}

// A body of plain lines about `size` bytes long; every 997th line begins with a dot.
std::string bulkBody(size_t size) {
  std::string body;
  body.reserve(size + 100);
  for (size_t line = 0; body.size() < size; ++line) {
    if (line % 997 == 0) body += ".";
    body += "Line " + std::to_string(line) + " of a long message, some filler to make it wide.\n";
  }
  return body;
}

// Plain text, multipart with attachments, lines that begin with a dot, 8-bit headers and a
// large message, with LF and CR LF line ends on disk.
std::vector<Mail> realisticMailbox(size_t bigSize) {
  std::vector<Mail> mails;
  mails.push_back(
      {"Return-Path: <ann@example.org>\n"
       "From: Ann Example <ann@example.org>\n"
       "To: alice@example.org\n"
       "Subject: Lunch on Friday?\n"
       "Date: Mon, 1 Dec 2025 10:00:00 +0100\n"
       "Message-ID: <lunch.1@example.org>\n"
       "\n"
       "Hi Alice,\n\nare you free for lunch on Friday?\n\nAnn\n",
       "Ann Example <ann@example.org>", "Unknown replyToAddress", "Lunch on Friday?"});
  mails.push_back({crlf("From: Bob <bob@example.org>\n"
                        "Reply-To: team@example.org\n"
                        "To: alice@example.org\n"
                        "Subject: Photos and the report\n"
                        "MIME-Version: 1.0\n"
                        "Content-Type: multipart/mixed; boundary=\"b1\"\n"
                        "\n"
                        "--b1\n"
                        "Content-Type: text/plain; charset=utf-8\n"
                        "\n"
                        "See the attachments.\n"
                        "--b1\n"
                        "Content-Type: application/pdf; name=\"report.pdf\"\n"
                        "Content-Transfer-Encoding: base64\n"
                        "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                        "\n" +
                        base64Lines(30000) +
                        "--b1\n"
                        "Content-Type: image/jpeg; name=\"photo.jpg\"\n"
                        "Content-Transfer-Encoding: base64\n"
                        "\n" +
                        base64Lines(120000) + "--b1--\n"),
                   "Bob <bob@example.org>", "team@example.org", "Photos and the report"});
  mails.push_back(
      {"From: dots@example.org\n"
       "Subject: Dots\n"
       "\n"
       ".\n..\n.hidden\n... three\nnot a dot\n.\n",
       "dots@example.org", "Unknown replyToAddress", "Dots"});
  mails.push_back({crlf("From: J\xC3\xBCrgen M\xC3\xBCller <j@example.de>\n"
                        "Subject: Gr\xC3\xBC\xC3\x9F"
                        "e aus K\xC3\xB6ln \xE9t\xE9\n"
                        "Reply-To: \xC3\xA9quipe <team@example.de>\n"
                        "Content-Type: text/plain; charset=utf-8\n"
                        "Content-Transfer-Encoding: 8bit\n"
                        "\n"
                        "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F"
                        "e, \xE2\x82\xAC 10\n"),
                   "J\xC3\xBCrgen M\xC3\xBCller <j@example.de>", "\xC3\xA9quipe <team@example.de>",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e aus K\xC3\xB6ln \xE9t\xE9"});
  mails.push_back({"From: archive@example.org\nSubject: The big one\n\n" + bulkBody(bigSize),
                   "archive@example.org", "Unknown replyToAddress", "The big one"});
  return mails;
}

std::vector<Mail> smallMails(int count) {
  std::vector<Mail> mails;
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    mails.push_back({"From: sender" + n + "@example.org\nTo: alice@example.org\nSubject: Small " +
                         n + "\n\nThis is small message " + n + ".\n",
                     "sender" + n + "@example.org", "Unknown replyToAddress", "Small " + n});
  }
  return mails;
}

// The UIDL exchange of a transcript, from the command to the listing's end line; "" when there
// is none, or when its listing is not one line "<n> <uid>" for each message n in order.
std::string uidlExchange(const std::string& transcript) {
  size_t start = transcript.find("UIDL\r\n+OK");
  size_t end = transcript.find("\r\n.\r\n", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  std::string exchange = transcript.substr(start, end + 5 - start);
  size_t line = exchange.find("\r\n", 6) + 2;
  for (size_t n = 1; line < exchange.size() - 3; ++n) {
    std::string number = std::to_string(n) + " ";
    size_t next = exchange.find("\r\n", line) + 2;
    if (exchange.compare(line, number.size(), number) != 0 || next - line <= number.size() + 2) {
      return "";
    }
    line = next;
  }
  return exchange;
}

// The transcript of a whole fetch of messages of these sizes, as this Dovecot answers it: with
// mail left on the server, the UIDL exchange `uidl` after the first STAT, and LIST and RETR
// from message `firstRetrieved` on.
std::string fullTranscript(const std::vector<size_t>& sizes, bool leave,
                           const std::string& uidl = "", size_t firstRetrieved = 1) {
  size_t total = 0;
  for (size_t size : sizes) total += size;
  std::string stat =
      "STAT\r\n+OK " + std::to_string(sizes.size()) + " " + std::to_string(total) + "\r\n";
  std::string text = std::string("\n+OK ") + Dovecot::GREETING +
                     "\r\nUSER alice\r\n+OK\r\nPASS ********\r\n+OK Logged in.\r\n" + stat +
                     uidl;
  for (size_t i = firstRetrieved - 1; i < sizes.size(); ++i) {
    std::string n = std::to_string(i + 1);
    std::string size = std::to_string(sizes[i]);
    text += "LIST " + n + "\r\n+OK " + n + " " + size + "\r\nRETR " + n + "\r\n+OK " + size +
            " octets\r\n";
  }
  if (!leave) {
    text += stat;
    for (size_t i = 0; i < sizes.size(); ++i) {
      text += "DELE " + std::to_string(i + 1) + "\r\n+OK Marked to be deleted.\r\n";
    }
  }
  return text + "QUIT\r\n" +
         (leave ? "+OK Logging out.\r\n" : "+OK Logging out, messages deleted.\r\n");
}

// The built program against a private Dovecot, over plain POP3 (false) or POP3S (true).
class DovecotEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Dovecot::Options options;
    options.tls = GetParam();
    dovecot_ = std::make_unique<Dovecot>(options);
    START_DOVECOT(*dovecot_);
    home_ = dovecot_->scratch();
    mailDir_ = home_ + "/mail";
    ASSERT_EQ(0, mkdir(mailDir_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((home_ + "/nocerts").c_str(), 0755));
  }

  std::string host() const { return GetParam() ? dovecot_->tlsAddress() : "127.0.0.1"; }
  int port() const { return GetParam() ? 995 : dovecot_->port(); }

  void add(const std::vector<Mail>& mails) {
    for (const Mail& mail : mails) {
      ASSERT_TRUE(dovecot_->addMessage(mail.stored));
      stored_.push_back(mail.stored);
      expected_.push_back(mail);
    }
    std::sort(stored_.begin(), stored_.end());
  }

  // One run of mailtrawl with a settings file for this server (or for `viaHost` and `viaPort`,
  // a relay to it), trusting only the test CA.
  RunResult fetch(bool leave, const std::string& password = "secret",
                  const std::string& viaHost = "", int viaPort = 0) {
    writeSettingsFile(home_ + "/mailtrawl.settings",
                      settingsText(viaHost.empty() ? host() : viaHost,
                                   viaPort != 0 ? viaPort : port(), "alice", password,
                                   mailDir_ + "/", leave));
    return runProgram(mailtrawlBinary(), {},
                      {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_, "PATH=/usr/bin:/bin",
                       "SSL_CERT_FILE=" + dovecot_->caFile(), "SSL_CERT_DIR=" + home_ + "/nocerts"},
                      120);
  }

  std::vector<size_t> sentSizes() const {
    std::vector<size_t> sizes;
    for (const Mail& mail : expected_) sizes.push_back(crlf(mail.stored).size());
    return sizes;
  }

  // Checks that every file in the mail folder is one of the messages put in, whole, in its
  // CR LF form, with its type and attributes; returns how many files each message has.
  std::map<size_t, int> checkFiled() const {
    std::map<std::string, size_t> byText;
    for (size_t i = 0; i < expected_.size(); ++i) byText[crlf(expected_[i].stored)] = i;
    std::map<size_t, int> counts;
    for (const std::string& name : listDir(mailDir_)) {
      std::string path = mailDir_ + "/" + name;
      auto found = byText.find(readFile(path));
      if (found == byText.end()) {
        ADD_FAILURE() << name << " is not a message of the mailbox";
        continue;
      }
      const Mail& mail = expected_[found->second];
      std::map<std::string, std::string> attributes = {{"mime_type", "text/x-email"},
                                                       {"MAIL:from", mail.from},
                                                       {"MAIL:reply", mail.reply},
                                                       {"MAIL:subject", mail.subject},
                                                       {"MAIL:status", "New"}};
      EXPECT_EQ(attributes, getAttributes(path)) << name;
      ++counts[found->second];
    }
    return counts;
  }

  std::unique_ptr<Dovecot> dovecot_;
  std::string home_;
  std::string mailDir_;
  std::vector<Mail> expected_;
  std::vector<std::string> stored_;  // sorted, as Dovecot::messages() gives them
};

TEST_P(DovecotEndToEnd, FetchesEveryMessageByteExactAndEmptiesTheMailbox) {
  add(realisticMailbox(10 * 1024 * 1024));
  add(smallMails(500));
  RunResult run = fetch(false);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(fullTranscript(sentSizes(), false), run.out);
  EXPECT_EQ("", run.err);
  std::map<size_t, int> counts = checkFiled();
  EXPECT_EQ(expected_.size(), counts.size());
  for (const auto& count : counts) EXPECT_EQ(1, count.second) << "message " << count.first;
  EXPECT_TRUE(dovecot_->messages().empty());
}

// With mail left on the server, the second run lists the unique ids and retrieves only the 10
// messages that came since; the mailbox stays as it was.
TEST_P(DovecotEndToEnd, LeaveOnServerTwiceRetrievesOnlyTheNewMessages) {
  add(realisticMailbox(100 * 1024));
  RunResult first = fetch(true);
  EXPECT_EQ(1, first.status);
  std::string uidl = uidlExchange(first.out);
  ASSERT_NE("", uidl) << first.out;
  EXPECT_EQ(fullTranscript(sentSizes(), true, uidl), first.out);
  size_t before = expected_.size();
  add(smallMails(10));
  RunResult second = fetch(true);
  std::string secondUidl = uidlExchange(second.out);
  ASSERT_NE("", secondUidl) << second.out;
  EXPECT_EQ(0u, secondUidl.find(uidl.substr(0, uidl.size() - 3)))
      << "the earlier messages keep their ids";
  EXPECT_EQ(fullTranscript(sentSizes(), true, secondUidl, before + 1), second.out);
  std::map<size_t, int> counts = checkFiled();
  EXPECT_EQ(expected_.size(), counts.size());
  for (const auto& count : counts) EXPECT_EQ(1, count.second) << "message " << count.first;
  EXPECT_EQ(stored_, dovecot_->messages());
}

TEST_P(DovecotEndToEnd, WrongPasswordIsRefusedAndNothingIsTouched) {
  add(smallMails(3));
  RunResult run = fetch(false, "not-the-password");
  EXPECT_EQ(77, run.status) << "the login refused";
  EXPECT_EQ(std::string("\n+OK ") + Dovecot::GREETING +
                "\r\nUSER alice\r\n+OK\r\nPASS ********\r\n-ERR [AUTH] Authentication "
                "failed.\r\nQUIT\r\n+OK Logging out\r\n",
            run.out);
  EXPECT_TRUE(listDir(mailDir_).empty());
  EXPECT_EQ(stored_, dovecot_->messages());
}

TEST_P(DovecotEndToEnd, ServerKilledInMidDownloadLosesNothing) {
  add(realisticMailbox(4 * 1024 * 1024));
  add(smallMails(100));
  // Both runs go through a relay on 127.0.0.1, which the test certificate names, on one port
  // (995 for POP3S: that port means TLS), so that they are runs of one account. In the first
  // the server dies once it has sent 256 KB, a good part of the first messages, and the relay
  // passes no byte more.
  CuttingRelay cutting(host(), port(), 256 * 1024, [this] { dovecot_->kill(); });
  ASSERT_TRUE(cutting.start("127.0.0.1", GetParam() ? POP3S_PORT : 0))
      << "127.0.0.1 port " << (GetParam() ? POP3S_PORT : 0) << ": " << strerror(errno);
  const int relayPort = cutting.port();
  RunResult first = fetch(false, "secret", "127.0.0.1", relayPort);
  ASSERT_TRUE(cutting.struck()) << "the download ended before the server was killed\n"
                                << first.out;
  EXPECT_FALSE(first.timedOut);
  EXPECT_EQ(75, first.status) << "the connection lost";
  EXPECT_NE(std::string::npos, first.out.find("\nError: ")) << first.out;
  EXPECT_EQ(std::string::npos, first.out.find("DELE")) << first.out;
  std::map<size_t, int> before = checkFiled();
  EXPECT_EQ(stored_, dovecot_->messages());

  START_DOVECOT(*dovecot_);
  CuttingRelay passing(host(), port());
  ASSERT_TRUE(passing.start("127.0.0.1", relayPort)) << strerror(errno);
  RunResult second = fetch(false, "secret", "127.0.0.1", relayPort);
  EXPECT_EQ(fullTranscript(sentSizes(), false), second.out);
  // What the first run filed is not filed again.
  std::map<size_t, int> after = checkFiled();
  EXPECT_EQ(expected_.size(), after.size());
  for (const auto& count : after) EXPECT_EQ(1, count.second) << "message " << count.first;
  EXPECT_TRUE(dovecot_->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, DovecotEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Pop3s" : "Pop3";
                         });

// Over POP3S, a server the program cannot trust, or one whose certificate names another host,
// hears nothing after the handshake.
TEST(DovecotTls, UntrustedOrMisnamedServerIsSentNothing) {
  struct Case {
    const char* label;
    bool trustTestCa;
    bool certificateNamesAddress;
    std::string expectedError;  // each "%s" stands for the server's address
  };
  const Case cases[] = {
      {"untrusted CA", false, true,
       "Error: TLS with %s port 995: its certificate is not trusted: unable to get local issuer "
       "certificate; if it is the right server, name its certificate authority with the ca-file "
       "option or pin its certificate with the tls-fingerprint option.\n"},
      {"other host name", true, false,
       "Error: TLS with %s port 995: its certificate does not name the host \"%s\": write the "
       "host name the certificate names in the settings, or pin the certificate with the "
       "tls-fingerprint option.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Dovecot::Options options;
    options.tls = true;
    options.certificateNamesTlsAddress = c.certificateNamesAddress;
    Dovecot dovecot(options);
    START_DOVECOT(dovecot);
    ASSERT_TRUE(dovecot.addMessage("From: a@example.org\nSubject: kept\n\nbody\n"));
    std::string home = dovecot.scratch();
    ASSERT_EQ(0, mkdir((home + "/mail").c_str(), 0755));
    TestCertificates other;
    ASSERT_TRUE(makeTestCertificates(home + "/other-", {"localhost"}, {}, &other));
    writeSettingsFile(home + "/mailtrawl.settings", settingsText(dovecot.tlsAddress(), 995, "alice",
                                                                 "secret", home + "/mail/", false));
    RunResult run =
        runProgram(mailtrawlBinary(), {},
                   {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "PATH=/usr/bin:/bin",
                    "SSL_CERT_FILE=" + (c.trustTestCa ? dovecot.caFile() : other.caFile),
                    "SSL_CERT_DIR=" + home + "/mail"},
                   60);
    std::string expected = c.expectedError;
    for (size_t at; (at = expected.find("%s")) != std::string::npos;) {
      expected.replace(at, 2, dovecot.tlsAddress());
    }
    EXPECT_EQ("\n" + expected, run.out);
    // Trying again will not help: the certificate stays what it is.
    EXPECT_EQ(69, run.status);
    EXPECT_TRUE(listDir(home + "/mail").empty());
    EXPECT_EQ(1u, dovecot.messages().size());
    // Dovecot saw no command: no user name, let alone a login.
    EXPECT_EQ(std::string::npos, dovecot.logText().find("user=<alice>")) << dovecot.logText();
  }
}

}  // namespace
