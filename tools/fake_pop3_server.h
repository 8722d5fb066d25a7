// A scripted POP3 server on 127.0.0.1 for tests, the demo and the benchmarks. It serves a
// mailbox of message texts like a real server (USER, PASS, STAT, LIST, RETR, DELE, NOOP, RSET,
// UIDL, QUIT, with dot-stuffing, and deletions carried out only at QUIT), and a test can replace
// any reply or inject a fault, then read back every command it received.
#ifndef MAILTRAWL_FAKE_POP3_SERVER_H_
#define MAILTRAWL_FAKE_POP3_SERVER_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakePop3Server {
 public:
  // What happens when a command matches a rule.
  enum class Action {
    REPLY,          // send `reply` (raw bytes, line ends included) instead of the normal answer
    CLOSE,          // close the connection without answering
    STALL,          // never answer; hold the connection open until the server stops
    CLOSE_MID_DATA, // RETR: send the status line and the first `bytes` of the data, then close
    PAUSE_MID_DATA, // RETR: send the first `bytes` of the data, wait `delayMs`, then the rest
    DATA_WITH_STATUS, // RETR: send status line and the whole data in one write
  };
  struct Rule {
    // The command line without its CR LF, matched exactly ("RETR 2") or, when it has no blank,
    // by its command word alone ("RETR" matches every RETR).
    std::string command;
    Action action = Action::REPLY;
    std::string reply;
    size_t bytes = 0;
    int delayMs = 0;
    // How many times the rule applies; 0 means every time.
    int times = 0;
  };
  struct Options {
    std::string greeting = "+OK fake POP3 server ready\r\n";
    std::string user = "alice";
    std::string pass = "secret";
    // The mailbox: message texts as they are stored (CR LF line ends, not dot-stuffed).
    std::vector<std::string> mailbox;
    std::vector<Rule> rules;
    // When > 0, every write is cut into pieces of this many bytes, each sent on its own.
    size_t pieceSize = 0;
    // Port to listen on; 0 picks a free one.
    int port = 0;
    std::string address = "127.0.0.1";
  };

  explicit FakePop3Server(Options options);
  // Stops the server: closes the listener and every connection and joins the thread.
  ~FakePop3Server();
  FakePop3Server(const FakePop3Server&) = delete;
  FakePop3Server& operator=(const FakePop3Server&) = delete;

  // Starts listening and serving connections one after another in a thread. False when the
  // address cannot be bound.
  bool start();
  void stop();
  int port() const { return port_; }

  // Every command line received so far, in order, without CR LF, over all connections.
  std::vector<std::string> commands() const;
  // The mailbox as it stands now (deletions applied by a QUIT).
  std::vector<std::string> mailbox() const;
  // Replaces the mailbox, for a later connection.
  void setMailbox(std::vector<std::string> messages);
  // Number of connections accepted so far.
  int connections() const;

  // The bytes a server sends for `message` after RETR's status line: dot-stuffed, then ".\r\n".
  static std::string encodeMessage(const std::string& message);

 private:
  void run();
  void serve(int fd);

  Options options_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  int connections_ = 0;
  // Self-pipe that wakes the server thread when stop() is called.
  int wakeFds_[2] = {-1, -1};
};

#endif  // MAILTRAWL_FAKE_POP3_SERVER_H_
