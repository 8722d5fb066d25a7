// POP3 over TLS against a small TLS server run in a thread on 127.0.0.1, with certificates made
// for each test by a CA of its own.
#include "tls_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dovecot.h"
#include "exit_status.h"
#include "platform.h"
#include "test_util.h"
#include "unique_fd.h"

namespace {

const char kGreeting[] = "+OK TLS test server ready\r\n";

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Accepts one connection and plays one part. Every wait is bounded, so the thread ends by itself
// whatever the client does.
class TlsServer {
 public:
  enum class Part {
    GREET_AND_CLOSE,  // greeting, then a clean TLS close (close_notify)
    GREET_AND_DROP,   // greeting and the start of a message, then the TCP close alone
    GREET_AND_IDLE,   // greeting, then nothing until the client goes away
    GREET_AND_READ,   // greeting, then read `expected` bytes and answer "+OK\r\n"
    PLAIN_POP3,       // no TLS: a plain greeting
    SILENT,           // no TLS and not a byte
  };

  TlsServer(const TestCertificates& files, Part part, size_t expected = 0)
      : files_(files), part_(part), expected_(expected) {}
  ~TlsServer() {
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (!listener_.valid() ||
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
      return false;
    }
    port_ = ntohs(where.sin_port);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), files_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), files_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  // Connects a client socket to the server; -1 on failure.
  UniqueFd connectClient() const {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port_));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.valid() && connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      fd.reset();
    }
    return fd;
  }

  // After join(): the server name the client sent (SNI), and what it received.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& serverName() const { return serverName_; }
  const std::string& received() const { return received_; }

 private:
  void serve() {
    pollfd waiting = {listener_.get(), POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) return;
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) return;
    timeval bound = {10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    char buffer[65536];
    if (part_ == Part::SILENT || part_ == Part::PLAIN_POP3) {
      if (part_ == Part::PLAIN_POP3) {
        ssize_t sent = send(fd.get(), "+OK plain POP3\r\n", 16, MSG_NOSIGNAL);
        (void)sent;
      }
      while (read(fd.get(), buffer, sizeof buffer) > 0) {
      }
      return;
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return;
    int accepted = SSL_accept(ssl.get());
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) serverName_ = name;
    if (accepted != 1) return;
    if (SSL_write(ssl.get(), kGreeting, sizeof kGreeting - 1) <= 0) return;
    switch (part_) {
      case Part::GREET_AND_CLOSE:
        SSL_shutdown(ssl.get());
        break;
      case Part::GREET_AND_DROP:
        SSL_write(ssl.get(), "From: a@b\r\n\r\nhalf a mess", 24);
        break;
      case Part::GREET_AND_IDLE:
        while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
        }
        break;
      case Part::GREET_AND_READ: {
        int got = 0;
        while (received_.size() < expected_ &&
               (got = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
          received_.append(buffer, static_cast<size_t>(got));
        }
        SSL_write(ssl.get(), "+OK\r\n", 5);
        SSL_shutdown(ssl.get());
        break;
      }
      default:
        break;
    }
  }

  TestCertificates files_;
  Part part_;
  size_t expected_;
  UniqueFd listener_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  int port_ = 0;
  std::thread thread_;
  std::string serverName_;
  std::string received_;
};

// Every receive() result until the stream ends, fails or stays quiet for timeoutMs: the bytes
// in *text, the final result returned.
long receiveAll(Transport* transport, std::string* text, int timeoutMs) {
  char buffer[1000];
  for (;;) {
    long got = receive(transport, buffer, sizeof buffer, timeoutMs);
    if (got <= 0) return got;
    text->append(buffer, static_cast<size_t>(got));
  }
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignoreBrokenPipe();
    ASSERT_TRUE(makeTestCertificates(dir_.file("server-"), {"localhost"}, {"127.0.0.1"}, &server_));
    ASSERT_TRUE(makeTestCertificates(dir_.file("other-"), {"localhost"}, {"127.0.0.1"}, &other_));
    ASSERT_EQ(0, mkdir(dir_.file("nocerts").c_str(), 0700));
    // Only the CA a test chooses counts, not whatever this machine's store holds.
    certDir_ = std::make_unique<ScopedEnv>("SSL_CERT_DIR", dir_.file("nocerts"));
  }

  // Trusts the CA that signed the server's certificate, or else an unrelated one.
  void trust(bool serverCa) {
    certFile_.reset();  // puts the old value back before the new one is taken
    certFile_ =
        std::make_unique<ScopedEnv>("SSL_CERT_FILE", serverCa ? server_.caFile : other_.caFile);
  }

  ScopedTempDir dir_;
  TestCertificates server_;
  TestCertificates other_;
  std::unique_ptr<ScopedEnv> certDir_;
  std::unique_ptr<ScopedEnv> certFile_;
};

