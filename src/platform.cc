#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace platform {

std::vector<std::string> settingsFileCandidates() {
  std::vector<std::string> paths;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    paths.push_back(std::string(xdg) + "/mailtrawl.settings");
  } else if (home != nullptr && home[0] != '\0') {
    paths.push_back(std::string(home) + "/.config/mailtrawl.settings");
  }
  paths.push_back("/boot/home/config/settings/mailtrawl.settings");
  return paths;
}

std::string stateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/mailtrawl";
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/mailtrawl";
  return "";
}

bool makeFolders(const std::string& path, unsigned mode, int* err) {
  // Each prefix that ends before a "/", then the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (!prefix.empty() && mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      *err = errno;
      return false;
    }
    if (end == std::string::npos) break;
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *err = ENOTDIR;
    return false;
  }
  return true;
}

std::string errorText(int err) { return strerror(err); }

bool setAttribute(int fd, const std::string& name, const std::string& value, int* err) {
  std::string key = "user." + name;
  if (fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) == 0) return true;
  *err = errno;
  return false;
}

bool writeAll(int fd, const char* data, size_t length, bool isSocket) {
  while (length > 0) {
    ssize_t written = isSocket ? send(fd, data, length, MSG_NOSIGNAL) : write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

int createUnnamed(const std::string& folder, int* err) {
  // Naming the file later goes through its /proc link: linkat(AT_EMPTY_PATH) would need a
  // privilege a mail fetcher does not have. Without /proc the file could never be named.
  static const bool haveProc = access("/proc/self/fd", X_OK) == 0;
  if (!haveProc) {
    *err = ENOENT;
    return -1;
  }
  int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) *err = errno;
  return fd;
}

bool nameUnnamed(int fd, const std::string& to, int* err) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // Like link(), linkat never replaces a name that exists.
  if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  *err = errno;
  return false;
}

bool renameNoReplace(const std::string& from, const std::string& to, int* err) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    *err = errno;
    return false;
  }
  // File systems without RENAME_NOREPLACE: a hard link fails with EEXIST just the same.
  if (link(from.c_str(), to.c_str()) != 0) {
    *err = errno;
    return false;
  }
  if (unlink(from.c_str()) != 0) {
    *err = errno;
    // The new name was made a moment ago and is ours to take back.
    unlink(to.c_str());
    return false;
  }
  return true;
}

bool syncFile(int fd, int* err) {
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
  return true;
}

bool syncFileSystem(const std::string& path, int* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  bool synced = syncFileSystem(fd, err);
  close(fd);
  return synced;
}

bool syncFileSystem(int fd, int* err) {
  // syncfs reports write-back errors of the whole file system since Linux 5.8.
  if (syncfs(fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

long long unwrittenBytes() {
  FILE* file = fopen("/proc/meminfo", "re");
  if (file == nullptr) return -1;
  long long total = 0;
  int found = 0;
  char line[256];
  while (fgets(line, sizeof line, file) != nullptr) {
    long long kilobytes = 0;
    if (sscanf(line, "Dirty: %lld kB", &kilobytes) == 1 ||
        sscanf(line, "Writeback: %lld kB", &kilobytes) == 1) {
      total += kilobytes * 1024;
      ++found;
    }
  }
  fclose(file);
  return found == 2 ? total : -1;
}

void startWriteBack(int fd, long long offset, long long length) {
  sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                  SYNC_FILE_RANGE_WRITE);
}

std::string findOnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || tool.empty() || tool.find('/') != std::string::npos) return "";
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + tool;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

namespace {

long long monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the child `pid` has ended, at most until deadlineMs on the monotonic clock, and
// leaves it unreaped. True iff it ended.
bool waitForExit(pid_t pid, long long deadlineMs) {
  // A pidfd becomes readable when the process ends: no polling, no signal handler. The pid
  // cannot be reused before it is reaped, so opening it after the spawn is safe.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd entry = {pidfd, POLLIN, 0};
    int ready;
    for (;;) {
      long long left = deadlineMs - monotonicMs();
      ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
      if (ready >= 0 || errno != EINTR) break;
    }
    close(pidfd);
    if (ready != 0) return true;
    // Exactly at the deadline: whatever the process did last counts.
  }
  // Kernels without pidfds (before 5.3): look every few milliseconds.
  long long pauseMs = 1;
  for (;;) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    long long left = deadlineMs - monotonicMs();
    if (left <= 0) return false;
    timespec pause = {0, static_cast<long>(std::min(pauseMs, left)) * 1000000L};
    nanosleep(&pause, nullptr);
    pauseMs = std::min(pauseMs * 2, 50LL);
  }
}

}  // namespace

ToolResult runTool(const std::string& path, const std::vector<std::string>& args, int timeoutMs,
                   int* err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A group of its own, so that a tool that hangs goes together with whatever it started; a
  // child left behind would keep our standard output open.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // Whatever the tool prints belongs in the transcript in the right place.
  fflush(stdout);
  long long deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  pid_t pid;
  int result = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    *err = result;
    return ToolResult::kNotStarted;
  }
  bool ended = waitForExit(pid, deadline);
  if (!ended) {
    kill(-pid, SIGKILL);
    // In case it left its group.
    kill(pid, SIGKILL);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended ? ToolResult::kEnded : ToolResult::kTimedOut;
}

bool processAlive(long pid) {
  if (pid <= 0) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

namespace {

volatile sig_atomic_t stopSignalNumber = 0;
// A pipe whose read end turns readable with the first stop signal: a poll() that watches it
// cannot miss a signal that came just before it began to wait.
int stopPipe[2] = {-1, -1};

void noteStop(int signal) {
  int savedErrno = errno;
  if (stopSignalNumber == 0) stopSignalNumber = signal;
  if (stopPipe[1] >= 0) {
    char byte = 0;
    ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

}  // namespace

void installStopHandlers() {
  if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    stopPipe[0] = stopPipe[1] = -1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = noteStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call that the signal interrupts returns with EINTR.
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

int stopSignal() { return stopSignalNumber; }

int stopFd() { return stopPipe[0]; }

std::string signalName(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "signal " + std::to_string(signal);
}

}  // namespace platform
