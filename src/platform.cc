#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string stateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/mailtrawl";
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/mailtrawl";
  return "";
}

Error makeFolders(const std::string& path, unsigned mode) {
  // Each prefix that ends before a "/", then the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (!prefix.empty() && mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      return Error::fromErrno(Error::Kind::kSystem, "making " + prefix, errno);
    }
    if (end == std::string::npos) break;
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return Error::fromErrno(Error::Kind::kSystem, "looking at " + path, errno);
  }
  if (!S_ISDIR(info.st_mode)) return Error::fromErrno(Error::Kind::kSystem, path, ENOTDIR);
  return Error();
}

std::string errorText(int err) { return errnoText(err); }

Error setAttribute(int fd, const std::string& name, const std::string& value) {
  std::string key = "user." + name;
  if (fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) == 0) return Error();
  return Error::fromErrno(Error::Kind::kSystem, "setting " + key, errno);
}

Error writeAll(int fd, const char* data, size_t length, const std::string& doing, bool isSocket) {
  while (length > 0) {
    ssize_t written = isSocket ? send(fd, data, length, MSG_NOSIGNAL) : write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(Error::Kind::kSystem, doing, errno);
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return Error();
}

Error createUnnamed(const std::string& folder, UniqueFd* fd) {
  const std::string doing = "creating an unnamed file in " + (folder.empty() ? "." : folder);
  // Naming the file later goes through its /proc link: linkat(AT_EMPTY_PATH) would need a
  // privilege a mail fetcher does not have. Without /proc the file could never be named.
  static const bool haveProc = access("/proc/self/fd", X_OK) == 0;
  if (!haveProc) return Error::fromErrno(Error::Kind::kSystem, doing + " (no /proc)", ENOENT);
  fd->reset(open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd->valid()) return Error::fromErrno(Error::Kind::kSystem, doing, errno);
  return Error();
}

Error nameUnnamed(int fd, const std::string& to) {
  // Like link(), linkat never replaces a name that exists. Through the descriptor itself where
  // the kernel allows it (Linux 6.10 and later for the file's own opener, any kernel with
  // CAP_DAC_READ_SEARCH), which spares a walk through /proc for every mail file; else through
  // its /proc link.
  static std::atomic<bool> emptyPathRefused{false};
  if (!emptyPathRefused.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return Error();
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
      return Error::fromErrno(Error::Kind::kSystem, "naming the mail file " + to, errno);
    }
    emptyPathRefused.store(true, std::memory_order_relaxed);
  }
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return Error();
  return Error::fromErrno(Error::Kind::kSystem, "naming the mail file " + to, errno);
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  const std::string doing = "moving " + from + " to " + to;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  if (errno != EINVAL && errno != ENOSYS) return Error::fromErrno(Error::Kind::kSystem, doing, errno);
  // File systems without RENAME_NOREPLACE: a hard link fails with EEXIST just the same.
  if (link(from.c_str(), to.c_str()) != 0) return Error::fromErrno(Error::Kind::kSystem, doing, errno);
  if (unlink(from.c_str()) != 0) {
    Error error = Error::fromErrno(Error::Kind::kSystem, doing, errno);
    // The new name was made a moment ago and is ours to take back.
    unlink(to.c_str());
    return error;
  }
  return Error();
}

Error renameNoReplaceAt(int dirFd, const std::string& from, const std::string& to) {
  const std::string doing = "moving " + from + " to " + to;
  if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  if (errno != EINVAL && errno != ENOSYS) return Error::fromErrno(Error::Kind::kSystem, doing, errno);
  if (linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) {
    return Error::fromErrno(Error::Kind::kSystem, doing, errno);
  }
  if (unlinkat(dirFd, from.c_str(), 0) != 0) {
    Error error = Error::fromErrno(Error::Kind::kSystem, doing, errno);
    unlinkat(dirFd, to.c_str(), 0);
    return error;
  }
  return Error();
}

Error syncFile(int fd, const std::string& doing) {
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Error::fromErrno(Error::Kind::kSystem, doing, errno);
  }
  return Error();
}

Error syncFileSystem(int fd, const std::string& doing) {
  // syncfs reports write-back errors of the whole file system since Linux 5.8.
  if (syncfs(fd) != 0) return Error::fromErrno(Error::Kind::kSystem, doing, errno);
  return Error();
}

Error checkWritableFolder(const std::string& folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) {
    return Error::fromErrno(Error::Kind::kSystem, folder, errno);
  }
  if (!S_ISDIR(info.st_mode)) return Error::fromErrno(Error::Kind::kSystem, folder, ENOTDIR);
  // The effective ids (the file system's, on Linux) are the ones that create the mail files.
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Error::fromErrno(Error::Kind::kSystem, folder, errno);
  }
  return Error();
}