TEST_F(TlsTest, TrustedServerGreetsAndClosesCleanly) {
  struct Case {
    const char* hostName;
    const char* expectedSni;  // names go out as SNI, addresses never
  };
  const Case cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  trust(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostName);
    TlsServer server(server_, TlsServer::Part::GREET_AND_CLOSE);
    ASSERT_TRUE(server.start());
    UniqueFd fd = server.connectClient();
    ASSERT_TRUE(fd.valid());
    std::unique_ptr<Transport> tls;
    Error error = createTlsTransport(fd.get(), c.hostName, 5000, &tls);
    ASSERT_NE(nullptr, tls) << error.line();
    std::string text;
    EXPECT_EQ(Transport::CLOSED, receiveAll(tls.get(), &text, 5000));
    EXPECT_EQ(kGreeting, text);
    EXPECT_FALSE(error.failed());
    tls.reset();
    fd.reset();
    server.join();
    EXPECT_EQ(c.expectedSni, server.serverName());
  }
}

// Each failed handshake gets one line that says why and what to do, and the failure's kind:
// what the server's certificate or its TLS layer refuses stays refused (69), a server that did
// not answer may do better later (75).
TEST_F(TlsTest, FailedHandshakeWritesOneLineThatSaysWhy) {
  const std::string untrusted =
      "Error: its certificate is not trusted: unable to get local issuer certificate; if it is "
      "the right server, name its certificate authority with the ca-file option or pin its "
      "certificate with the tls-fingerprint option.\n";
  const std::string misnamed =
      ": write the host name the certificate names in the settings, or pin the certificate "
      "with the tls-fingerprint option.\n";
  struct Case {
    const char* hostName;
    bool trustServerCa;
    TlsServer::Part part;
    std::string expected;
  };
  const Case cases[] = {
      {"localhost", false, TlsServer::Part::GREET_AND_CLOSE, untrusted},
      {"mail.example.org", true, TlsServer::Part::GREET_AND_CLOSE,
       "Error: its certificate does not name the host \"mail.example.org\"" + misnamed},
      {"127.0.0.2", true, TlsServer::Part::GREET_AND_CLOSE,
       "Error: its certificate does not name the host \"127.0.0.2\"" + misnamed},
      // Partial wildcards and suffixes are no match either.
      {"host.localhost", true, TlsServer::Part::GREET_AND_CLOSE,
       "Error: its certificate does not name the host \"host.localhost\"" + misnamed},
      {"localhost", true, TlsServer::Part::PLAIN_POP3,
       "Error: the handshake failed: wrong version number.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostName);
    trust(c.trustServerCa);
    TlsServer server(server_, c.part);
    ASSERT_TRUE(server.start());
    UniqueFd fd = server.connectClient();
    ASSERT_TRUE(fd.valid());
    std::unique_ptr<Transport> tls;
    Error error = createTlsTransport(fd.get(), c.hostName, 5000, &tls);
    EXPECT_EQ(nullptr, tls);
    EXPECT_EQ(c.expected, error.line());
    EXPECT_EQ(STATUS_UNAVAILABLE, exitStatusOf(error.kind()));
    fd.reset();
    server.join();
  }
}

TEST_F(TlsTest, HandshakeWithSilentServerEndsAtTheTimeout) {
  trust(true);
  TlsServer server(server_, TlsServer::Part::SILENT);
  ASSERT_TRUE(server.start());
  UniqueFd fd = server.connectClient();
  ASSERT_TRUE(fd.valid());
  std::unique_ptr<Transport> tls;
  long long started = platform::nowMs();
  Error error = createTlsTransport(fd.get(), "localhost", 300, &tls);
  EXPECT_EQ(nullptr, tls);
  EXPECT_LT(platform::nowMs() - started, 5000);
  EXPECT_EQ("Error: the handshake failed: timed out.\n", error.line());
  EXPECT_EQ(STATUS_TEMPORARY, exitStatusOf(error.kind()));
}

TEST_F(TlsTest, ReceiveTellsQuietFromCutOff) {
  trust(true);
  {
    // A server that stops sending: the read gives up at its bound and says so.
    TlsServer server(server_, TlsServer::Part::GREET_AND_IDLE);
    ASSERT_TRUE(server.start());
    UniqueFd fd = server.connectClient();
    std::unique_ptr<Transport> tls;
    Error error = createTlsTransport(fd.get(), "localhost", 5000, &tls);
    ASSERT_NE(nullptr, tls);
    std::string text;
    EXPECT_EQ(Transport::TIMED_OUT, receiveAll(tls.get(), &text, 200));
    EXPECT_EQ(kGreeting, text);
  }
  {
    // A TCP close without TLS's close_notify is a failure, not the end of the stream: the
    // message in progress must not pass for complete.
    TlsServer server(server_, TlsServer::Part::GREET_AND_DROP);
    ASSERT_TRUE(server.start());
    UniqueFd fd = server.connectClient();
    std::unique_ptr<Transport> tls;
    Error error = createTlsTransport(fd.get(), "localhost", 5000, &tls);
    ASSERT_NE(nullptr, tls);
    std::string text;
    EXPECT_EQ(Transport::FAILED, receiveAll(tls.get(), &text, 5000));
    EXPECT_EQ(std::string(kGreeting) + "From: a@b\r\n\r\nhalf a mess", text);
    EXPECT_EQ(Transport::FAILED, receive(tls.get(), &text[0], 1, 100));
  }
}

TEST_F(TlsTest, SendAllDeliversEveryByte) {
  trust(true);
  // Several megabytes with every byte value: more than the socket buffers hold at once.
  std::string data;
  for (size_t i = 0; i < 3 * 1024 * 1024 + 17; ++i) data += static_cast<char>(i * 7 % 256);
  TlsServer server(server_, TlsServer::Part::GREET_AND_READ, data.size());
  ASSERT_TRUE(server.start());
  UniqueFd fd = server.connectClient();
  std::unique_ptr<Transport> tls;
  Error error = createTlsTransport(fd.get(), "localhost", 5000, &tls);
  ASSERT_NE(nullptr, tls);
  EXPECT_TRUE(sendAll(tls.get(), data.data(), data.size()));
  std::string text;
  EXPECT_EQ(Transport::CLOSED, receiveAll(tls.get(), &text, 5000));
  EXPECT_EQ(std::string(kGreeting) + "+OK\r\n", text);
  tls.reset();
  fd.reset();
  server.join();
  EXPECT_TRUE(server.received() == data) << server.received().size() << " bytes received";
}

// A write to a server that went away fails; it never raises SIGPIPE, whatever the process does
// with that signal.
TEST_F(TlsTest, WriteToAGoneServerFailsWithoutSigpipe) {
  trust(true);
  // The server's TCP close comes without a close_notify, and the client reads none of it, so
  // the transport still takes the connection for open.
  TlsServer server(server_, TlsServer::Part::GREET_AND_DROP);
  ASSERT_TRUE(server.start());
  UniqueFd fd = server.connectClient();
  std::unique_ptr<Transport> tls;
  Error error = createTlsTransport(fd.get(), "localhost", 5000, &tls);
  ASSERT_NE(nullptr, tls) << error.line();
  server.join();
  // The default action of SIGPIPE ends the process: a write that raised it would end the test.
  void (*old)(int) = signal(SIGPIPE, SIG_DFL);
  const std::string data(64 * 1024, 'x');
  bool sent = true;
  for (int i = 0; i < 50 && sent; ++i) {
    sent = sendAll(tls.get(), data.data(), data.size(), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  signal(SIGPIPE, old);
  EXPECT_FALSE(sent);
}

}  // namespace
