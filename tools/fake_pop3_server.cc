#include "fake_pop3_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace {

// Closes one descriptor exactly once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// No command of a well-behaved client comes near this; a peer that sends more without a line
// end is cut off instead of growing the buffer.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Bytes read and thrown away before a close, so that the kernel ends the connection with FIN
// rather than RST (which could destroy data the client has not read yet).
constexpr size_t kMaxDrain = 1024 * 1024;

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string upperCase(std::string word) {
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

// The command word of a line, in upper case.
std::string commandWord(const std::string& line) {
  return upperCase(line.substr(0, line.find(' ')));
}

// Base64 as SASL sends it; false when `text` is not base64.
bool decodeBase64(const std::string& text, std::string* bytes) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  unsigned bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      if (i + 2 < text.size()) return false;
      continue;
    }
    size_t digit = kDigits.find(text[i]);
    if (digit == std::string::npos) return false;
    bits = (bits << 6) | static_cast<unsigned>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes->push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return true;
}

// A message number as a client writes it: decimal digits only.
bool parseNumber(const std::string& text, size_t* n) {
  if (text.empty() || text.size() > 9) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  *n = value;
  return true;
}

bool ruleMatches(const std::string& command, const std::string& line, bool greeting) {
  if (greeting || command.empty()) return greeting && command.empty();
  if (command.find(' ') != std::string::npos) return command == line;
  return upperCase(command) == commandWord(line);
}

}  // namespace

// One connection: the POP3 states, the commands' answers, and the faults the rules ask for.
// Every wait also watches the server's wake pipe, so stop() ends any session promptly.
class FakePop3Server::Session {
 public:
  Session(FakePop3Server* server, int fd)
      : server_(server),
        options_(server->options_),
        fd_(fd),
        messages_(server->snapshot()),
        deleted_(messages_.size(), false) {}

  void run() {
    const Rule* rule = server_->takeRule("", true);
    if (rule == nullptr || rule->action != Action::REPLY) {
      if (rule != nullptr && rule->action == Action::CLOSE) return;
      if (rule != nullptr && rule->action == Action::STALL) return stall();
      if (rule != nullptr && rule->action == Action::TRICKLE) {
        if (!trickle(rule->reply.empty() ? options_.greeting : rule->reply, *rule)) return;
      } else if (!send(options_.greeting)) {
        return;
      }
    } else if (!send(rule->reply)) {
      return;
    }
    std::string line;
    while (readLine(&line)) {
      if (options_.replyDelayMs > 0 && pause(options_.replyDelayMs) == Wait::STOPPED) break;
      bool goOn = handle(line);
      server_->countAnswer();
      if (!goOn) break;
    }
    drain();
  }

  bool loggedIn() const { return loggedIn_; }

 private:
  enum class Wait { READY, TIMEOUT, STOPPED };
  struct Answer {
    std::string status;
    std::string data;  // the lines after the status line of a multi-line answer
    bool close = false;
  };

