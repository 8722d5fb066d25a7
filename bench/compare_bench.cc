// Side-by-side benchmark on one real server: mailtrawl, mpop and getmail6 each fetch and delete a
// whole private Dovecot mailbox into a fresh local folder, with their durable delivery, taking
// turns in one run so the ratios hold on a noisy machine. Every tool runs as the unprivileged
// user "nobody" (getmail6 refuses to deliver as root).
//
//   build/compare_bench            500 x 10 KB and 20 x 2 MB, 5 rounds each
//   build/compare_bench ROUNDS     the same with another number of rounds
//   build/compare_bench ROUNDS getmail6   getmail6 too
//   build/compare_bench ROUNDS --binary PATH   another build of mailtrawl (side by side with
//                                              this one: run the two in turn)
//
// getmail6 is left out unless asked for: it installs its SIGCHLD handler only after it has
// forked a delivery, so a delivery that ends before that goes unseen, and getmail waits 60
// seconds for it and gives up; on a machine of many fast processors that is most runs.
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

#include "bench_util.h"
#include "dovecot.h"
#include "test_util.h"

namespace {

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
  std::vector<double> cpuSeconds;
  long peakKb = 0;
  // Why the tool stopped being run: it failed to fetch and delete the whole mailbox once.
  std::string failure;
};

// The mailtrawl program measured: the one built with the benchmark, or --binary's.
std::string binary = mailtrawlBinary();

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
    writePrivateFile(dir + "/config/mailtrawl.settings",
                     settingsText("127.0.0.1", dovecot->port(), dovecot->options().user,
                                  dovecot->options().password, dir + "/mail/", false));
    argv = {binary};
    env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
    delivered = dir + "/mail";
  } else if (which == 1) {
    mkdirs(dir + "/Maildir");
    writePrivateFile(dir + "/mpoprc", "account default\nhost 127.0.0.1\nport " + port +
                                          "\ntls off\nauth user\nuser " + dovecot->options().user +
                                          "\npassword " + dovecot->options().password +
                                          "\ndelivery maildir " + dir +
                                          "/Maildir\nkeep off\n"
                                          "uidls_file " +
                                          dir + "/uidls\n");
    argv = {"/usr/bin/mpop", "-q", "-C", dir + "/mpoprc"};
    delivered = dir + "/Maildir/new";
  } else {
    mkdirs(dir + "/Maildir");
    mkdir((dir + "/getmail").c_str(), 0700);
    writePrivateFile(dir + "/getmail/getmailrc",
                     "[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = " + port +
                         "\nusername = " + dovecot->options().user +
                         "\npassword = " + dovecot->options().password +
                         "\n\n[destination]\ntype = Maildir\npath = " + dir +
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
    char why[160];
    snprintf(why, sizeof why, "status %d, %zu of %zu messages delivered, %zu left on the server",
             run.status, files, messages.size(), left);
    tool->failure = why;
    fprintf(stderr, "%s: %s\n", tool->name.c_str(), why);
    // Empty the mailbox for the next tool.
    if (left != 0) {
      Launched clean = launch(user.pw_uid, user.pw_gid, dir, argv, env);
      (void)clean;
    }
    return false;
  }
  tool->seconds.push_back(run.seconds);
  tool->cpuSeconds.push_back(run.cpuSeconds);
  tool->peakKb = std::max(tool->peakKb, run.peakKb);
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void runCase(int count, size_t size, int rounds, bool withGetmail, const passwd& user) {
  Dovecot dovecot;
  std::string why;
  if (dovecot.start(&why) != Dovecot::Started::YES) {
    fprintf(stderr, "cannot start Dovecot: %s\n", why.c_str());
    exit(2);
  }
  std::vector<std::string> messages;
  for (int n = 1; n <= count; ++n) messages.push_back(benchMessage(size, n, "\n"));
  std::vector<Tool> tools(3);
  tools[0].name = "mailtrawl";
  tools[1].name = "mpop";
  tools[2].name = "getmail6";
  if (!withGetmail) tools[2].failure = "not asked for (see the top of bench/compare_bench.cc)";
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 3; ++which) {
      // A peer that failed once is left out of the rounds that follow (its figures would be of
      // another job); mailtrawl failing ends the benchmark.
      if (!tools[which].failure.empty()) continue;
      if (!runOnce(which, &tools[which], &dovecot, messages, user) && which == 0) exit(2);
    }
  }
  printf("\n%d messages of %zu KB, median of %d rounds:\n", count, size / 1024, rounds);
  printf("  %-10s %10s %12s %12s %16s %16s %16s\n", "tool", "wall s", "cpu ms/msg", "peak MB",
         "mailtrawl/x wall", "mailtrawl/x cpu", "mailtrawl/x peak");
  for (const Tool& tool : tools) {
    if (!tool.failure.empty()) {
      printf("  %-10s left out: %s\n", tool.name.c_str(), tool.failure.c_str());
      continue;
    }
    double cpuPerMessage = median(tool.cpuSeconds) * 1000 / count;
    printf("  %-10s %10.3f %12.3f %12.1f %16.2f %16.2f %16.2f\n", tool.name.c_str(),
           median(tool.seconds), cpuPerMessage, tool.peakKb / 1024.0,
           median(tools[0].seconds) / median(tool.seconds),
           median(tools[0].cpuSeconds) / median(tool.cpuSeconds),
           static_cast<double>(tools[0].peakKb) / static_cast<double>(tool.peakKb));
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  startLauncher();
  int rounds = 5;
  bool withGetmail = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "getmail6") {
      withGetmail = true;
    } else if (arg == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      rounds = atoi(argv[i]);
    }
  }
  passwd user{};
  if (!readyForPeers("compare_bench", "Dovecot's mail user, tools run as nobody",
                     !Dovecot::programPath().empty(), {"/usr/bin/mpop", "/usr/bin/getmail"},
                     "mpop getmail6", &user)) {
    return 2;
  }
  runCase(500, 10 * 1024, rounds, withGetmail, user);
  runCase(20, 2 * 1024 * 1024, rounds, withGetmail, user);
  printf(
      "\ntargets: 500 x 10 KB at most 0.5x mpop's wall time; 20 x 2 MB at or below mpop's "
      "wall time and peak memory\n");
  return 0;
}
