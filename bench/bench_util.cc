/*
 * Runs and times external programs for the benchmarks and fetches a mailbox over one pipelined
 * connection. Programs are started by a launcher process: startLauncher() forks it and keeps two
 * pipe ends in launcherIn and launcherOut, launch() writes a request and blocks on the answer, and
 * runLauncher() forks, bounds and measures the program in between. pipelinedFetch() drives a Wire,
 * whose pump() moves bytes both ways whenever a reply is awaited. Deadlines share the monotonic
 * clock of nowSeconds(). The launcher must be forked before the first launch(), since until then
 * both descriptors are -1.
 */
#include "bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// The clock's starting point is arbitrary, so only differences between two readings mean anything;
// changes to the wall clock do not disturb them.
double nowSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int msUntil(double deadline) {
  double left = (deadline - nowSeconds()) * 1000;
  // The cast drops the fraction and the added 1 makes up for it: 0.4 ms left gives 1 and 2.5 ms
  // gives 3, so a caller does not spin on zero timeouts just before the deadline.
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Takes its argument by value because it sorts it, which leaves the caller's order alone. For {4,
// 1, 3, 2} index 4 / 2 = 2 of the sorted values gives 3.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string benchMessage(size_t size, int n, const std::string& lineEnd) {
  std::string number = std::to_string(n);
  std::string text = "From: Bench Sender <bench@example.org>" + lineEnd + "To: you@example.org" +
                     lineEnd + "Reply-To: replies@example.org" + lineEnd +
                     "Subject: benchmark message " + number + lineEnd + "Message-ID: <bench-" +
                     number + "@example.org>" + lineEnd + lineEnd;
  // The line ending counts towards the 76 bytes: with "\r\n" there are 74 characters before it,
  // with "\n" there are 75.
  std::string line(76 - lineEnd.size(), 'x');
  // A line is added only while a whole one still fits, so the text ends less than 76 bytes short
  // of `size` and does not pass it, unless the headers alone are longer.
  for (int i = 0; text.size() + 76 <= size; ++i) {
    line[0] = i % 16 == 0 ? '.' : static_cast<char>('a' + i % 26);
    text += line;
    text += lineEnd;
  }
  return text;
}

bool writePrivateFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A file that was there before keeps its mode through O_CREAT: set it either way.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  // Nothing is written unless the mode could be set first. A short write goes on from where it
  // stopped, and a write of zero bytes counts as a failure, which keeps the loop from running
  // forever.
  while (ok && done < content.size()) {
    ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ok = false;
    if (written > 0) done += static_cast<size_t>(written);
  }
  // close() stands first so that the descriptor is released even after a failure; its own error
  // makes the result false too.
  return close(fd) == 0 && ok;
}

