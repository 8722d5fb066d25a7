// A scripted POP3 server on 127.0.0.1 for tests, the demo and the benchmarks. It serves a
// mailbox of message texts like a real server (USER, PASS, AUTH PLAIN, XOAUTH2 and OAUTHBEARER
// with the password as the token, CAPA (listing USER, UIDL and those three), STAT, LIST, RETR,
// DELE, NOOP, RSET, UIDL, QUIT, with dot-stuffing, and deletions carried out only at QUIT), and
// a test can replace any reply or inject a fault, change a message's bytes between sessions
// while it keeps its unique id, then read back every command it received.
//
// Every message gets a unique id ("m1", "m2", ... in the order the server took them) that UIDL
// reports and that stays with it until it is deleted, whatever happens to its bytes. A server
// without UIDL is a rule: {"UIDL", Action::REPLY, "-ERR unknown command\r\n"}.
#ifndef MAILTRAWL_FAKE_POP3_SERVER_H_
#define MAILTRAWL_FAKE_POP3_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakePop3Server {
 public:
  // What happens when a command matches a rule.
  enum class Action {
    // Send `reply` (raw bytes, line ends included) instead of the normal answer (for RETR, LIST
    // and UIDL: instead of status line and data). The command takes effect (USER's name, PASS's
    // login, DELE's mark, RSET, QUIT's deletions) only when `reply` begins with "+OK"; QUIT
    // closes the connection after the reply either way.
    REPLY,
    CLOSE,  // close the connection without answering
    // Never answer; hold the connection open until the server stops or the client leaves.
    // Command lines that still arrive are recorded.
    STALL,
    // The data actions are meant for RETR (they work on any answer; "data" is what follows the
    // status line). Without a rule, the status line and the data go out in two writes.
    CLOSE_MID_DATA,    // send the status line and the first `bytes` of the data, then close
    PAUSE_MID_DATA,    // send the status line and the first `bytes` of the data, wait
                       // `delayMs` (less if the server stops), then the rest
    DATA_WITH_STATUS,  // send status line and the whole data in one write
    // Send the first `bytes` bytes of the answer (`reply` when it is not empty, else status line
    // and data) at once, then the rest one byte every `delayMs`.
    TRICKLE,
  };
  struct Rule {
    // The command line without its CR LF, matched exactly ("RETR 2") or, when it has no blank,
    // by its command word alone ("RETR" matches every RETR). The first rule that matches and has
    // uses left applies. An empty command stands for the greeting: REPLY replaces it, CLOSE and
    // STALL happen instead of it.
    std::string command;
    Action action = Action::REPLY;
    std::string reply;
    size_t bytes = 0;
    int delayMs = 0;
    // How many times the rule applies, counted over all connections; 0 means every time.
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
    // When > 0, commands are read at most this many bytes at a time.
    size_t readPieceSize = 0;
    // When > 0, each command is answered only this long after it was read, as by a distant
    // server; meanwhile whatever arrives is read and recorded, so that commands a client sends
    // ahead show as received before the answers they did not wait for.
    int replyDelayMs = 0;
    // When set, called as each session that logged in ends (with QUIT or without, after QUIT's
    // deletions) for every message left in the mailbox, with its position (from 0) and its
    // text; the message's text becomes what it returns, its unique id stays. This is what mbox
    // servers do to mail they have served once (see addMboxStatus).
    std::function<std::string(size_t index, const std::string& text)> afterSession;
    // When > 0, UIDL lists every unique id padded with "x" to this many bytes, as a server
    // with very long ids would (the ids still differ, and are what uids() reports).
    size_t uidLength = 0;
    // Lines the UIDL listing goes on with past the last message, numbered on (a listing that
    // does not answer its session's STAT); below 0, the listing never ends: such lines go out
    // until the client leaves or the server stops.
    long uidlExtraLines = 0;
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
  // Wakes the server thread, which closes the connection it serves (a STALL or a pause ends
  // here), then closes the listener and joins the thread. Safe to call more than once.
  void stop();
  int port() const { return port_; }

  // Every command line received so far, in order, without CR LF, over all connections. A line
  // counts as received when its last byte was read.
  std::vector<std::string> commands() const;
  // For each of commands(), how many commands had been answered in full (over all
  // connections) when it was received. A client that waits for every reply gives 0, 1, 2, ...
  std::vector<size_t> answeredBefore() const;
  // The mailbox as it stands now (deletions applied by a QUIT).
  std::vector<std::string> mailbox() const;
  // The unique ids of the mailbox as it stands now, in the order of mailbox().
  std::vector<std::string> uids() const;
  // Replaces the mailbox, for a later connection. The messages get new unique ids.
  void setMailbox(std::vector<std::string> messages);
  // Delivers one more message at the end of the mailbox, with a unique id of its own, for a
  // later connection.
  void addMessage(std::string text);
  // Gives message `index` (from 0, in the order of mailbox()) the text `text`, keeping its
  // unique id, for a later connection; a session under way keeps serving what it saw. False
  // when there is no such message.
  bool rewriteMessage(size_t index, std::string text);
  // Number of connections accepted so far.
  int connections() const;
  // Number of connections that have ended (served to their end, closed or cut by stop()).
  int served() const;
  // How many times rule `index` of Options::rules has applied so far.
  int ruleUses(size_t index) const;
  // Bytes sent to clients so far, over all connections.
  uint64_t bytesSent() const { return bytesSent_; }

  // The bytes a server sends for `message` after RETR's status line: dot-stuffed (a "." at the
  // start of the text or right after a CR LF gets one more), then ".\r\n".
  static std::string encodeMessage(const std::string& message);
  // What an mbox server such as GNU mailutils' pop3d makes of a message it has served: at the
  // end of the header, "X-IMAPbase: 1 1" for the first message, then "X-UID: <index + 1>" and
  // "Status: O". A text that has an X-UID header already is returned as it is, so that the
  // headers are added once. For Options::afterSession.
  static std::string addMboxStatus(size_t index, const std::string& text);
  // What a server that wraps messages anew every session does (Courier's pop3d, with a message
  // whose header holds raw 8-bit bytes): the first call wraps the body in a MIME multipart of
  // boundary "=_fake_1", every later one gives it the next boundary number. The bytes change
  // outside every header field that an mbox server changes. For Options::afterSession.
  static std::string wrapAnew(size_t index, const std::string& text);
  // `bytes` in base64 with padding, as SASL carries them (what a client sends after AUTH, what
  // the server's challenges hold).
  static std::string base64(const std::string& bytes);

 private:
  struct Message {
    std::string text;
    std::string uid;
  };
  using MessageList = std::vector<std::shared_ptr<const Message>>;
  class Session;

  void run();
  void serve(int fd);
  MessageList makeMessages(std::vector<std::string> texts);
  // The first rule that matches `line` (or the greeting) and has uses left, with one use taken;
  // null when none.
  const Rule* takeRule(const std::string& line, bool greeting);
  void record(const std::string& line);
  void countAnswer();
  MessageList snapshot() const;
  // Removes every message of `deleted` from the mailbox, if it is still there (known by its
  // unique id, since its text may have been rewritten meanwhile).
  void applyDeletions(const MessageList& deleted);
  // The end of a session: Options::afterSession applied to what is left.
  void sessionEnded(bool loggedIn);

  Options options_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> bytesSent_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<size_t> answeredBefore_;
  size_t answered_ = 0;
  // Each message is shared with the sessions that took a snapshot of the mailbox, so that a
  // QUIT removes exactly the messages its session saw, even after setMailbox(). A rewritten
  // message is a new Message with the old unique id.
  MessageList mailbox_;
  std::vector<int> ruleUses_;
  long nextUid_ = 1;
  int connections_ = 0;
  int served_ = 0;
  // Self-pipe that wakes the server thread when stop() is called.
  int wakeFds_[2] = {-1, -1};
};

#endif  // MAILTRAWL_FAKE_POP3_SERVER_H_
