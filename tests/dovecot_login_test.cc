// Logging in to a real server the ways providers ask for: STLS before a login that Dovecot
// refuses without it, a CA or a certificate fingerprint of the account's own, and AUTH PLAIN,
// XOAUTH2 and OAUTHBEARER, the OAuth2 tokens checked by Dovecot's oauth2 passdb against an
// introspection endpoint the test runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dovecot.h"
#include "test_util.h"
#include "unique_fd.h"

namespace {

const char kMessage[] = "From: ada@example.org\nSubject: Over TLS\n\nIt arrived.\n";
const char kGoodToken[] = "good-token-";
const char kExpiredToken[] = "expired-token";

// The SHA-256 fingerprint of the PEM certificate in `path`, as "SHA256:AB:CD:...".
std::string fingerprintOf(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  if (certificate == nullptr) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), digest, &length);
  X509_free(certificate);
  std::string text = "SHA256:";
  char hex[4];
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    snprintf(hex, sizeof hex, "%02X", digest[i]);
    text += hex;
  }
  return text;
}

// A token introspection endpoint (RFC 7662) on 127.0.0.1: one HTTP request a connection, a
// POST of "token=...". A token that begins with kGoodToken is alice's; every other is not
// active. Counts the requests.
class IntrospectionServer {
 public:
  IntrospectionServer() {
    listenFd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_.get(), 16) != 0 ||
        getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      listenFd_.reset();
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~IntrospectionServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/introspect"; }
  bool listening() const { return port_ != 0; }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd entry = {listenFd_.get(), POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      UniqueFd client(accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) answer(client.get());
    }
  }

  void answer(int fd) {
    std::string request;
    char buffer[4096];
    // Headers, then as much body as Content-Length says, within a few seconds.
    for (int rounds = 0; rounds < 100; ++rounds) {
      size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = request.find("Content-Length:");
        size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 15));
        if (request.size() >= end + 4 + length) break;
      }
      pollfd entry = {fd, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    ++requests_;
    size_t token = request.find("token=");
    bool good = token != std::string::npos &&
                request.compare(token + 6, sizeof kGoodToken - 1, kGoodToken) == 0;
    std::string body = good ? "{\"active\":true,\"username\":\"alice\"}" : "{\"active\":false}";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ssize_t ignored = write(fd, reply.data(), reply.size());
    (void)ignored;
  }

  UniqueFd listenFd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class DovecotLogin : public ::testing::Test {
 protected:
  void start(Dovecot::Options options) {
    dovecot_ = std::make_unique<Dovecot>(options);
    START_DOVECOT(*dovecot_);
    home_ = dovecot_->scratch();
    mailDir_ = home_ + "/mail/";
    ASSERT_EQ(0, mkdir(mailDir_.c_str(), 0755));
    // An empty trust store: only what the settings name is trusted.
    ASSERT_EQ(0, mkdir((home_ + "/nocerts").c_str(), 0755));
    ASSERT_TRUE(dovecot_->addMessage(kMessage));
  }

  RunResult fetch(const std::string& password, const std::string& options,
                  const std::string& host = "", int port = 0) {
    std::string server = !host.empty()                          ? host
                         : !dovecot_->startTlsAddress().empty() ? dovecot_->startTlsAddress()
                                                                : "127.0.0.1";
    writeSettingsFile(home_ + "/mailtrawl.settings",
                      settingsText(server, port != 0 ? port : dovecot_->port(), "alice", password,
                                   mailDir_, true) +
                          options);
    RunResult result =
        runProgram(mailtrawlBinary(), {},
                   {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_, "PATH=/usr/bin:/bin",
                    "SSL_CERT_FILE=" + home_ + "/none.pem", "SSL_CERT_DIR=" + home_ + "/nocerts"},
                   120);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ("", result.err);
    return result;
  }

  size_t filed() const { return listDir(mailDir_).size(); }

  std::unique_ptr<Dovecot> dovecot_;
  std::string home_;
  std::string mailDir_;
};