namespace {

// The launcher reads a request (its length, then NUL-separated: uid, gid, the time limit in
// seconds, the folder to start in, the argv entries, an empty entry, the environment entries) and
// answers with five doubles: wall time, peak memory, exit status, whether it was killed, and the
// kilobytes it wrote to storage.
int launcherIn = -1;
int launcherOut = -1;

// Empty entries in the middle are kept, but a NUL at the very end starts no further entry, and
// empty input gives an empty list. That last case is what an empty environment relies on.
std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    parts.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Serves one request after another and never returns. The end of the request pipe, which comes
// when the benchmark exits, ends the launcher as well.
void runLauncher(int in, int out) {
  for (;;) {
    unsigned length = 0;
    if (read(in, &length, sizeof length) != sizeof length) _exit(0);
    std::string request(length, '\0');
    size_t got = 0;
    while (got < length) {
      ssize_t n = read(in, &request[got], length - got);
      if (n <= 0) _exit(0);
      got += static_cast<size_t>(n);
    }
    // An empty entry separates argv from the environment.
    std::string joined = request;
    // The length is given because a plain literal would end at its first NUL. The first double NUL
    // is the separator, so neither the folder nor an argv entry may be empty.
    size_t split = joined.find(std::string("\0\0", 2));
    std::vector<std::string> head = splitNul(joined.substr(0, split));
    std::vector<std::string> envParts = splitNul(joined.substr(split + 2));
    uid_t uid = static_cast<uid_t>(std::stoul(head[0]));
    gid_t gid = static_cast<gid_t>(std::stoul(head[1]));
    int timeoutSeconds = std::stoi(head[2]);
    std::string folder = head[3];
    // These pointers lead into the strings of head and envParts, which must not be changed or
    // resized before the execve below. Entries 0 to 3 of head are the fixed fields, so argv starts
    // at 4.
    std::vector<char*> argv, envp;
    for (size_t i = 4; i < head.size(); ++i) argv.push_back(&head[i][0]);
    argv.push_back(nullptr);
    for (std::string& entry : envParts) envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    // SIGCHLD stays blocked, so that sigtimedwait can wait for the child's end with a bound.
    sigset_t childEnded, before;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnded, &before);
    double start = nowSeconds();
    pid_t pid = fork();
    if (pid == 0) {
      sigprocmask(SIG_SETMASK, &before, nullptr);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // The order matters: once setuid has given up root, the groups could no longer be changed.
      // Without root the program simply keeps the launcher's own user.
      if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        _exit(126);
      }
      if (chdir(folder.c_str()) != 0) _exit(126);
      // execve does no PATH search, so argv[0] has to be a path. It returns only on failure; 127
      // then reaches the caller as an ordinary exit status, as 126 does for a failed set-up.
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    bool killed = false;
    double deadline = start + timeoutSeconds;
    while (pid > 0) {
      // Polls only while a time limit is running. Without a limit, or after the kill, it blocks
      // until the child is reaped, so usage is filled in for a killed program too.
      pid_t done = wait4(pid, &status, timeoutSeconds > 0 && !killed ? WNOHANG : 0, &usage);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (done != 0) continue;
      double left = deadline - nowSeconds();
      if (left <= 0) {
        kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      // Splits the seconds left: 2.75 becomes 2 s and 750000000 ns.
      timespec wait = {static_cast<time_t>(left),
                       static_cast<long>((left - static_cast<long>(left)) * 1e9)};
      // The result is not looked at, since the loop asks wait4 again either way. A SIGCHLD still
      // pending from an earlier program therefore costs one extra turn and nothing else.
      sigtimedwait(&childEnded, nullptr, &wait);
    }
    // ru_oublock counts blocks of 512 bytes.
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // launch() unpacks these by index, so both sides must change together. An end by signal gives
    // status -1, and halving the 512-byte blocks gives kilobytes: 8 blocks are 4 KB.
    double result[6] = {nowSeconds() - start, static_cast<double>(usage.ru_maxrss),
                        static_cast<double>(WIFEXITED(status) ? WEXITSTATUS(status) : -1),
                        killed ? 1.0 : 0.0, static_cast<double>(usage.ru_oublock) / 2, cpu};
    if (write(out, result, sizeof result) != sizeof result) _exit(1);
  }
}

}  // namespace

void startLauncher() {
  int toLauncher[2], fromLauncher[2];
  if (pipe(toLauncher) != 0 || pipe(fromLauncher) != 0) exit(2);
  if (fork() == 0) {
    // The launcher must not hold the writing end of its own request pipe, or its read would never
    // see the end when the benchmark exits.
    close(toLauncher[1]);
    close(fromLauncher[0]);
    runLauncher(toLauncher[0], fromLauncher[1]);
  }
  close(toLauncher[0]);
  close(fromLauncher[1]);
  launcherIn = toLauncher[1];
  launcherOut = fromLauncher[0];
}

