/*
 * Supports tests of a mail-fetching program: makes scratch directories and files, runs the program
 * as a child process, and builds the texts its results are compared with. A child starts in the
 * StartedProgram constructor, a reader thread gathers both of its output streams into the shared
 * result, and finish reaps the child and joins the thread before handing that result out. The
 * fake* functions return pieces of a POP3 dialogue, command and reply together, to be concatenated
 * in session order. The rest drives a Transport against a deadline and converts record entries to
 * and from text.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "fingerprint.h"
#include "platform.h"
#include "record_first_form.h"
#include "state_record.h"

// An empty TMPDIR counts as unset. If mkdtemp fails, path_ stays empty and the destructor removes
// nothing.
ScopedTempDir::ScopedTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/mailtrawl-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

namespace {

// Works depth first, because rmdir accepts only empty directories. A symbolic link is not reported
// as DT_DIR, so the link itself is unlinked and its target is left alone.
void removeTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      if (entry->d_type == DT_DIR) {
        // A test may have taken permissions away from a directory; without this its entries could
        // not be listed or deleted.
        chmod(child.c_str(), 0700);
        removeTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

}  // namespace

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) {
    chmod(path_.c_str(), 0700);
    removeTree(path_);
  }
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// Writes the file with exactly the given mode. The mode passed to open is cut by the umask and
// ignored for an existing file, hence the fchmod. The descriptor is already open by then, so even
// a mode without write permission lets the content through. A short write counts as failure.
bool writeSettingsFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = fchmod(fd, mode) == 0 &&
                 write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && written;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Asks for the size first, then fetches the value. An attribute that exists but is empty sets
// found to true and returns "", which tells it apart from a missing one.
std::string getAttribute(const std::string& path, const std::string& name, bool* found) {
  std::string key = "user." + name;
  ssize_t size = getxattr(path.c_str(), key.c_str(), nullptr, 0);
  *found = size >= 0;
  if (size <= 0) return "";
  std::string value(static_cast<size_t>(size), '\0');
  size = getxattr(path.c_str(), key.c_str(), &value[0], value.size());
  value.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return value;
}

std::map<std::string, std::string> getAttributes(const std::string& path) {
  std::map<std::string, std::string> attributes;
  ssize_t size = listxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return attributes;
  std::string names(static_cast<size_t>(size), '\0');
  size = listxattr(path.c_str(), &names[0], names.size());
  if (size <= 0) return attributes;
  names.resize(static_cast<size_t>(size));
  size_t start = 0;
  while (start < names.size()) {
    // The list is a run of null-terminated names. For "user.a" and "user.bc" it holds 15 bytes:
    // the first name has 6 characters, so the next starts at 7, and after its 7 characters start
    // reaches 15 and the loop ends.
    std::string name = names.c_str() + start;
    start += name.size() + 1;
    if (name.compare(0, 5, "user.") != 0) continue;
    bool found = false;
    attributes[name.substr(5)] = getAttribute(path, name.substr(5), &found);
  }
  return attributes;
}

namespace {

// The monotonic clock keeps deadlines right when the system time is changed during a test.
double nowSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// The callback runs only if the spawn succeeded, and before finish, so the pid it gets has not
// been reaped yet.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int timeoutSeconds,
                     const std::function<void(pid_t)>& started) {
  StartedProgram running(program, args, env);
  if (started && running.started()) started(running.pid());
  return running.finish(timeoutSeconds);
}

// On any failure pid_ keeps its initial value and no reader thread is started. The child gets only
// the entries of env, nothing from the test's own environment.
StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends out of other spawned programs. An inherited write end would
  // stop the reader from seeing end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 do not carry the close-on-exec flag, so they survive into the new
  // program while the originals close.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would stay open after the child ends and the
  // reader would never finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return;
  }
  pid_ = pid;
  int outFd = outPipe[0];
  int errFd = errPipe[0];
  // Until both pipes close, which they do when the program ends however it ends.
  reader_ = std::thread([this, outFd, errFd] {
    // Both pipes are polled together, because a child blocked on one full pipe would never end if
    // only the other were being read.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[65536];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(fds[i].fd);
          // poll skips entries with a negative descriptor, so the finished pipe no longer wakes
          // the loop.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (pollfd& fd : fds) {
      if (fd.fd >= 0) close(fd.fd);
    }
  });
}

StartedProgram::~StartedProgram() {
  // A program still running is killed here at once, and the thread is joined; destroying a
  // joinable std::thread would terminate the test process.
  if (pid_ > 0) finish(0);
}

void StartedProgram::signal(int signalNumber) {
  // The check matters after finish has set pid_ to -1: kill with -1 signals every process the
  // caller may signal.
  if (pid_ > 0) kill(pid_, signalNumber);
}

// Polls for the child's end until the deadline, then kills and reaps it. With a timeout of 0 a
// running child is killed on the first pass, but timedOut stays false. A second call returns the
// stored result.
RunResult StartedProgram::finish(int timeoutSeconds) {
  if (pid_ <= 0) return result_;
  double deadline = nowSeconds() + timeoutSeconds;
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 || (done < 0 && errno == EINTR)) {
    if (nowSeconds() >= deadline) {
      result_.timedOut = timeoutSeconds > 0;
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(1000);
  }
  pid_ = -1;
  // The reader thread writes into result_, so its output may be read only after this join.
  reader_.join();
  // A child ended by a signal has no exit code, so status then keeps its initial value.
  if (!result_.timedOut && WIFEXITED(status)) result_.status = WEXITSTATUS(status);
  return result_;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  double deadline = nowSeconds() + timeoutMs / 1000.0;
  while (!condition()) {
    if (nowSeconds() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

std::string mailtrawlBinary() { return MAILTRAWL_BINARY; }

// Values are placed between the quotes unescaped. Only the port and the final 1 or 0 stand without
// quotes.
std::string settingsText(const std::string& host, int port, const std::string& user,
                         const std::string& pass, const std::string& emailDir, bool leave) {
  return "\"" + host + "\" " + std::to_string(port) + "\n\"" + user + "\"\n\"" + pass + "\"\n\"" +
         emailDir + "\"\n" + (leave ? "1" : "0") + "\n";
}

// A null value unsets the variable for the lifetime of the object. The old value is copied, since
// setenv may invalidate the pointer from getenv, and hadOld_ separates a variable that was empty
// from one that was not set.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  hadOld_ = old != nullptr;
  if (hadOld_) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadOld_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string printable(const std::string& text) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive; a sign-extended 0xE9 would print as
  // ffffffe9 instead of e9.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

FakePop3Server::Rule replyRule(const std::string& command, const std::string& text, int times) {
  FakePop3Server::Rule rule;
  rule.command = command;
  rule.reply = text;
  rule.times = times;
  return rule;
}

FakePop3Server::Rule faultRule(const std::string& command, FakePop3Server::Action action,
                               size_t bytes, int delayMs) {
  FakePop3Server::Rule rule;
  rule.command = command;
  rule.action = action;
  rule.bytes = bytes;
  rule.delayMs = delayMs;
  return rule;
}

// Binding to port 0 lets the kernel choose a free port. The socket never listens and is closed, so
// connections to that number are refused as long as nobody else takes it.
int refusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string fakeLogin() {
  return "+OK fake POP3 server ready\r\nUSER alice\r\n+OK\r\nPASS ********\r\n+OK logged in\r\n";
}

// Messages of 3 and 2 bytes give "+OK 2 5": the count, then the sum of the sizes.
std::string fakeStat(const std::vector<std::string>& mailbox) {
  size_t octets = 0;
  for (const std::string& message : mailbox) octets += message.size();
  return "STAT\r\n+OK " + std::to_string(mailbox.size()) + " " + std::to_string(octets) + "\r\n";
}

// Messages are numbered from 1, and the lone dot ends the multi-line reply.
std::string fakeUidl(const std::vector<std::string>& uids) {
  std::string text = "UIDL\r\n+OK\r\n";
  for (size_t i = 0; i < uids.size(); ++i) text += std::to_string(i + 1) + " " + uids[i] + "\r\n";
  return text + ".\r\n";
}

// Covers a LIST and a RETR exchange up to the RETR status line; the message body is not included.
std::string fakeRetr(size_t n, const std::string& message) {
  std::string number = std::to_string(n);
  std::string size = std::to_string(message.size());
  return "LIST " + number + "\r\n+OK " + number + " " + size + "\r\nRETR " + number + "\r\n+OK " +
         size + " octets\r\n";
}

std::string fakeDele(size_t n) {
  std::string number = std::to_string(n);
  return "DELE " + number + "\r\n+OK message " + number + " deleted\r\n";
}

std::string fakeQuit() { return "QUIT\r\n+OK bye\r\n"; }

// One deadline covers the whole buffer, so partial writes do not extend the time allowed.
bool sendAll(Transport* transport, const char* data, size_t length, int timeoutMs) {
  long long deadline = platform::nowMs() + timeoutMs;
  while (length > 0) {
    long sent = transport->write(data, length);
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (sent != Transport::WOULD_BLOCK ||
        waitUntil(transport->fd(), transport->writeEvents(), deadline) != 1) {
      return false;
    }
  }
  return true;
}

// Returns the first read result other than WOULD_BLOCK, so it may deliver fewer bytes than length;
// callers needing more must call again.
long receive(Transport* transport, char* buffer, size_t length, int timeoutMs) {
  long long deadline = platform::nowMs() + timeoutMs;
  for (;;) {
    long got = transport->read(buffer, length);
    if (got != Transport::WOULD_BLOCK) return got;
    int ready = waitUntil(transport->fd(), transport->readEvents(), deadline);
    if (ready == WAIT_TIMED_OUT) return Transport::TIMED_OUT;
    if (ready == WAIT_INTERRUPTED) return Transport::INTERRUPTED;
    if (ready != 1) return Transport::FAILED;
  }
}

RecordEntry recordEntryOf(const std::string& text, const std::string& uid, const std::string& name,
                          bool durable) {
  Fingerprint fingerprint;
  fingerprint.update(text.data(), text.size());
  TextDigests digests;
  fingerprint.finish(&digests);
  RecordEntry entry;
  entry.digest = digests.fingerprint;
  // The size comes from the digest result, not from text.size(), so it belongs to the same data as
  // the digest.
  entry.size = digests.fingerprintSize;
  entry.durable = durable;
  entry.uid = uid;
  entry.name = name;
  return entry;
}

std::string formatRecord(const std::vector<RecordEntry>& entries) {
  std::string text = std::string(RECORD_HEADER) + "\n";
  for (size_t i = 0; i < entries.size(); ++i) text += formatEntryLine(i + 1, entries[i]);
  return text;
}

// Unlike formatRecord, writes no entry numbers and leaves the uid out.
std::string formatFirstFormRecord(const std::vector<RecordEntry>& entries) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = std::string(FIRST_FORM_HEADER) + "\n";
  for (const RecordEntry& entry : entries) {
    text += entry.digest.hex() + " " + std::to_string(entry.size) +
            (entry.durable ? " durable " : " pending ");
    // Printable ASCII but "%" and the blank as it is, every other byte as %XX.
    for (unsigned char c : entry.name) {
      // The name "a b%" becomes "a%20b%25": the blank is 0x20, whose halves 2 and 0 pick the two
      // digits. Escaping blanks keeps them free to separate the fields.
      if (c > 0x20 && c < 0x7F && c != '%') {
        text.push_back(static_cast<char>(c));
      } else {
        text.push_back('%');
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0x0F]);
      }
    }
    text.push_back('\n');
  }
  return text;
}

// StateRecord::load takes a path, so the text goes through a file in a temporary directory that is
// removed on return. The entries are copied out even when load reports an error.
Error readRecordText(const std::string& text, std::vector<RecordEntry>* entries) {
  ScopedTempDir copy;
  entries->clear();
  if (!writeFile(copy.file("copy.record"), text)) {
    return Error(Error::Kind::kSystem, "writing " + copy.file("copy.record"));
  }
  StateRecord record;
  Error error = StateRecord::load(copy.file("copy.record"), &record);
  *entries = record.entries();
  return error;
}
