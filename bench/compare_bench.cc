// Side-by-side benchmark on one real server: mailtrawl, mpop and getmail6 each fetch and delete a
// whole private Dovecot mailbox into a fresh local folder, with their durable delivery, taking
// turns in one run so the ratios hold on a noisy machine. Every tool runs as the unprivileged
// user "nobody" (getmail6 refuses to deliver as root).
//
//   build/compare_bench            500 x 10 KB and 20 x 2 MB, 5 rounds each
//   build/compare_bench ROUNDS     the same with another number of rounds
//
// Installs mpop and getmail6 with apt-get when they are missing; needs root (for Dovecot's
// mail user and for running the tools as nobody).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dovecot.h"
#include "test_util.h"

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A message of about `size` bytes with LF line ends, as a Maildir stores it.
std::string makeMessage(size_t size, int n) {
  std::string text =
      "From: Bench Sender <bench@example.org>\nTo: alice@example.org\n"
      "Subject: benchmark message " +
      std::to_string(n) + "\nMessage-ID: <compare-" + std::to_string(n) + "@example.org>\n\n";
  std::string line(72, 'x');
  for (int i = 0; text.size() + 73 <= size; ++i) {
    line[0] = (i % 20 == 0) ? '.' : static_cast<char>('a' + i % 26);
    text += line;
    text += '\n';
  }
  return text;
}

struct Launched {
  double seconds = -1;
  long peakKb = 0;
  int status = -1;
};