  // Waits until the connection is ready for `events` or the server stops. A hang-up or an
  // error on the connection counts as ready: the next call on it fails.
  Wait waitFor(short events) {
    while (!server_->stopping_) {
      pollfd fds[2] = {{fd_, events, 0}, {server_->wakeFds_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return Wait::STOPPED;
      if (fds[0].revents != 0) return Wait::READY;
    }
    return Wait::STOPPED;
  }

  // Sends every byte, cut into pieces of options_.pieceSize when that is set. False when the
  // client is gone or the server stops.
  bool send(const char* data, size_t size) {
    while (size > 0) {
      size_t piece = options_.pieceSize > 0 ? std::min(size, options_.pieceSize) : size;
      ssize_t sent = ::send(fd_, data, piece, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (waitFor(POLLOUT) != Wait::READY) return false;
        continue;
      }
      data += sent;
      size -= static_cast<size_t>(sent);
      server_->bytesSent_ += static_cast<uint64_t>(sent);
    }
    return true;
  }
  bool send(const std::string& text) { return send(text.data(), text.size()); }

  // The line without its line end (CR LF, or a bare LF) that starts at `start` and ends before
  // `lf`.
  static std::string lineAt(const std::string& in, size_t start, size_t lf) {
    size_t length = lf - start;
    if (length > 0 && in[lf - 1] == '\r') --length;
    return in.substr(start, length);
  }

  // Reads once what has arrived (at most options_.readPieceSize bytes when that is set) and
  // records every line that is now complete. False at the end of the connection or on an error.
  bool receive() {
    if (ended_) return false;
    size_t chunk = options_.readPieceSize > 0 ? options_.readPieceSize : kReadChunk;
    size_t used = in_.size();
    in_.resize(used + chunk);
    ssize_t got;
    do {
      got = ::recv(fd_, &in_[used], chunk, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    bool again = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    in_.resize(used + static_cast<size_t>(got > 0 ? got : 0));
    if (got == 0 || (got < 0 && !again)) {
      ended_ = true;
      return false;
    }
    for (;;) {
      size_t lf = in_.find('\n', recorded_);
      if (lf == std::string::npos) break;
      server_->record(lineAt(in_, recorded_, lf));
      recorded_ = lf + 1;
    }
    return true;
  }

  // The next command line without its line end. False at the end of the connection, on an
  // error, at stop(), or when a line grows past kMaxLine.
  bool readLine(std::string* line) {
    while (true) {
      size_t lf = in_.find('\n', inStart_);
      if (lf != std::string::npos && lf < recorded_) {
        *line = lineAt(in_, inStart_, lf);
        inStart_ = lf + 1;
        return true;
      }
      if (in_.size() - inStart_ > kMaxLine) return false;
      in_.erase(0, inStart_);
      recorded_ -= inStart_;
      inStart_ = 0;
      if (ended_ || waitFor(POLLIN) != Wait::READY || !receive()) return false;
    }
  }

  // Answers nothing more, but keeps recording what arrives, until the client goes or the
  // server stops.
  void stall() {
    std::string line;
    while (readLine(&line)) {
    }
  }

  void drain() {
    char buffer[4096];
    size_t total = 0;
    while (total < kMaxDrain) {
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      total += static_cast<size_t>(got);
    }
  }

  // The unique id that UIDL lists for a message of unique id `uid`.
  std::string listedUid(const std::string& uid) const {
    return uid.size() < options_.uidLength ? uid + std::string(options_.uidLength - uid.size(), 'x')
                                           : uid;
  }

  // A UIDL line past the last message, for message number n: what uidlExtraLines adds.
  std::string extraUidlLine(size_t n) const {
    return std::to_string(n) + " " + listedUid("extra" + std::to_string(n)) + "\r\n";
  }

  // A UIDL listing that never ends: after the messages' lines (without the end line), lines
  // numbered on, until the client leaves or the server stops.
  bool sendEndlessListing(const Answer& answer) {
    if (!send(answer.status)) return false;
    if (!send(answer.data.data(), answer.data.size() - 3)) return false;
    for (size_t n = messages_.size() + 1;;) {
      std::string batch;
      for (int i = 0; i < 64; ++i, ++n) {
        batch += extraUidlLine(n);
      }
      if (server_->stopping_ || !send(batch)) return false;
    }
  }

  // Handles one command line; false when the connection is to end.
  bool handle(const std::string& line) {
    Answer answer;
    const Rule* rule = server_->takeRule(line, false);
    if (rule == nullptr) {
      execute(line, &answer);
      if (loggedIn_ && line == "UIDL" && options_.uidlExtraLines < 0) {
        return sendEndlessListing(answer);
      }
      return send(answer.status) && send(answer.data) && !answer.close;
    }
    switch (rule->action) {
      case Action::REPLY:
        if (startsWith(rule->reply, "+OK")) {
          execute(line, &answer);
          if (commandWord(line) == "PASS") loggedIn_ = true;
        }
        return send(rule->reply) && !answer.close && commandWord(line) != "QUIT";
      case Action::CLOSE:
        return false;
      case Action::STALL:
        stall();
        return false;
      case Action::CLOSE_MID_DATA:
        execute(line, &answer);
        if (send(answer.status))
          send(answer.data.data(), std::min(rule->bytes, answer.data.size()));
        return false;
      case Action::PAUSE_MID_DATA: {
        execute(line, &answer);
        size_t first = std::min(rule->bytes, answer.data.size());
        if (!send(answer.status) || !send(answer.data.data(), first)) return false;
        if (pause(rule->delayMs) == Wait::STOPPED) return false;
        return send(answer.data.data() + first, answer.data.size() - first) && !answer.close;
      }
      case Action::DATA_WITH_STATUS:
        execute(line, &answer);
        answer.status += answer.data;
        return send(answer.status) && !answer.close;
      case Action::TRICKLE:
        execute(line, &answer);
        return trickle(rule->reply.empty() ? answer.status + answer.data : rule->reply, *rule) &&
               !answer.close;
    }
    return false;
  }

  // Sends the first rule.bytes of text at once, then one byte every rule.delayMs.
  bool trickle(const std::string& text, const Rule& rule) {
    size_t first = std::min(rule.bytes, text.size());
    if (!send(text.data(), first)) return false;
    for (size_t at = first; at < text.size(); ++at) {
      if (pause(rule.delayMs) == Wait::STOPPED || !send(text.data() + at, 1)) return false;
    }
    return true;
  }

  // Waits delayMs, or less when the server stops. With a reply delay set, whatever the client
  // sends meanwhile is read and recorded.
  Wait pause(int delayMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    while (!server_->stopping_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::TIMEOUT;
      bool reading = options_.replyDelayMs > 0 && !ended_;
      pollfd fds[2] = {{server_->wakeFds_[0], POLLIN, 0}, {reading ? fd_ : -1, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[0].revents != 0) return Wait::STOPPED;
      if (fds[1].revents != 0) receive();
    }
    return Wait::STOPPED;
  }

  // Finds the message that `arg` names; false (with the reply in answer) when there is none.
  bool findMessage(const std::string& arg, size_t* index, Answer* answer) {
    size_t n = 0;
    if (!parseNumber(arg, &n) || n == 0 || n > messages_.size() || deleted_[n - 1]) {
      answer->status = "-ERR no such message\r\n";
      return false;
    }
    *index = n - 1;
    return true;
  }

  // The line after a "+ " continuation of AUTH: the client's response, or "*".
  void authenticate(const std::string& line, Answer* answer) {
    std::string mechanism = authMechanism_;
    bool failed = authFailed_;
    authMechanism_.clear();
    authFailed_ = false;
    if (line == "*" || failed) {
      answer->status = "-ERR [AUTH] Authentication failed.\r\n";
      return;
    }
    std::string message;
    std::string user;
    std::string secret;
    if (decodeBase64(line, &message)) {
      if (mechanism == "PLAIN") {
        size_t first = message.find('\0');
        size_t second = first == std::string::npos ? first : message.find('\0', first + 1);
        if (second != std::string::npos) {
          user = message.substr(first + 1, second - first - 1);
          secret = message.substr(second + 1);
        }
      } else {
        // XOAUTH2 "user=<u>^Aauth=Bearer <t>^A^A"; OAUTHBEARER "n,a=<u>,^A...^Aauth=Bearer
        // <t>^A^A".
        const std::string userKey = mechanism == "XOAUTH2" ? "user=" : "n,a=";
        if (message.compare(0, userKey.size(), userKey) == 0) {
          size_t end = message.find_first_of(mechanism == "XOAUTH2" ? "\x01" : ",", userKey.size());
          if (end != std::string::npos) user = message.substr(userKey.size(), end - userKey.size());
        }
        const std::string bearer =
            "\x01"
            "auth=Bearer ";
        size_t at = message.find(bearer);
        if (at != std::string::npos) {
          size_t end = message.find('\x01', at + bearer.size());
          if (end != std::string::npos)
            secret = message.substr(at + bearer.size(), end - at - bearer.size());
        }
        if (message.size() < 2 || message.compare(message.size() - 2, 2, "\x01\x01") != 0)
          user.clear();
      }
    }
    if (!user.empty() && user == options_.user && secret == options_.pass) {
      loggedIn_ = true;
      answer->status = "+OK logged in\r\n";
    } else if (mechanism == "PLAIN") {
      answer->status = "-ERR [AUTH] Authentication failed.\r\n";
    } else {
      // RFC 7628: the error as a JSON challenge; the client must answer it with "*".
      authMechanism_ = mechanism;
      authFailed_ = true;
      answer->status =
          "+ " +
          base64("{\"status\":\"invalid_token\",\"schemes\":\"bearer\",\"scope\":\"mail\"}") +
          "\r\n";
    }
  }

  // The normal answer to a command, with its effect on the session.
  void execute(const std::string& line, Answer* answer) {
    if (!authMechanism_.empty()) {
      authenticate(line, answer);
      return;
    }
    std::string word = commandWord(line);
    size_t blank = line.find(' ');
    std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
    bool hasArg = blank != std::string::npos;

    if (word == "QUIT") {
      if (loggedIn_) {
        MessageList gone;
        for (size_t i = 0; i < messages_.size(); ++i) {
          if (deleted_[i]) gone.push_back(messages_[i]);
        }
        server_->applyDeletions(gone);
      }
      answer->status = "+OK bye\r\n";
      answer->close = true;
      return;
    }
    if (word == "AUTH") {
      std::string mechanism = upperCase(arg);
      if (loggedIn_) {
        answer->status = "-ERR already logged in\r\n";
      } else if (mechanism == "PLAIN" || mechanism == "XOAUTH2" || mechanism == "OAUTHBEARER") {
        authMechanism_ = mechanism;
        answer->status = "+ \r\n";
      } else {
        answer->status = "-ERR unsupported authentication mechanism\r\n";
      }
      return;
    }
    if (word == "CAPA") {
      answer->status = "+OK Capability list follows\r\n";
      answer->data = "USER\r\nUIDL\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\n.\r\n";
      return;
    }
    if (word == "USER") {
      if (loggedIn_) {
        answer->status = "-ERR already logged in\r\n";
      } else if (arg.empty()) {
        answer->status = "-ERR user name missing\r\n";
      } else {
        user_ = arg;
        haveUser_ = true;
        answer->status = "+OK\r\n";
      }
      return;
    }
    if (word == "PASS") {
      if (loggedIn_) {
        answer->status = "-ERR already logged in\r\n";
      } else if (!haveUser_) {
        answer->status = "-ERR USER first\r\n";
      } else if (user_ == options_.user && arg == options_.pass) {
        loggedIn_ = true;
        answer->status = "+OK logged in\r\n";
      } else {
        haveUser_ = false;
        answer->status = "-ERR invalid user name or password\r\n";
      }
      return;
    }
    static const char* const kTransaction[] = {"STAT", "LIST", "RETR", "DELE",
                                               "NOOP", "RSET", "UIDL"};
    if (std::find(std::begin(kTransaction), std::end(kTransaction), word) ==
        std::end(kTransaction)) {
      answer->status = "-ERR unknown command\r\n";
      return;
    }
    if (!loggedIn_) {
      answer->status = "-ERR not logged in\r\n";
      return;
    }

    size_t index = 0;
    // Messages not marked deleted, and their octets, as STAT and LIST report them; counted only
    // for those two, since RETR and DELE come once per message.
    size_t count = 0;
    size_t octets = 0;
    if (word == "STAT" || (word == "LIST" && !hasArg)) {
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (deleted_[i]) continue;
        ++count;
        octets += messages_[i]->text.size();
      }
    }
    if (word == "STAT") {
      answer->status = "+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n";
    } else if ((word == "LIST" || word == "UIDL") && !hasArg) {
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (deleted_[i]) continue;
        answer->data +=
            std::to_string(i + 1) + " " +
            (word == "LIST" ? std::to_string(messages_[i]->text.size())
                            : listedUid(messages_[i]->uid)) +
            "\r\n";
      }
      for (long extra = 1; word == "UIDL" && extra <= options_.uidlExtraLines; ++extra) {
        answer->data += extraUidlLine(messages_.size() + static_cast<size_t>(extra));
      }
      answer->data += ".\r\n";
      answer->status = word == "LIST" ? "+OK " + std::to_string(count) + " messages (" +
                                            std::to_string(octets) + " octets)\r\n"
                                      : "+OK\r\n";
    } else if (word == "LIST") {
      if (!findMessage(arg, &index, answer)) return;
      answer->status = "+OK " + arg + " " + std::to_string(messages_[index]->text.size()) + "\r\n";
    } else if (word == "UIDL") {
      if (!findMessage(arg, &index, answer)) return;
      answer->status = "+OK " + arg + " " + listedUid(messages_[index]->uid) + "\r\n";
    } else if (word == "RETR") {
      if (!findMessage(arg, &index, answer)) return;
      answer->status = "+OK " + std::to_string(messages_[index]->text.size()) + " octets\r\n";
      answer->data = encodeMessage(messages_[index]->text);
    } else if (word == "DELE") {
      if (!findMessage(arg, &index, answer)) return;
      deleted_[index] = true;
      answer->status = "+OK message " + arg + " deleted\r\n";
    } else if (word == "RSET") {
      std::fill(deleted_.begin(), deleted_.end(), false);
      answer->status = "+OK\r\n";
    } else {  // NOOP
      answer->status = "+OK\r\n";
    }
  }

  FakePop3Server* server_;
  const Options& options_;
  int fd_;
  MessageList messages_;
  std::vector<bool> deleted_;
  std::string in_;
  // in_[inStart_..] is not handled yet; lines before recorded_ are recorded.
  size_t inStart_ = 0;
  size_t recorded_ = 0;
  bool ended_ = false;
  std::string user_;
  bool haveUser_ = false;
  bool loggedIn_ = false;
  // The mechanism of an AUTH whose response is due, and whether a failure challenge went out.
  std::string authMechanism_;
  bool authFailed_ = false;
};

FakePop3Server::FakePop3Server(Options options) : options_(std::move(options)) {
  mailbox_ = makeMessages(std::move(options_.mailbox));
  options_.mailbox.clear();
  ruleUses_.assign(options_.rules.size(), 0);
}

FakePop3Server::~FakePop3Server() { stop(); }

bool FakePop3Server::start() {
  if (thread_.joinable() || listenFd_ >= 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(options_.address.c_str(), std::to_string(options_.port).c_str(), &hints,
                  &found) != 0) {
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);

  Fd listener(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return false;
  int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), found->ai_addr, found->ai_addrlen) != 0) return false;
  if (::listen(listener.get(), 64) != 0) return false;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return false;
  }
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  listenFd_ = listener.release();
  stopping_ = false;
  thread_ = std::thread(&FakePop3Server::run, this);
  return true;
}

