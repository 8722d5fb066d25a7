// The connection on its own, against a loopback peer that each test scripts byte by byte.
#include "connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform.h"
#include "test_util.h"
#include "transcript.h"

namespace {

// A connection driven the way a session drives it: every failure goes to the transcript as its
// "Error: " line, so a test can hold the whole output against what a run would print.
class TestConnection {
 public:
  TestConnection(const std::string& host, int port, int timeoutMs)
      : connection_(host, port, timeoutMs) {
    transcript::error(connection_.resolve());
  }
  int connectServer() {
    Error error = connection_.connectServer();
    transcript::error(error);
    return error.failed() ? 0 : 1;
  }
  int sendStream(const std::string& text) {
    Error error = connection_.sendStream(connection_.post(text),
                                         platform::nowMs() + connection_.getTimeoutMs());
    transcript::error(error);
    return error.failed() ? 0 : static_cast<int>(text.size());
  }
  // A close between lines is no failure of its own: the session judges it.
  bool recvLine(std::string* line, size_t maxLength) {
    Error error =
        connection_.recvLine(line, maxLength, platform::nowMs() + connection_.getTimeoutMs());
    if (connection_.lastEnd() != Connection::End::CLOSED) transcript::error(error);
    return !error.failed();
  }

 private:
  Connection connection_;
};

// Accepts one connection on 127.0.0.1 and runs `script` on it in a thread. Every wait of the
// peer is bounded, so a test whose client misbehaves still ends.
class LoopbackPeer {
 public:
  using Script = std::function<void(int fd)>;

  explicit LoopbackPeer(Script script) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 1) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script] {
      pollfd entry = {listenFd_, POLLIN, 0};
      if (poll(&entry, 1, 10000) != 1) return;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval bound = {10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      script(fd);
      close(fd);
    });
  }
  ~LoopbackPeer() {
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
  }

  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void sendText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<size_t>(sent);
  }
}