// wait4's peak memory carries over the high-water mark of what the child was before exec, so the
// tools are started by a launcher forked at start-up, while this process was still small. It
// reads a NUL-separated request: uid, the folder to start in, then argv entries, an empty entry,
// then environment entries.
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
    std::string folder = head[2];
    std::vector<char*> argv, envp;
    for (size_t i = 3; i < head.size(); ++i) argv.push_back(&head[i][0]);
    argv.push_back(nullptr);
    for (std::string& entry : envParts) envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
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
    while (pid > 0 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    double result[3] = {now() - start, static_cast<double>(usage.ru_maxrss),
                        static_cast<double>(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
    if (write(out, result, sizeof result) != sizeof result) _exit(1);
  }
}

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
                const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::string request = std::to_string(uid) + '\0' + std::to_string(gid) + '\0' + folder;
  for (const std::string& arg : argv) request += '\0' + arg;
  request += std::string("\0\0", 2);
  for (size_t i = 0; i < env.size(); ++i) request += (i ? std::string(1, '\0') : "") + env[i];
  unsigned length = static_cast<unsigned>(request.size());
  Launched launched;
  double result[3];
  if (write(launcherIn, &length, sizeof length) != sizeof length ||
      write(launcherIn, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
      read(launcherOut, result, sizeof result) != sizeof result) {
    return launched;
  }
  launched.seconds = result[0];
  launched.peakKb = static_cast<long>(result[1]);
  launched.status = static_cast<int>(result[2]);
  return launched;
}

bool ensurePeers() {
  if (access("/usr/bin/mpop", X_OK) == 0 && access("/usr/bin/getmail", X_OK) == 0) return true;
  fprintf(stderr, "Installing mpop and getmail6 ...\n");
  return system(
             "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
             "mpop getmail6 >/dev/null || (apt-get update >/dev/null && "
             "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
             "mpop getmail6 >/dev/null)") == 0;
}

size_t countFiles(const std::string& folder) {
  size_t count = 0;
  for (const std::string& name : listDir(folder)) {
    if (name[0] != '.') ++count;
  }
  return count;
}

struct Tool {
  std::string name;
  std::vector<double> seconds;
  long peakKb = 0;
};

// Runs tool `which` once over a fresh mailbox of `messages`; false when it did not fetch and
// delete everything.
bool runOnce(int which, Tool* tool, Dovecot* dovecot, const std::vector<std::string>& messages,
             const passwd& user) {
  for (const std::string& text : messages) {
    if (!dovecot->addMessage(text)) return false;
  }
  ScopedTempDir scratch;
  const std::string& dir = scratch.path();
  std::string port = std::to_string(dovecot->port());
  std::vector<std::string> argv;
  std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::string delivered;
  auto mkdirs = [&](const std::string& maildir) {
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) mkdir((maildir + sub).c_str(), 0700);
  };
  if (which == 0) {
    mkdir((dir + "/config").c_str(), 0700);
    mkdir((dir + "/mail").c_str(), 0700);
    writeFile(dir + "/config/mailtrawl.settings",
              settingsText("127.0.0.1", dovecot->port(), dovecot->options().user,
                           dovecot->options().password, dir + "/mail/", false));
    argv = {mailtrawlBinary()};
    env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
    delivered = dir + "/mail";
  } else if (which == 1) {
    mkdirs(dir + "/Maildir");
    writeFile(dir + "/mpoprc", "account default\nhost 127.0.0.1\nport " + port +
                                   "\ntls off\nauth user\nuser " + dovecot->options().user +
                                   "\npassword " + dovecot->options().password +
                                   "\ndelivery maildir " + dir +
                                   "/Maildir\nkeep off\n"
                                   "uidls_file " +
                                   dir + "/uidls\n");
    chmod((dir + "/mpoprc").c_str(), 0600);
    argv = {"/usr/bin/mpop", "-q", "-C", dir + "/mpoprc"};
    delivered = dir + "/Maildir/new";
  } else {
    mkdirs(dir + "/Maildir");
    mkdir((dir + "/getmail").c_str(), 0700);
    writeFile(dir + "/getmail/getmailrc",
              "[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = " + port +
                  "\nusername = " + dovecot->options().user + "\npassword = " +
                  dovecot->options().password + "\n\n[destination]\ntype = Maildir\npath = " + dir +
                  "/Maildir/\n\n[options]\ndelete = true\nread_all = true\nverbose = 0\n"
                  "message_log_syslog = false\n");
    argv = {"/usr/bin/getmail", "--getmaildir=" + dir + "/getmail", "--rcfile=getmailrc", "-q"};
    delivered = dir + "/Maildir/new";
  }
  // The tools run as `user` and must own what they write to.
  std::string own = "chown -R " + std::to_string(user.pw_uid) + ":" + std::to_string(user.pw_gid) +
                    " '" + dir + "' && chmod 0755 '" + dir + "'";
  if (system(own.c_str()) != 0) return false;

  Launched run = launch(user.pw_uid, user.pw_gid, dir, argv, env);
  size_t files = countFiles(delivered);
  size_t left = dovecot->messages().size();
  if (run.seconds < 0 || files != messages.size() || left != 0) {
    fprintf(stderr, "%s: status %d, %zu of %zu messages delivered, %zu left on the server\n",
            tool->name.c_str(), run.status, files, messages.size(), left);
    // Empty the mailbox for the next tool.
    if (left != 0) {
      Launched clean = launch(user.pw_uid, user.pw_gid, dir, argv, env);
      (void)clean;
    }
    return false;
  }
  tool->seconds.push_back(run.seconds);
  tool->peakKb = std::max(tool->peakKb, run.peakKb);
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void runCase(int count, size_t size, int rounds, const passwd& user) {
  Dovecot dovecot;
  std::string why;
  if (dovecot.start(&why) != Dovecot::Started::YES) {
    fprintf(stderr, "cannot start Dovecot: %s\n", why.c_str());
    exit(2);
  }
  std::vector<std::string> messages;
  for (int n = 1; n <= count; ++n) messages.push_back(makeMessage(size, n));
  std::vector<Tool> tools = {{"mailtrawl", {}, 0}, {"mpop", {}, 0}, {"getmail6", {}, 0}};
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 3; ++which) {
      if (!runOnce(which, &tools[which], &dovecot, messages, user)) exit(2);
    }
  }
  printf("\n%d messages of %zu KB, median of %d rounds:\n", count, size / 1024, rounds);
  printf("  %-10s %10s %12s %14s %14s\n", "tool", "wall s", "peak MB", "mailtrawl/x wall",
         "mailtrawl/x peak");
  for (const Tool& tool : tools) {
    printf("  %-10s %10.3f %12.1f %14.2f %14.2f\n", tool.name.c_str(), median(tool.seconds),
           tool.peakKb / 1024.0, median(tools[0].seconds) / median(tool.seconds),
           static_cast<double>(tools[0].peakKb) / static_cast<double>(tool.peakKb));
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  startLauncher();
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  if (geteuid() != 0) {
    fprintf(stderr, "compare_bench needs root (Dovecot's mail user, tools run as nobody)\n");
    return 2;
  }
  if (Dovecot::programPath().empty()) {
    fprintf(stderr, "Dovecot is not installed: run scripts/setup.sh first\n");
    return 2;
  }
  if (!ensurePeers()) {
    fprintf(stderr, "cannot install mpop and getmail6\n");
    return 2;
  }
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return 2;
  passwd user = *nobody;
  runCase(500, 10 * 1024, rounds, user);
  runCase(20, 2 * 1024 * 1024, rounds, user);
  printf(
      "\ntargets: 500 x 10 KB at most 0.5x mpop's wall time; 20 x 2 MB at or below mpop's "
      "wall time and peak memory\n");
  return 0;
}
