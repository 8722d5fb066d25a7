// A private Dovecot POP3 server for end-to-end tests, and the test certificates it and the TLS
// tests use. The server runs from its own configuration and state in a temporary folder, listens
// on loopback addresses only and is stopped by its pid. It installs nothing: without the dovecot
// program, start() says so and the tests skip.
#ifndef MAILTRAWL_TESTS_DOVECOT_H_
#define MAILTRAWL_TESTS_DOVECOT_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

// PEM files of a test CA and of a server certificate it signed.
struct TestCertificates {
  std::string caFile;    // the CA certificate: what SSL_CERT_FILE points at to trust it
  std::string certFile;  // the server certificate
  std::string keyFile;   // the server's private key
};

// Makes a fresh CA and a server certificate signed by it that names dnsNames and ipAddresses
// (subject alternative names; the first DNS name is also the common name), valid from a day ago
// for a few days, and writes them to "<prefix>ca.pem", "<prefix>server.pem" and
// "<prefix>server.key". Returns false when anything failed.
bool makeTestCertificates(const std::string& prefix, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses, TestCertificates* files);

// Moves the test process (of one thread) into a user and network namespace of its own, as the
// POP3S tests do without root, where its loopback device also has `address` (say 10.0.0.1): an
// address that is not a loopback address, reachable only from within. False, with *why, when
// the machine refuses; also when the process is in such a network already.
bool enterPrivateNetworkWith(const std::string& address, std::string* why);

class Dovecot {
 public:
  struct Options {
    std::string user = "alice";
    std::string password = "secret";
    // Also serve POP3S on port 995 of a loopback address of its own (127.0.0.x, x > 1). Without
    // root, start() first moves the test process into a user and network namespace of its own,
    // where port 995 is free to bind; the process and what it starts later stay in that network.
    bool tls = false;
    // Whether the server certificate names that address. It always names "localhost" and
    // 127.0.0.1, which a connection to the POP3S address does not match.
    bool certificateNamesTlsAddress = true;
    // Speak TLS on the plain POP3 port too, after STLS, and refuse every login before it
    // (ssl = required). Dovecot takes a client on its own address for secure, so the port
    // also listens on startTlsAddress(), which the certificate names. Needs no namespace.
    bool requireStartTls = false;
    // When not empty, also log in with XOAUTH2 and OAUTHBEARER through the oauth2 passdb, which
    // posts each token to this introspection URL (RFC 7662) and takes it when the answer says
    // {"active": true, "username": <user>}.
    std::string introspectionUrl;
  };
  enum class Started {
    YES,
    UNAVAILABLE,  // this machine cannot run it: no dovecot program, port 995 out of reach (no
                  // root, and user namespaces refused), or port 995 taken on every loopback
                  // address (a system-wide Dovecot?)
    FAILED,
  };

  // What the server greets with, after "+OK ".
  static constexpr const char GREETING[] = "mailtrawl test Dovecot ready.";

  explicit Dovecot(Options options);
  Dovecot() : Dovecot(Options()) {}
  // Stops the server if it runs; the temporary folder goes with it.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // The dovecot program's full path, or "" when it is not installed.
  static std::string programPath();

  // Writes the configuration, starts Dovecot and waits (a few seconds at most) until it
  // greets on its POP3 port. Started again, it listens on its earlier port where that is free.
  // On anything but YES, *why says what went wrong.
  Started start(std::string* why);
  // SIGTERM to the master process, a bounded wait, then SIGKILL to whatever of it is left.
  void stop();
  // SIGKILL to the master and every process it started, at once: a server that dies in the
  // middle of a session. Waits (bounded) until they are gone.
  void kill();
  bool running() const { return pid_ > 0; }

  const Options& options() const { return options_; }
  // POP3 on 127.0.0.1.
  int port() const { return port_; }
  // The plain POP3 port on an address that is not the client's: "" without requireStartTls.
  const std::string& startTlsAddress() const { return startTlsAddress_; }
  // POP3S on port 995 of this address; "" without TLS.
  const std::string& tlsAddress() const { return tlsAddress_; }
  // The test CA that signed the server certificate, and the certificate; "" without TLS.
  const std::string& caFile() const { return certificates_.caFile; }
  const std::string& certFile() const { return certificates_.certFile; }
  // A folder of its own the test may use for anything (settings, mail folder).
  std::string scratch() const { return root_.file("scratch"); }
  // Dovecot's log so far. Each POP3 session that ends logs a line with "retr=N/BYTES" (the
  // messages retrieved and their bytes) and "out=BYTES" (all it sent to the client).
  std::string logText() const;

  // Delivers one message into the Maildir under a name never used before, owned by the mail
  // user. The text is stored as given. Returns false when it could not be written.
  bool addMessage(const std::string& text);
  // The same, and *key gets the name under which removeMessage() finds it again.
  bool addMessage(const std::string& text, std::string* key);
  // Removes the message that addMessage() delivered under `key`, from new/ or from cur/ where
  // Dovecot moves it once it has served it. False when it is in neither.
  bool removeMessage(const std::string& key);
  // The texts of the messages in the mailbox now (new and seen), sorted.
  std::vector<std::string> messages() const;

 private:
  bool writeConfig(std::string* why);
  // Waits until every process of the server is gone or timeoutMs passed. True iff gone.
  bool waitGone(int timeoutMs);

  Options options_;
  ScopedTempDir root_;
  std::string maildir_;
  TestCertificates certificates_;
  int port_ = 0;
  std::string tlsAddress_;
  std::string startTlsAddress_;
  pid_t pid_ = -1;
  // The mail user's ids (-1: the current user's, nothing to hand over).
  uid_t mailUid_ = static_cast<uid_t>(-1);
  gid_t mailGid_ = static_cast<gid_t>(-1);
};

// In a test (GoogleTest): starts `dovecot` or ends the test, skipped where the machine cannot run
// it, failed otherwise.
#define START_DOVECOT(dovecot)                                           \
  do {                                                                   \
    std::string why_;                                                    \
    Dovecot::Started started_ = (dovecot).start(&why_);                  \
    if (started_ == Dovecot::Started::UNAVAILABLE) GTEST_SKIP() << why_; \
    ASSERT_EQ(Dovecot::Started::YES, started_) << why_;                  \
  } while (0)

#endif  // MAILTRAWL_TESTS_DOVECOT_H_
