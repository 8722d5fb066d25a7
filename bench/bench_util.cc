#include "bench_util.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

double nowSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string benchMessage(size_t size, int n, const std::string& lineEnd) {
  std::string number = std::to_string(n);
  std::string text = "From: Bench Sender <bench@example.org>" + lineEnd + "To: you@example.org" +
                     lineEnd + "Reply-To: replies@example.org" + lineEnd +
                     "Subject: benchmark message " + number + lineEnd + "Message-ID: <bench-" +
                     number + "@example.org>" + lineEnd + lineEnd;
  std::string line(76 - lineEnd.size(), 'x');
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
  while (ok && done < content.size()) {
    ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ok = false;
    if (written > 0) done += static_cast<size_t>(written);
  }
  return close(fd) == 0 && ok;
}

namespace {

// The launcher reads a request (its length, then NUL-separated: uid, gid, the time limit in
// seconds, the folder to start in, the argv entries, an empty entry, the environment entries) and
// answers with five doubles: wall time, peak memory, exit status, whether it was killed, and the
// kilobytes it wrote to storage.
int launcherIn = -1;
int launcherOut = -1;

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
    size_t split = joined.find(std::string("\0\0", 2));
    std::vector<std::string> head = splitNul(joined.substr(0, split));
    std::vector<std::string> envParts = splitNul(joined.substr(split + 2));
    uid_t uid = static_cast<uid_t>(std::stoul(head[0]));
    gid_t gid = static_cast<gid_t>(std::stoul(head[1]));
    int timeoutSeconds = std::stoi(head[2]);
    std::string folder = head[3];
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
      if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        _exit(126);
      }
      if (chdir(folder.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    bool killed = false;
    double deadline = start + timeoutSeconds;
    while (pid > 0) {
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
      timespec wait = {static_cast<time_t>(left),
                       static_cast<long>((left - static_cast<long>(left)) * 1e9)};
      sigtimedwait(&childEnded, nullptr, &wait);
    }
    // ru_oublock counts blocks of 512 bytes.
    double result[5] = {nowSeconds() - start, static_cast<double>(usage.ru_maxrss),
                        static_cast<double>(WIFEXITED(status) ? WEXITSTATUS(status) : -1),
                        killed ? 1.0 : 0.0, static_cast<double>(usage.ru_oublock) / 2};
    if (write(out, result, sizeof result) != sizeof result) _exit(1);
  }
}

}  // namespace

void startLauncher() {
  int toLauncher[2], fromLauncher[2];
  if (pipe(toLauncher) != 0 || pipe(fromLauncher) != 0) exit(2);
  if (fork() == 0) {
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
  std::string request = std::to_string(uid) + '\0' + std::to_string(gid) + '\0' +
                        std::to_string(timeoutSeconds) + '\0' + folder;
  for (const std::string& arg : argv) request += '\0' + arg;
  request += std::string("\0\0", 2);
  for (size_t i = 0; i < env.size(); ++i) request += (i ? std::string(1, '\0') : "") + env[i];
  unsigned length = static_cast<unsigned>(request.size());
  Launched launched;
  double result[5];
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
  return launched;
}