// ssl = required: the plain login is refused; after STLS, with the account's CA or the
// certificate's fingerprint in place of the system's store, everything is filed.
TEST_F(DovecotLogin, StartTlsWithTheAccountsCaOrFingerprint) {
  Dovecot::Options options;
  options.requireStartTls = true;
  start(options);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string greeting = std::string("\n+OK ") + Dovecot::GREETING + "\r\n";

  RunResult result = fetch("secret", "tls none\n");
  EXPECT_EQ(77, result.status) << result.out;
  EXPECT_NE(std::string::npos,
            result.out.find("USER alice\r\n-ERR [AUTH] Plaintext authentication disallowed"))
      << result.out;
  EXPECT_EQ(0u, filed());

  result = fetch("secret", "tls starttls\nca-file \"" + dovecot_->caFile() + "\"\n");
  EXPECT_EQ(1, result.status) << result.out;
  EXPECT_EQ(0u, result.out.find(greeting +
                                "STLS\r\n+OK Begin TLS negotiation now.\r\nUSER alice\r\n+OK\r\n"
                                "PASS ********\r\n+OK Logged in.\r\n"))
      << result.out;
  EXPECT_EQ(1u, filed());

  // The fingerprint stands in for the chain: no CA is trusted at all.
  std::string fingerprint = fingerprintOf(dovecot_->certFile());
  ASSERT_FALSE(fingerprint.empty());
  result = fetch("secret", "tls starttls\ntls-fingerprint " + fingerprint + "\n");
  EXPECT_EQ(1, result.status) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("+OK Logged in.")) << result.out;

  // Without them nothing is trusted, and no user name or password goes out.
  result = fetch("secret", "tls starttls\n");
  EXPECT_EQ(69, result.status) << result.out;
  EXPECT_EQ(greeting +
                "STLS\r\n+OK Begin TLS negotiation now.\r\nError: STLS: TLS with " +
                dovecot_->startTlsAddress() + " port " + std::to_string(dovecot_->port()) +
                ": its certificate is not trusted: unable to get local issuer certificate; if "
                "it is the right server, name its certificate authority with the ca-file option "
                "or pin its certificate with the tls-fingerprint option: no user name or "
                "password was sent.\n",
            result.out);

  std::string wrong = "SHA256:" + std::string(64, '0');
  result = fetch("secret", "tls starttls\ntls-fingerprint " + wrong + "\n");
  EXPECT_EQ(69, result.status) << result.out;
  EXPECT_EQ(greeting + "STLS\r\n+OK Begin TLS negotiation now.\r\nError: STLS: TLS with " +
                dovecot_->startTlsAddress() + " port " + std::to_string(dovecot_->port()) +
                ": TLS certificate of " + dovecot_->startTlsAddress() +
                " does not have the tls-fingerprint of the settings: its "
                "fingerprint is " +
                fingerprint + ": no user name or password was sent.\n",
            result.out);

  // A CA file that holds no certificate is the settings' fault.
  ASSERT_TRUE(writeFile(home_ + "/empty.pem", ""));
  result = fetch("secret", "tls starttls\nca-file " + home_ + "/empty.pem\n");
  EXPECT_EQ(78, result.status) << result.out;
  EXPECT_NE(std::string::npos,
            result.out.find("Error: STLS: ca-file " + home_ + "/empty.pem cannot be used"))
      << result.out;
  EXPECT_EQ(std::string::npos, result.out.find("USER"));
  EXPECT_EQ(1u, filed());
}