Error divertStandardOutput(UniqueFd* original) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string folder = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  UniqueFd file(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file.valid()) {
    int err = errno;
    // A file system without unnamed files, or a folder that is not there: memory stands in.
    file.reset(memfd_create("mailtrawl-transcript", MFD_CLOEXEC));
    if (!file.valid()) {
      return Error::fromErrno(Error::Kind::kSystem, "creating an unnamed file in " + folder, err);
    }
  }
  UniqueFd saved(fcntl(1, F_DUPFD_CLOEXEC, 3));
  if (!saved.valid()) {
    return Error::fromErrno(Error::Kind::kSystem, "keeping standard output", errno);
  }
  // dup2 leaves close-on-exec off: the tools write into the file too.
  if (dup2(file.get(), 1) < 0) {
    return Error::fromErrno(Error::Kind::kSystem, "replacing standard output", errno);
  }
  *original = std::move(saved);
  return Error();
}

Error copyFromStart(int fromFd, int toFd) {
  std::vector<char> buffer(64 * 1024);
  off_t offset = 0;
  for (;;) {
    ssize_t got = pread(fromFd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Error::fromErrno(Error::Kind::kSystem, "reading the kept transcript", errno);
    }
    if (got == 0) return Error();
    Error error =
        writeAll(toFd, buffer.data(), static_cast<size_t>(got), "writing the kept transcript");
    if (error.failed()) return error;
    offset += got;
  }
}

size_t raiseOpenFilesLimit(size_t wanted) {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, files.rlim_max);
    if (raised.rlim_cur > files.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? wanted : static_cast<size_t>(files.rlim_cur);
}

void reserveDescriptors(size_t count) {
  rlimit files;
  if (count < 2 || getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur != RLIM_INFINITY) count = std::min<size_t>(count, files.rlim_cur);
  // A descriptor at the table's far end makes the kernel grow it once, to its full size; the
  // table never shrinks, so closing it again keeps the room.
  UniqueFd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) return;
  UniqueFd far(fcntl(probe.get(), F_DUPFD_CLOEXEC, static_cast<int>(count - 1)));
}

bool flushesEachFileBetter(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return true;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x47504653UL:  // GPFS
    case 0x0BD00BD0UL:  // Lustre
      return true;
    default:
      return false;
  }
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

long long nowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

// How long a tool killed with SIGKILL may take to be reaped: the kernel ends it at once unless
// it waits in the kernel itself (a hung file system), and then the run must not wait with it.
const long long KILLED_TOOL_REAP_MS = 2000;

// Sleeps a little while, growing from 1 ms to 50 ms with each call, never past deadlineMs.
void pauseBefore(long long deadlineMs, long long* pauseMs) {
  long long left = deadlineMs - nowMs();
  if (left <= 0) return;
  timespec pause = {0, static_cast<long>(std::min(*pauseMs, left)) * 1000000L};
  nanosleep(&pause, nullptr);
  *pauseMs = std::min(*pauseMs * 2, 50LL);
}

// True iff the child `pid` has ended (it stays unreaped).
bool hasEnded(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until the child `pid` has ended, at most until deadlineMs, and leaves it unreaped. True
// iff it ended.
bool waitForExit(pid_t pid, long long deadlineMs) {
  // A pidfd becomes readable when the process ends: no polling, no signal handler. The pid
  // cannot be reused before it is reaped, so opening it after the spawn is safe.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) {
    pollfd entry = {pidfd.get(), POLLIN, 0};
    for (;;) {
      long long left = deadlineMs - nowMs();
      int ready = poll(&entry, 1, left > 0 ? static_cast<int>(std::min(left, 1000000LL)) : 0);
      if (ready > 0) return true;
      if (ready == 0 && left <= 0) return hasEnded(pid);
      // A failed poll (not EINTR) says nothing about the child: look at it directly below.
      if (ready < 0 && errno != EINTR) break;
    }
  }
  // Kernels without pidfds (before 5.3), or a poll that failed: look every few milliseconds.
  long long pauseMs = 1;
  for (;;) {
    if (hasEnded(pid)) return true;
    if (nowMs() >= deadlineMs) return false;
    pauseBefore(deadlineMs, &pauseMs);
  }
}

// Reaps the ended child `pid`, or waits for it to end at most until deadlineMs. True iff it was
// reaped.
bool reap(pid_t pid, long long deadlineMs) {
  long long pauseMs = 1;
  for (;;) {
    int status;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return got == pid;
    if (nowMs() >= deadlineMs) return false;
    if (got == 0) pauseBefore(deadlineMs, &pauseMs);
  }
}