Launched launch(uid_t uid, gid_t gid, const std::string& folder,
                const std::vector<std::string>& argv, const std::vector<std::string>& env,
                int timeoutSeconds) {
  // With | for NUL, uid and gid 1000, a limit of 5, folder /tmp, argv {"/bin/ls"} and env {"A=1",
  // "B=2"} become 1000|1000|5|/tmp|/bin/ls||A=1|B=2.
  std::string request = std::to_string(uid) + '\0' + std::to_string(gid) + '\0' +
                        std::to_string(timeoutSeconds) + '\0' + folder;
  for (const std::string& arg : argv) request += '\0' + arg;
  request += std::string("\0\0", 2);
  for (size_t i = 0; i < env.size(); ++i) request += (i ? std::string(1, '\0') : "") + env[i];
  unsigned length = static_cast<unsigned>(request.size());
  Launched launched;
  double result[6];
  // The read blocks until the program has ended and been measured, so launches run one at a time.
  // When a pipe step fails, the caller gets the defaults, with seconds at -1.
  if (write(launcherIn, &length, sizeof length) != sizeof length ||
      write(launcherIn, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
      read(launcherOut, result, sizeof result) != sizeof result) {
    return launched;
  }
  launched.seconds = result[0];
  launched.peakKb = static_cast<long>(result[1]);
  launched.status = static_cast<int>(result[2]);
  launched.timedOut = result[3] != 0;
  launched.writtenKb = static_cast<long>(result[4]);
  launched.cpuSeconds = result[5];
  return launched;
}

sockaddr_in loopbackPort(int port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UniqueFd connectLoopback(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackPort(port);
  if (!fd.valid() ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  // Made non-blocking only after connect, which can thus wait for its result instead of returning
  // with the connection still in progress.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

namespace {

bool writeAllTo(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t written = write(fd, data + done, length - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool leaveUnwritten(const std::string& path, size_t bytes) {
  // O_EXCL below refuses an existing file, so an earlier one has to go first.
  unlink(path.c_str());
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    std::string block(1024 * 1024, 'b');
    // Writes whole blocks of 1 MiB, so the size is rounded up: 1.5 MiB asked for leaves 2 MiB.
    // Nothing here flushes to disk, which is the point.
    for (size_t done = 0; fd.valid() && done < bytes; done += block.size()) {
      if (!writeAllTo(fd.get(), block.data(), block.size())) _exit(1);
    }
    // _exit skips the stdio buffers copied by fork; a normal exit could print the benchmark's
    // pending output a second time.
    _exit(fd.valid() ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string fileSystemName(const std::string& path) {
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char hex[32];
      snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

namespace {

// The pipelined client's connection: commands are queued and go out as the socket takes them,
// whenever the client waits for a reply.
class Wire {
 public:
  explicit Wire(double deadline) : deadline_(deadline), buffer_(256 * 1024) {}

  bool open(int port) {
    fd_ = connectLoopback(port);
    return fd_.valid();
  }
  // Only queues: nothing reaches the socket until line() or text() runs out of received data and
  // calls pump().
  void send(const std::string& commands) { out_ += commands; }
  // The next line, with its CRLF. False when none came by the deadline.
  bool line(std::string* line) {
    for (;;) {
      // Looked up anew on each turn, because pump() may move or reallocate in_.
      const char* start = in_.data() + at_;
      const void* lf = memchr(start, '\n', in_.size() - at_);
      if (lf != nullptr) {
        size_t length = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
        line->assign(start, length);
        at_ += length;
        return true;
      }
      if (!pump()) return false;
    }
  }
  // A multi-line text up to its terminating ".", into *body (when given) without the dots the
  // server stuffed in.
  bool text(std::string* body) {
    if (body != nullptr) body->clear();
    for (;;) {
      const char* start = in_.data() + at_;
      const void* lf = memchr(start, '\n', in_.size() - at_);
      if (lf == nullptr) {
        if (!pump()) return false;
        continue;
      }
      size_t length = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
      at_ += length;
      if (start[0] == '.') {
        // The terminator is a dot alone on its line, ".\r\n" or ".\n". Any other leading dot was
        // stuffed in and is dropped, so "..x" is stored as ".x".
        if (length == 2 || (length == 3 && start[1] == '\r')) return true;
        if (body != nullptr) body->append(start + 1, length - 1);
      } else if (body != nullptr) {
        body->append(start, length);
      }
    }
  }

 private:
  // Writes what the socket takes and reads what came, waiting for either. False on an error,
  // the end of the connection or the deadline.
  bool pump() {
    // Drops the consumed part only once it is at least half of in_: with 600 of 1000 bytes read,
    // 400 are moved; with 100 read, nothing is. No erase moves more bytes than it frees, which
    // keeps the copying in proportion to the data.
    if (at_ > 0 && at_ * 2 >= in_.size()) {
      in_.erase(0, at_);
      at_ = 0;
    }
    for (;;) {
      bool pending = sent_ < out_.size();
      // POLLOUT is asked for only with commands pending; an idle socket is nearly always writable,
      // and poll would return at once over and over.
      pollfd entry = {fd_.get(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0};
      int ready = poll(&entry, 1, msUntil(deadline_));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (pending && (entry.revents & POLLOUT) != 0) {
        ssize_t n = ::send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) sent_ += static_cast<size_t>(n);
        if (sent_ == out_.size()) {
          out_.clear();
          sent_ = 0;
        }
      }
      // Errors and hang-ups go through recv as well, which hands out what is still buffered before
      // it reports the end. Sending alone does not finish pump(): true means that new bytes are in
      // in_, though perhaps not yet a full line.
      if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        ssize_t n = recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        in_.append(buffer_.data(), static_cast<size_t>(n));
        return true;
      }
    }
  }

  double deadline_;
  UniqueFd fd_;
  std::string in_;
  size_t at_ = 0;
  std::string out_;
  size_t sent_ = 0;
  std::vector<char> buffer_;
};

bool positive(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }

// Writes a message to its own new file `folder`/n (a plain write: no flush to disk).
bool writeMessage(const std::string& folder, long n, const std::string& text) {
  UniqueFd fd(open((folder + "/" + std::to_string(n)).c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return fd.valid() && writeAllTo(fd.get(), text.data(), text.size()) && fd.close();
}

}  // namespace

bool pipelinedFetch(int port, const std::string& user, const std::string& pass,
                    const std::string& folder, double deadline, std::string* why, long* fetched) {
  if (fetched != nullptr) *fetched = 0;
  Wire wire(deadline);
  std::string reply;
  // Sends one command and waits for its reply, which stays in `reply` for the caller. Only the
  // first four characters go into *why, so the password is not printed.
  auto step = [&](const std::string& command) {
    wire.send(command);
    if (wire.line(&reply) && positive(reply)) return true;
    *why = "no +OK to " + command.substr(0, 4) + ": " + reply;
    return false;
  };
  if (!wire.open(port) || !wire.line(&reply) || !positive(reply)) {
    *why = "no greeting";
    return false;
  }
  if (!step("USER " + user + "\r\n") || !step("PASS " + pass + "\r\n") || !step("STAT\r\n")) {
    return false;
  }
  // Skips "+OK ": from "+OK 3 1200" atol reads 3. With no number it gives 0, and then only the
  // second STAT and QUIT follow.
  long count = atol(reply.c_str() + 4);
  std::string batch;
  for (long n = 1; n <= count; ++n) {
    batch += "LIST " + std::to_string(n) + "\r\nRETR " + std::to_string(n) + "\r\n";
  }
  batch += "STAT\r\n";
  wire.send(batch);
  std::string text;
  std::string* body = folder.empty() ? nullptr : &text;
  for (long n = 1; n <= count; ++n) {
    // Replies come in the order of the batch: a line for LIST, a line for RETR, then the text. All
    // three must be consumed, or later replies would be matched to the wrong message.
    if (!wire.line(&reply) || !positive(reply) || !wire.line(&reply) || !positive(reply) ||
        !wire.text(body)) {
      *why = "message " + std::to_string(n) + " did not come whole: " + reply;
      return false;
    }
    if (body != nullptr && !writeMessage(folder, n, text)) {
      *why = "cannot write message " + std::to_string(n);
      return false;
    }
    // Set after the file is written, so a text that came whole but could not be stored is not
    // counted.
    if (fetched != nullptr) *fetched = n;
  }
  if (!wire.line(&reply) || !positive(reply)) {
    *why = "no +OK to the second STAT: " + reply;
    return false;
  }
  // Never deletes beyond what was fetched: a first count of 3 and a second of 5 give 3.
  long last = std::min(count, atol(reply.c_str() + 4));
  std::string cleanup;
  for (long n = 1; n <= last; ++n) cleanup += "DELE " + std::to_string(n) + "\r\n";
  cleanup += "QUIT\r\n";
  wire.send(cleanup);
  // One reply for each DELE and one more for QUIT, so 3 messages mean 4 replies.
  for (long n = 1; n <= last + 1; ++n) {
    if (!wire.line(&reply) || !positive(reply)) {
      *why = "no +OK to DELE or QUIT: " + reply;
      return false;
    }
  }
  return true;
}

bool readyForPeers(const std::string& bench, const std::string& rootNote, bool dovecotInstalled,
                   const std::vector<std::string>& programs, const std::string& packages,
                   passwd* nobody) {
  if (geteuid() != 0) {
    fprintf(stderr, "%s needs root (%s)\n", bench.c_str(), rootNote.c_str());
    return false;
  }
  if (!dovecotInstalled) {
    fprintf(stderr, "Dovecot is not installed: run scripts/setup.sh first\n");
    return false;
  }
  bool missing = false;
  for (const std::string& program : programs) missing = missing || access(program.c_str(), X_OK) != 0;
  if (missing) {
    fprintf(stderr, "Installing %s ...\n", packages.c_str());
    const std::string install =
        "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends " + packages +
        " >/dev/null";
    // Tries the install first and refreshes the package index only if that fails. The shell splits
    // `packages` at its spaces, so it must hold plain package names.
    if (system((install + " || (apt-get update >/dev/null && " + install + ")").c_str()) != 0) {
      fprintf(stderr, "cannot install %s\n", packages.c_str());
      return false;
    }
  }
  // getpwnam returns storage that a later lookup may overwrite. The copy made below takes the
  // numeric ids, but its string members still point into that storage.
  passwd* found = getpwnam("nobody");
  if (found == nullptr) {
    fprintf(stderr, "there is no user nobody for the tools to run as\n");
    return false;
  }
  *nobody = *found;
  return true;
}