// The same CA trusted on port 995 from the settings alone, without SSL_CERT_FILE.
TEST_F(DovecotLogin, ImplicitTlsWithTheAccountsCa) {
  Dovecot::Options options;
  options.tls = true;
  start(options);
  if (HasFatalFailure() || IsSkipped()) return;
  RunResult result = fetch("secret", "", dovecot_->tlsAddress(), 995);
  EXPECT_EQ(69, result.status) << "the system's store is empty here: " << result.out;
  result = fetch("secret", "ca-file " + dovecot_->caFile() + "\n", dovecot_->tlsAddress(), 995);
  EXPECT_EQ(1, result.status) << result.out;
  EXPECT_EQ(1u, filed());
}

// AUTH PLAIN against the password file, XOAUTH2 and OAUTHBEARER against the introspection
// endpoint, each token from a password-command; a token the endpoint says is not active is
// refused with 77 and the reason Dovecot gives.
TEST_F(DovecotLogin, SaslMechanismsWithTokensFromACommand) {
  IntrospectionServer introspection;
  ASSERT_TRUE(introspection.listening());
  Dovecot::Options options;
  options.introspectionUrl = introspection.url();
  start(options);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string token = kGoodToken + std::string(1800, 'x');
  const std::string helper = home_ + "/token-helper";
  ASSERT_TRUE(writeFile(helper, "#!/bin/sh\ncat \"$HOME/token\"\n"));
  ASSERT_EQ(0, chmod(helper.c_str(), 0700));
  const std::string command = "password-command \"" + helper + "\"\n";

  ASSERT_TRUE(writeFile(home_ + "/token", "secret\n"));
  RunResult result = fetch("", "auth plain\n" + command);
  EXPECT_EQ(1, result.status) << result.out;
  EXPECT_NE(std::string::npos,
            result.out.find("AUTH PLAIN\r\n+ \r\n********\r\n+OK Logged in.\r\n"))
      << result.out;

  ASSERT_TRUE(writeFile(home_ + "/token", token + "\n"));
  for (const char* mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
    SCOPED_TRACE(mechanism);
    std::string auth = mechanism == std::string("XOAUTH2") ? "xoauth2" : "oauthbearer";
    int before = introspection.requests();
    result = fetch("", "auth " + auth + "\n" + command);
    EXPECT_EQ(1, result.status) << result.out;
    EXPECT_NE(std::string::npos, result.out.find(std::string("AUTH ") + mechanism +
                                                 "\r\n+ \r\n********\r\n+OK Logged in.\r\n"))
        << result.out;
    EXPECT_EQ(std::string::npos, result.out.find("xxxx"));
    EXPECT_GT(introspection.requests(), before) << "the token was checked by the endpoint";
  }
  EXPECT_EQ(1u, filed());

  ASSERT_TRUE(writeFile(home_ + "/token", std::string(kExpiredToken) + "\n"));
  for (const char* auth : {"xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(auth);
    result = fetch("", std::string("auth ") + auth + "\n" + command);
    EXPECT_EQ(77, result.status) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("refused: the server says ")) << result.out;
    EXPECT_EQ(std::string::npos, result.out.find("STAT")) << result.out;
  }
}

// A mechanism this Dovecot does not enable: refused at once, CAPA says what it offers, and the
// run ends with 69 and the option to write before any password or token went out.
TEST_F(DovecotLogin, MechanismNotEnabledIs69) {
  start(Dovecot::Options());
  if (HasFatalFailure() || IsSkipped()) return;
  RunResult result = fetch("secret", "auth xoauth2\n");
  EXPECT_EQ(69, result.status) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("AUTH XOAUTH2\r\n-ERR")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("\r\nCAPA\r\n+OK")) << result.out;
  EXPECT_NE(std::string::npos,
            result.out.find("Error: the server does not offer AUTH XOAUTH2, so no password or "
                            "token was sent: it offers PLAIN; write auth plain or auth user (USER "
                            "and PASS) in the settings.\n"))
      << result.out;
  EXPECT_EQ(std::string::npos, result.out.find("********")) << result.out;
  EXPECT_EQ(0u, filed());
}

}  // namespace