// What posix_spawn needs set up for a tool, freed whatever happens.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsMade_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributesMade_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsMade_) posix_spawn_file_actions_destroy(&actions_);
    if (attributesMade_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The error number of the first step that failed; 0 when all are set.
  int prepare() {
    if (!actionsMade_ || !attributesMade_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Standard input from /dev/null: a tool never reads what belongs to the run. A group of its
    // own, so that a tool that hangs goes together with whatever it started (a child left
    // behind would keep our standard output open). Every signal back at its default and none
    // blocked: the run ignores SIGPIPE and catches SIGTERM and SIGINT, which a tool must not
    // inherit.
    int steps[] = {
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0),
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                   POSIX_SPAWN_SETSIGMASK),
        posix_spawnattr_setpgroup(&attributes_, 0),
        posix_spawnattr_setsigdefault(&attributes_, &all),
        posix_spawnattr_setsigmask(&attributes_, &none),
    };
    for (int step : steps) {
      if (step != 0) return step;
    }
    return 0;
  }

  // Standard output to `fd` and standard error to /dev/null, after prepare().
  int redirectOutput(int fd) {
    int steps[] = {
        posix_spawn_file_actions_adddup2(&actions_, fd, 1),
        posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0),
    };
    for (int step : steps) {
      if (step != 0) return step;
    }
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actionsMade_ = false;
  bool attributesMade_ = false;
};

}  // namespace

Error runTool(const std::string& path, const std::vector<std::string>& args, int timeoutMs) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int result = setup.prepare();
  if (result != 0) return Error::fromErrno(Error::Kind::kSystem, "running " + path, result);
  // Whatever the tool prints belongs in the transcript in the right place.
  fflush(stdout);
  long long deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  pid_t pid;
  result = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(),
                       environ);
  if (result != 0) return Error::fromErrno(Error::Kind::kSystem, "running " + path, result);
  if (waitForExit(pid, deadline)) {
    reap(pid, nowMs() + KILLED_TOOL_REAP_MS);
    return Error();
  }
  kill(-pid, SIGKILL);
  // In case it left its group.
  kill(pid, SIGKILL);
  reap(pid, nowMs() + KILLED_TOOL_REAP_MS);
  return Error(Error::Kind::kSystem, path + " did not finish within " + durationText(timeoutMs),
               "", ETIMEDOUT);
}

Error runCommandForOutput(const std::string& command, int timeoutMs, size_t maxOutput,
                          std::string* output, int* exitStatus) {
  output->clear();
  *exitStatus = 0;
  const std::string shell = "/bin/sh";
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return Error::fromErrno(Error::Kind::kSystem, "running " + shell, errno);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  SpawnSetup setup;
  int result = setup.prepare();
  // Its output comes through the pipe; what it says on standard error could hold a secret, and
  // nothing of a run goes to standard error.
  if (result == 0) result = setup.redirectOutput(writeEnd.get());
  if (result != 0) return Error::fromErrno(Error::Kind::kSystem, "running " + shell, result);
  std::vector<char*> argv = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), nullptr};
  long long deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  pid_t pid;
  result =
      posix_spawn(&pid, shell.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  writeEnd.reset();
  if (result != 0) return Error::fromErrno(Error::Kind::kSystem, "running " + shell, result);
  fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  char buffer[4096];
  bool ended = false;
  for (;;) {
    ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
    if (got > 0) {
      size_t keep =
          std::min(static_cast<size_t>(got), maxOutput - std::min(maxOutput, output->size()));
      output->append(buffer, keep);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    long long left = deadline - nowMs();
    if (left <= 0) break;
    pollfd entry = {readEnd.get(), POLLIN, 0};
    poll(&entry, 1, static_cast<int>(std::min(left, 1000000LL)));
  }
  std::fill(buffer, buffer + sizeof buffer, '\0');
  ended = waitForExit(pid, deadline);
  if (!ended) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    reap(pid, nowMs() + KILLED_TOOL_REAP_MS);
    std::fill(output->begin(), output->end(), '\0');
    output->clear();
    return Error(Error::Kind::kSystem,
                 "the command did not finish within " + durationText(timeoutMs), "", ETIMEDOUT);
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return Error();
}

void protectMemory() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

bool processAlive(long pid) {
  if (pid <= 0) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

namespace {

// Read by the filing's threads as well as the one the handler interrupts: an atomic, which is
// safe in a signal handler where it is lock-free.
std::atomic<int> stopSignalNumber{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only use lock-free atomics");
// A pipe whose read end turns readable with the first stop signal: a poll() that watches it
// cannot miss a signal that came just before it began to wait.
int stopPipe[2] = {-1, -1};

void noteStop(int signal) {
  int savedErrno = errno;
  int none = 0;
  stopSignalNumber.compare_exchange_strong(none, signal);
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

int stopSignal() { return stopSignalNumber.load(); }

int stopFd() { return stopPipe[0]; }

std::string signalName(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "signal " + std::to_string(signal);
}

}  // namespace platform