void FakePop3Server::stop() {
  stopping_ = true;
  if (wakeFds_[1] >= 0) {
    char byte = 0;
    // The byte stays in the pipe, so every later wait of the thread sees it too.
    while (::write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  closeFd(&listenFd_);
  closeFd(&wakeFds_[0]);
  closeFd(&wakeFds_[1]);
}

void FakePop3Server::run() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    serve(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ++served_;
  }
}

void FakePop3Server::serve(int fd) {
  Fd connection(fd);
  int on = 1;
  // Small pieces must leave as small segments, and replies must not wait for an ACK.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Session session(this, fd);
  session.run();
  // Before the connection closes: a client that saw the end of it finds the mailbox as the
  // session left it.
  sessionEnded(session.loggedIn());
}

FakePop3Server::MessageList FakePop3Server::makeMessages(std::vector<std::string> texts) {
  MessageList messages;
  messages.reserve(texts.size());
  for (std::string& text : texts) {
    auto message = std::make_shared<Message>();
    message->text = std::move(text);
    message->uid = "m" + std::to_string(nextUid_++);
    messages.push_back(std::move(message));
  }
  return messages;
}

const FakePop3Server::Rule* FakePop3Server::takeRule(const std::string& line, bool greeting) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < options_.rules.size(); ++i) {
    const Rule& rule = options_.rules[i];
    if (!ruleMatches(rule.command, line, greeting)) continue;
    if (rule.times > 0 && ruleUses_[i] >= rule.times) continue;
    ++ruleUses_[i];
    return &rule;
  }
  return nullptr;
}