// Sends text in pieces of `piece` bytes with a short pause between them, so that each piece
// arrives as a receive of its own.
void sendPieces(int fd, const std::string& text, size_t piece) {
  for (size_t at = 0; at < text.size(); at += piece) {
    sendText(fd, text.substr(at, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits until the client closes its end (or the peer's own bound passes).
void drain(int fd) {
  char buffer[4096];
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Reads exactly n bytes (fewer if the client closes).
std::string receiveBytes(int fd, size_t n) {
  std::string got;
  char buffer[65536];
  while (got.size() < n) {
    ssize_t count = recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (count <= 0) break;
    got.append(buffer, static_cast<size_t>(count));
  }
  return got;
}

struct LineCase {
  const char* name;
  std::string sent;  // what the peer sends before it closes
  size_t piece;      // 0: all in one write
  size_t maxLength;
  std::vector<std::string> lines;  // lines recvLine returns, in order, before its first false
  std::string output;              // everything written to standard output
};

TEST(ConnectionTest, ReadsWholeLinesWhateverThePieces) {
  const std::string longLine = "+OK " + std::string(294, 'g') + "\r\n";
  const LineCase cases[] = {
      {"one line", "+OK ready\r\n", 0, 512, {"+OK ready\r\n"}, ""},
      {"one-byte pieces", "+OK ready\r\n-ERR no\r\n", 1, 512, {"+OK ready\r\n", "-ERR no\r\n"}, ""},
      {"two in one segment", "+OK a\r\n+OK b\r\n", 0, 512, {"+OK a\r\n", "+OK b\r\n"}, ""},
      {"bare LF and zero byte",
       std::string("+OK a\0b\n", 8),
       0,
       512,
       {std::string("+OK a\0b\n", 8)},
       ""},
      {"300 bytes", longLine, 0, 512, {longLine}, ""},
      {"exactly the cap", longLine, 0, longLine.size(), {longLine}, ""},
      {"one byte over the cap",
       longLine,
       0,
       longLine.size() - 1,
       {},
       "Error: reply longer than 299 bytes.\n"},
      {"junk without line end",
       std::string(100000, 'x'),
       0,
       512,
       {},
       "Error: reply longer than 512 bytes.\n"},
      {"closed at once", "", 0, 512, {}, ""},
      {"closed between lines", "+OK a\r\n", 0, 512, {"+OK a\r\n"}, ""},
      {"closed inside a line",
       "+OK a\r\n+OK b",
       0,
       512,
       {"+OK a\r\n"},
       "Error: the server closed the connection in the middle of a reply.\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer([&c](int fd) {
      if (c.piece > 0)
        sendPieces(fd, c.sent, c.piece);
      else
        sendText(fd, c.sent);
    });
    CaptureStdout capture;
    TestConnection connection("127.0.0.1", peer.port(), 5000);
    ASSERT_EQ(connection.connectServer(), 1);
    std::vector<std::string> lines;
    std::string line;
    while (connection.recvLine(&line, c.maxLength)) {
      lines.push_back(line);
      line.clear();
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_LE(line.size(), c.maxLength);
    EXPECT_EQ(capture.text(), c.output);
  }
}

TEST(ConnectionTest, BytesAfterALineStayForTheNextRead) {
  LoopbackPeer peer([](int fd) { sendText(fd, "+OK here it comes\r\nFrom: a\r\n"); });
  TestConnection connection("127.0.0.1", peer.port(), 5000);
  ASSERT_EQ(connection.connectServer(), 1);
  std::string line;
  ASSERT_TRUE(connection.recvLine(&line, 512));
  EXPECT_EQ(line, "+OK here it comes\r\n");
  line.clear();
  ASSERT_TRUE(connection.recvLine(&line, 512));
  EXPECT_EQ(line, "From: a\r\n");
}

TEST(ConnectionTest, ServerThatNeverAnswersTimesOut) {
  LoopbackPeer peer([](int fd) { drain(fd); });
  CaptureStdout capture;
  const std::chrono::milliseconds bound(250);
  TestConnection connection("127.0.0.1", peer.port(), static_cast<int>(bound.count()));
  ASSERT_EQ(connection.connectServer(), 1);
  auto start = std::chrono::steady_clock::now();
  std::string line;
  EXPECT_FALSE(connection.recvLine(&line, 512));
  EXPECT_FALSE(connection.recvLine(&line, 512));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 2 * bound + kTimingSlack);
  EXPECT_EQ(capture.text(),
            "Error: no answer from the server within 0.25 seconds.\n"
            "Error: no answer from the server within 0.25 seconds.\n");
}

TEST(ConnectionTest, SendsWholeTexts) {
  // Far more than a socket buffer holds, so the kernel takes it in several sends.
  std::string big(8 * 1024 * 1024, 'm');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  std::string received;
  {
    LoopbackPeer peer([&](int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      received = receiveBytes(fd, big.size());
    });
    TestConnection connection("127.0.0.1", peer.port(), 5000);
    ASSERT_EQ(connection.connectServer(), 1);
    EXPECT_EQ(connection.sendStream(big), static_cast<int>(big.size()));
    CaptureStdout capture;
    EXPECT_EQ(connection.sendStream(""), 0);
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_TRUE(received == big);
}

TEST(ConnectionTest, SendToAClosedPeerFails) {
  LoopbackPeer peer([](int) {});
  TestConnection connection("127.0.0.1", peer.port(), 5000);
  ASSERT_EQ(connection.connectServer(), 1);
  std::string line;
  EXPECT_FALSE(connection.recvLine(&line, 512));
  CaptureStdout capture;
  // The first send may still be taken by the kernel; the reset it provokes fails a later one.
  int result = 1;
  for (int i = 0; i < 50 && result != 0; ++i) {
    result = connection.sendStream("NOOP\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(result, 0);
  // Which of the two the kernel reports depends on when the reset arrives.
  EXPECT_TRUE(capture.text() == "Error: sendStream() failed: Broken pipe.\n" ||
              capture.text() == "Error: sendStream() failed: Connection reset by peer.\n")
      << capture.text();
}

TEST(ConnectionTest, PortUsesItsLow16Bits) {
  LoopbackPeer peer([](int fd) { sendText(fd, "+OK\r\n"); });
  TestConnection connection("127.0.0.1", peer.port() + 65536 * 3, 5000);
  ASSERT_EQ(connection.connectServer(), 1);
  std::string line;
  EXPECT_TRUE(connection.recvLine(&line, 512));
  EXPECT_EQ(line, "+OK\r\n");
}

TEST(ConnectionTest, ConnectionFailures) {
  // What the resolver says depends on the machine: no such name, or no name service at all.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int lookup = getaddrinfo("example.invalid", "110", &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  ASSERT_NE(lookup, 0);
  int port = refusedPort();
  struct Case {
    const char* host;
    int port;
    std::string output;
  } cases[] = {
      {"127.0.0.1", port,
       "Error: connectServer() failed: connecting to 127.0.0.1 port " + std::to_string(port) +
           ": Connection refused.\n"},
      {"example.invalid", 110,
       "Error: cannot resolve host name example.invalid: " + std::string(gai_strerror(lookup)) +
           (lookup == EAI_NONAME ? "; check the host name in the settings file" : "") +
           ".\nError: connectServer() failed: the host name could not be resolved.\n"},
      {"", 110,
       "Error: cannot resolve host name : the name is empty.\n"
       "Error: connectServer() failed: the host name could not be resolved.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    CaptureStdout capture;
    TestConnection connection(c.host, c.port, 2000);
    EXPECT_EQ(connection.connectServer(), 0);
    // Nothing to send on or read from: each fails with its own line, and nothing hangs.
    EXPECT_EQ(connection.sendStream("STAT\r\n"), 0);
    std::string line;
    EXPECT_FALSE(connection.recvLine(&line, 512));
    EXPECT_EQ(capture.text(), c.output +
                                  "Error: sendStream() failed: not connected.\n"
                                  "Error: recvStream() failed: not connected.\n");
  }
}

// Both directions full at once: the peer writes 8 MB before it reads anything, while the
// connection has 8 MB of its own to send. Every wait for input also writes, so neither side
// waits for the other.
TEST(ConnectionTest, NeitherDirectionWaitsForTheOther) {
  const size_t size = 8 * 1024 * 1024;
  const std::string fromPeer(size, 'p');
  std::string out;
  for (size_t n = 0; out.size() < size; ++n) out += "RETR " + std::to_string(n) + "\r\n";
  std::string received;
  {
    LoopbackPeer peer([&](int fd) {
      sendText(fd, fromPeer);
      received = receiveBytes(fd, out.size());
    });
    Connection connection("127.0.0.1", peer.port(), 5000);
    ASSERT_FALSE(connection.connectServer().failed());
    uint64_t mark = connection.post(out);
    std::string got;
    while (got.size() < size) {
      Error error = connection.recvLine(&got, size - got.size(), platform::nowMs() + 5000);
      ASSERT_FALSE(error.failed() && got.size() < size) << error.line();
    }
    EXPECT_TRUE(got == fromPeer);
    Error error = connection.sendStream(mark, platform::nowMs() + 5000);
    EXPECT_FALSE(error.failed()) << error.line();
  }
  EXPECT_TRUE(received == out) << received.size() << " of " << out.size() << " bytes";
}

// Output dropped before it went out: the server sees whole commands, then what is posted after.
TEST(ConnectionTest, DroppedOutputLeavesWholeCommands) {
  std::string out;
  for (size_t n = 1; out.size() < 8 * 1024 * 1024; ++n) out += "DELE " + std::to_string(n) + "\r\n";
  std::string received;
  {
    std::promise<void> posted;
    std::future<void> postedDone = posted.get_future();
    LoopbackPeer peer([&](int fd) {
      // Reads nothing until the client has posted, dropped and posted again.
      postedDone.wait_for(std::chrono::seconds(10));
      received = receiveBytes(fd, out.size() + 6);
    });
    Connection connection("127.0.0.1", peer.port(), 5000);
    ASSERT_FALSE(connection.connectServer().failed());
    connection.post(out);
    connection.dropUnsent();
    uint64_t mark = connection.post("QUIT\r\n");
    posted.set_value();
    Error error = connection.sendStream(mark, platform::nowMs() + 5000);
    EXPECT_FALSE(error.failed()) << error.line();
  }
  ASSERT_GE(received.size(), 6u);
  EXPECT_LT(received.size(), out.size()) << "nothing was dropped";
  EXPECT_EQ("QUIT\r\n", received.substr(received.size() - 6));
  std::string before = received.substr(0, received.size() - 6);
  EXPECT_TRUE(before == out.substr(0, before.size())) << "the commands that went out changed";
  EXPECT_TRUE(before.empty() || before.back() == '\n') << "a command was cut";
}

}  // namespace