void FakePop3Server::record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(line);
  answeredBefore_.push_back(answered_);
}

void FakePop3Server::countAnswer() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++answered_;
}

std::vector<size_t> FakePop3Server::answeredBefore() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answeredBefore_;
}

FakePop3Server::MessageList FakePop3Server::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mailbox_;
}

void FakePop3Server::applyDeletions(const MessageList& deleted) {
  if (deleted.empty()) return;
  std::unordered_set<std::string> gone;
  for (const auto& message : deleted) gone.insert(message->uid);
  std::lock_guard<std::mutex> lock(mutex_);
  mailbox_.erase(std::remove_if(mailbox_.begin(), mailbox_.end(),
                                [&gone](const std::shared_ptr<const Message>& message) {
                                  return gone.count(message->uid) > 0;
                                }),
                 mailbox_.end());
}

void FakePop3Server::sessionEnded(bool loggedIn) {
  if (!loggedIn || !options_.afterSession) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < mailbox_.size(); ++i) {
    std::string text = options_.afterSession(i, mailbox_[i]->text);
    if (text == mailbox_[i]->text) continue;
    auto message = std::make_shared<Message>();
    message->text = std::move(text);
    message->uid = mailbox_[i]->uid;
    mailbox_[i] = std::move(message);
  }
}

std::vector<std::string> FakePop3Server::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::string> FakePop3Server::mailbox() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(mailbox_.size());
  for (const auto& message : mailbox_) texts.push_back(message->text);
  return texts;
}

std::vector<std::string> FakePop3Server::uids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(mailbox_.size());
  for (const auto& message : mailbox_) ids.push_back(message->uid);
  return ids;
}

void FakePop3Server::setMailbox(std::vector<std::string> messages) {
  std::lock_guard<std::mutex> lock(mutex_);
  mailbox_ = makeMessages(std::move(messages));
}

void FakePop3Server::addMessage(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  MessageList added = makeMessages(std::move(texts));
  mailbox_.push_back(std::move(added[0]));
}

bool FakePop3Server::rewriteMessage(size_t index, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= mailbox_.size()) return false;
  // A new Message, so that a session holding the old one goes on serving the old text.
  auto message = std::make_shared<Message>();
  message->text = std::move(text);
  message->uid = mailbox_[index]->uid;
  mailbox_[index] = std::move(message);
  return true;
}

int FakePop3Server::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int FakePop3Server::ruleUses(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < ruleUses_.size() ? ruleUses_[index] : 0;
}

int FakePop3Server::served() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return served_;
}

std::string FakePop3Server::base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    text += kDigits[(chunk >> 18) & 63];
    text += kDigits[(chunk >> 12) & 63];
    text += i + 1 < bytes.size() ? kDigits[(chunk >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[chunk & 63] : '=';
  }
  return text;
}

std::string FakePop3Server::encodeMessage(const std::string& message) {
  if (message.empty()) return ".\r\n";
  const char* data = message.data();
  size_t size = message.size();
  // Lines end in CR LF: a dot after a bare LF is in the middle of a line and goes out as it is.
  // Counted first so that the text is built in one allocation, even for a message of 50 MB.
  size_t stuffed = data[0] == '.' ? 1 : 0;
  const char* end = data + size;
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));) {
    ++p;
    if (p < end && *p == '.' && p - data >= 2 && p[-2] == '\r') ++stuffed;
  }
  std::string out;
  out.reserve(size + stuffed + 5);
  size_t start = 0;
  if (data[0] == '.') out += '.';
  while (start < size) {
    const void* lf = std::memchr(data + start, '\n', size - start);
    size_t next = lf == nullptr ? size : static_cast<const char*>(lf) - data + 1;
    out.append(data + start, next - start);
    if (next < size && data[next] == '.' && next >= 2 && data[next - 2] == '\r') out += '.';
    start = next;
  }
  if (size < 2 || data[size - 2] != '\r' || data[size - 1] != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string FakePop3Server::addMboxStatus(size_t index, const std::string& text) {
  size_t blank = text.find("\r\n\r\n");
  size_t headerEnd = blank == std::string::npos ? text.size() : blank + 2;
  std::string header = "\n" + text.substr(0, headerEnd);
  if (header.find("\nX-UID:") != std::string::npos) return text;
  std::string added = index == 0 ? "X-IMAPbase: 1 1\r\n" : "";
  added += "X-UID: " + std::to_string(index + 1) + "\r\nStatus: O\r\n";
  // A text that is all header and ends without a line end gets one before what is added.
  if (blank == std::string::npos && !text.empty() && text.back() != '\n') added = "\r\n" + added;
  return text.substr(0, headerEnd) + added + text.substr(headerEnd);
}

std::string FakePop3Server::wrapAnew(size_t, const std::string& text) {
  static const char kMark[] = "boundary=\"=_fake_";
  size_t at = text.find(kMark);
  if (at != std::string::npos) {
    // Wrapped before: every boundary takes the next number.
    size_t digits = at + sizeof kMark - 1;
    size_t end = text.find('"', digits);
    std::string old = "=_fake_" + text.substr(digits, end - digits);
    std::string next = "=_fake_" + std::to_string(std::stol(text.substr(digits, end - digits)) + 1);
    std::string out = text;
    for (size_t place = 0; (place = out.find(old, place)) != std::string::npos;) {
      out.replace(place, old.size(), next);
      place += next.size();
    }
    return out;
  }
  size_t blank = text.find("\r\n\r\n");
  size_t headerEnd = blank == std::string::npos ? text.size() : blank + 2;
  std::string body = blank == std::string::npos ? "" : text.substr(blank + 4);
  return text.substr(0, headerEnd) +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_fake_1\"\r\n\r\n"
         "--=_fake_1\r\nContent-Type: text/plain; charset=unknown-8bit\r\n\r\n" +
         body + "\r\n--=_fake_1--\r\n";
}
