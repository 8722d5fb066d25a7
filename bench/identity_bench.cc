// What a run costs that finds little new mail, with mail left on the server, and what a large
// state record costs. Three cases, each measured side by side in one run, the runs taken in
// turns and reported as medians and ratios (the machine is shared and noisy):
//
//   second-run  a private Dovecot mailbox of 1,000 x 50 KB that each tool fetched once with mail
//               left on the server, then 10 new messages: the second run of mailtrawl and of mpop
//               (which keeps its own list of the unique ids it fetched). Messages retrieved and
//               bytes sent to the client (from Dovecot's log), wall time, peak memory.
//   large       the same over an account of 20,000 x 10 KB with 1 new message.
//   record      mailtrawl alone against the bundled fake server holding 1 message of 10 KB, with
//               mail left on the server: a run whose state record holds 100,000 entries (of
//               messages no longer on the server) beside the same run with no record. Extra wall
//               time, extra peak memory and extra bytes written to storage.
//   wrap-anew   mailtrawl alone against the bundled fake server holding 30 messages of 3 KB that
//               it wraps anew every session under stable unique ids (as Courier's pop3d does to
//               messages with raw 8-bit headers): a run with mail left on the server, then one
//               without, each from a fresh state folder. Per run: messages retrieved, bytes the
//               server sent, files filed; for the second run wall time, CPU time, peak memory.
//
//   build/identity_bench                          every case, 6 runs each
//   build/identity_bench --case record --runs 9   one case, another number of runs (second-run
//                                                 and large round it up to an even number)
//   build/identity_bench --binary PATH            another build of mailtrawl measured instead
//
// second-run and large need root (Dovecot's mail user; the tools run as the user nobody, as in
// compare_bench) and install mpop with apt-get when it is missing; record runs as any user.
// Every new message lives for one round: it is added before the tools take their turns and
// removed after, so that each round starts from the mailbox both tools already fetched.
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "test_util.h"

namespace {

// A run that takes longer is killed and the benchmark stops. The first run over 20,000
// messages is the longest.
const int RUN_LIMIT_SECONDS = 900;
const size_t KB = 1024;
const double MB = 1024.0 * 1024.0;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// The mailtrawl program measured: the one built with the benchmark, or --binary's.
std::string mailtrawlProgram = MAILTRAWL_BINARY_PATH;

// The ratio a / b, or -1 when b is 0.
double ratio(double a, double b) { return b == 0 ? -1 : a / b; }

size_t countFiles(const std::string& folder) {
  size_t count = 0;
  for (const std::string& name : listDir(folder)) {
    if (name[0] != '.') ++count;
  }
  return count;
}

bool shell(const std::string& command) { return system(command.c_str()) == 0; }

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// ---- second-run and large: mailtrawl and mpop against a private Dovecot ----------------------

// What Dovecot's log says about the POP3 sessions that ended since a point in it.
struct ServerSide {
  int sessions = 0;
  long retrieved = 0;      // RETR answered with a message
  long long bytesOut = 0;  // everything sent to the client
};

// Reads the sessions' logout lines ("retr=N/BYTES ... out=BYTES") after byte `from` of the log.
ServerSide sessionsSince(const Dovecot& dovecot, size_t from) {
  ServerSide side;
  std::string log = dovecot.logText();
  size_t at = from;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = log.substr(at, end - at);
    at = end + 1;
    size_t retr = line.find(" retr=");
    size_t out = line.find(" out=");
    if (retr == std::string::npos || out == std::string::npos) continue;
    ++side.sessions;
    side.retrieved += atol(line.c_str() + retr + 6);
    side.bytesOut += atoll(line.c_str() + out + 5);
  }
  return side;
}

enum Tool { MAILTRAWL, MPOP, TOOLS };
const char* const TOOL_NAMES[TOOLS] = {"mailtrawl", "mpop"};

// One tool's side of the account: its settings, its mail folder and what it keeps between runs
// (mailtrawl's state folder, mpop's list of unique ids), all in a folder of its own.
class Side {
 public:
  Side(Tool tool, const Dovecot& dovecot, const passwd& user) : tool_(tool), user_(user) {
    const std::string& dir = folder_.path();
    const std::string& name = dovecot.options().user;
    const std::string& password = dovecot.options().password;
    env_ = {"HOME=" + dir, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (tool == MAILTRAWL) {
      mkdir((dir + "/config").c_str(), 0700);
      mkdir((dir + "/mail").c_str(), 0700);
      ok_ = writePrivateFile(
          dir + "/config/mailtrawl.settings",
          settingsText("127.0.0.1", dovecot.port(), name, password, dir + "/mail/", true));
      argv_ = {mailtrawlProgram};
      env_.push_back("XDG_CONFIG_HOME=" + dir + "/config");
      env_.push_back("XDG_STATE_HOME=" + dir + "/state");
      delivered_ = dir + "/mail";
    } else {
      for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        mkdir((dir + "/Maildir" + sub).c_str(), 0700);
      }
      ok_ = writePrivateFile(dir + "/mpoprc",
                             "account default\nhost 127.0.0.1\nport " +
                                 std::to_string(dovecot.port()) + "\ntls off\nauth user\nuser " +
                                 name + "\npassword " + password + "\ndelivery maildir " + dir +
                                 "/Maildir\nkeep on\nonly_new on\nuidls_file " + dir + "/uidls\n");
      argv_ = {"/usr/bin/mpop", "-q", "-C", dir + "/mpoprc"};
      delivered_ = dir + "/Maildir/new";
    }
    // The tool runs as `user` and must own what it writes to.
    ok_ =
        ok_ && shell("chown -R " + std::to_string(user.pw_uid) + ":" + std::to_string(user.pw_gid) +
                     " " + quoted(dir) + " && chmod 0755 " + quoted(dir));
  }

  bool ok() const { return ok_; }
  Tool tool() const { return tool_; }

  // One run; *filed gets the number of files it added.
  Launched run(size_t* filed) const {
    size_t before = countFiles(delivered_);
    Launched launched =
        launch(user_.pw_uid, user_.pw_gid, folder_.path(), argv_, env_, RUN_LIMIT_SECONDS);
    *filed = countFiles(delivered_) - before;
    return launched;
  }

 private:
  Tool tool_;
  passwd user_;
  ScopedTempDir folder_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::string delivered_;
  bool ok_ = false;
};

struct Tally {
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;
  std::vector<double> peakKb;
  std::vector<double> retrieved;
  std::vector<double> bytesOut;
};

// Runs `side` once and checks that it filed `expected` new files in one session; the figures go
// to *tally when it is given.
bool runSide(const Side& side, Dovecot* dovecot, size_t expected, Tally* tally) {
  size_t logFrom = dovecot->logText().size();
  size_t filed = 0;
  Launched run = side.run(&filed);
  const char* name = TOOL_NAMES[side.tool()];
  // Dovecot's log process writes the session's line a moment after the client has gone.
  ServerSide server;
  for (int wait = 0; wait < 500 && server.sessions == 0; ++wait) {
    if (wait > 0) usleep(10000);
    server = sessionsSince(*dovecot, logFrom);
  }
  if (run.seconds < 0 || run.timedOut || filed != expected || server.sessions != 1) {
    fprintf(stderr, "%s: %s, exit status %d, %zu new files (expected %zu), %d sessions logged\n",
            name, run.timedOut ? "killed for taking too long" : "ran", run.status, filed, expected,
            server.sessions);
    return false;
  }
  if (tally != nullptr) {
    tally->seconds.push_back(run.seconds);
    tally->cpuSeconds.push_back(run.cpuSeconds);
    tally->peakKb.push_back(static_cast<double>(run.peakKb));
    tally->retrieved.push_back(static_cast<double>(server.retrieved));
    tally->bytesOut.push_back(static_cast<double>(server.bytesOut));
  }
  return true;
}

struct LeaveCase {
  const char* name;
  int count;    // messages each tool fetched once before the measured runs
  size_t size;  // bytes of each message
  int fresh;    // new messages before each measured run
  const char* target;
};

const LeaveCase SECOND_RUN = {"second-run", 1000, 50 * KB, 10,
                              "at most 10 RETR, wall at most 1.0x mpop's"};
const LeaveCase LARGE = {"large", 20000, 10 * KB, 1,
                         "wall at most 1.0x mpop's, peak memory at most mpop's"};

bool runLeaveCase(const LeaveCase& c, int runs, const passwd& user) {
  // The session that first sees a new message pays for the server taking it in (Dovecot moves
  // it from new/ to cur/ and indexes it; a QUIT of 20,000 messages then takes 10-20 ms instead of
  // 1). Each tool goes first in every other round, so an even number of rounds gives both the
  // same share of first turns, and neither median is a first turn's for want of one.
  runs += runs % 2;
  fprintf(stderr, "%s: %d x %zu KB, %d new per run ...\n", c.name, c.count, c.size / KB, c.fresh);
  Dovecot dovecot;
  std::string why;
  if (dovecot.start(&why) != Dovecot::Started::YES) {
    fprintf(stderr, "cannot start Dovecot: %s\n", why.c_str());
    return false;
  }
  for (int n = 1; n <= c.count; ++n) {
    if (!dovecot.addMessage(benchMessage(c.size, n, "\n"))) {
      fprintf(stderr, "cannot fill the mailbox\n");
      return false;
    }
  }
  Side mailtrawl(MAILTRAWL, dovecot, user);
  Side mpop(MPOP, dovecot, user);
  const Side* sides[TOOLS] = {&mailtrawl, &mpop};
  for (const Side* side : sides) {
    if (!side->ok()) {
      fprintf(stderr, "cannot set up %s's folder\n", TOOL_NAMES[side->tool()]);
      return false;
    }
    // The first run: every message is new to it.
    double start = nowSeconds();
    if (!runSide(*side, &dovecot, static_cast<size_t>(c.count), nullptr)) return false;
    fprintf(stderr, "  %s fetched the %d messages once (%.1f s)\n", TOOL_NAMES[side->tool()],
            c.count, nowSeconds() - start);
  }

  Tally tallies[TOOLS];
  int next = c.count;
  for (int round = 0; round < runs; ++round) {
    std::vector<std::string> keys(static_cast<size_t>(c.fresh));
    for (std::string& key : keys) {
      if (!dovecot.addMessage(benchMessage(c.size, ++next, "\n"), &key)) {
        fprintf(stderr, "cannot add a new message\n");
        return false;
      }
    }
    // Each tool goes first in every other round.
    for (int turn = 0; turn < TOOLS; ++turn) {
      int which = (turn + round) % TOOLS;
      if (!runSide(*sides[which], &dovecot, static_cast<size_t>(c.fresh), &tallies[which])) {
        return false;
      }
    }
    for (const std::string& key : keys) {
      if (!dovecot.removeMessage(key)) {
        fprintf(stderr, "cannot remove a new message again\n");
        return false;
      }
    }
  }

  printf(
      "\n%s: leave on server, a run over %d x %zu KB that the tool fetched before, with %d new;"
      "\nmedians of %d runs, taken in turns:\n",
      c.name, c.count, c.size / KB, c.fresh, runs);
  printf("  %-10s %9s %8s %8s %13s %9s\n", "tool", "wall s", "CPU s", "RETR", "MB received",
         "peak MB");
  double figures[TOOLS][4];
  for (int tool = 0; tool < TOOLS; ++tool) {
    figures[tool][0] = median(tallies[tool].seconds);
    figures[tool][1] = median(tallies[tool].retrieved);
    figures[tool][2] = median(tallies[tool].bytesOut) / MB;
    figures[tool][3] = median(tallies[tool].peakKb) / 1024;
    printf("  %-10s %9.3f %8.3f %8.0f %13.2f %9.1f\n", TOOL_NAMES[tool], figures[tool][0],
           median(tallies[tool].cpuSeconds), figures[tool][1], figures[tool][2], figures[tool][3]);
  }
  printf("  mailtrawl / mpop: wall %.2f, RETR %.2f, bytes received %.2f, peak memory %.2f\n",
         ratio(figures[MAILTRAWL][0], figures[MPOP][0]),
         ratio(figures[MAILTRAWL][1], figures[MPOP][1]),
         ratio(figures[MAILTRAWL][2], figures[MPOP][2]),
         ratio(figures[MAILTRAWL][3], figures[MPOP][3]));
  printf("  target: %s\n", c.target);
  fflush(stdout);
  return true;
}

// ---- record: a state record of 100,000 entries against none -----------------------------------

const int RECORD_ENTRIES = 100000;

// A record of `entries` entries in the record's text form (version 1, which every later version
// reads and carries over): each a durable message filed under a name in `mailFolder`, none of
// them on the server.
std::string bigRecord(int entries, const std::string& mailFolder) {
  std::mt19937_64 random(16);
  std::string text = "mailtrawl record 1\n";
  text.reserve(static_cast<size_t>(entries) * 180);
  static const char kDigits[] = "0123456789abcdef";
  for (int n = 0; n < entries; ++n) {
    for (int word = 0; word < 4; ++word) {
      uint64_t bits = random();
      for (int digit = 0; digit < 16; ++digit, bits >>= 4) text += kDigits[bits & 15];
    }
    text += " " + std::to_string(2000 + random() % 60000) + " durable " + mailFolder +
            "Bench%20Sender%20<bench@example.org>" + std::to_string(1700000000 + n / 50) + "_" +
            std::to_string(n % 50) + "\n";
  }
  return text;
}

struct RecordArm {
  const char* label;
  int entries;
  ScopedTempDir seed;  // the state folder every run of this arm starts from
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;
  std::vector<double> peakKb;
  std::vector<double> writtenKb;
};

bool runRecordCase(int runs) {
  fprintf(stderr, "record: %d entries against none ...\n", RECORD_ENTRIES);
  FakePop3Server::Options options;
  options.mailbox = {benchMessage(10 * KB, 1, "\r\n")};
  // The first run of each arm is refused at STAT: it opens the account's state, so that a
  // record this version keeps in another form is made from the text before the measured runs.
  options.rules = {{"STAT", FakePop3Server::Action::REPLY, "-ERR not now\r\n", 0, 0, 2}};
  FakePop3Server server(options);
  if (!server.start()) {
    fprintf(stderr, "cannot start the fake server\n");
    return false;
  }
  uid_t uid = geteuid();
  gid_t gid = getegid();
  ScopedTempDir work;
  const std::string run = work.file("run");
  auto settings = [&](const std::string& dir) {
    return writePrivateFile(
        dir + "/mailtrawl.settings",
        settingsText("127.0.0.1", server.port(), "alice", "secret", dir + "/mail/", true));
  };
  auto environment = [](const std::string& dir) {
    return std::vector<std::string>{"HOME=" + dir, "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                    "XDG_CONFIG_HOME=" + dir, "XDG_STATE_HOME=" + dir + "/state"};
  };

  RecordArm arms[2] = {{"no record", 0, {}, {}, {}, {}, {}},
                       {"100,000 entries", RECORD_ENTRIES, {}, {}, {}, {}, {}}};
  for (RecordArm& arm : arms) {
    const std::string& dir = arm.seed.path();
    mkdir((dir + "/mail").c_str(), 0700);
    mkdir((dir + "/state").c_str(), 0700);
    mkdir((dir + "/state/mailtrawl").c_str(), 0700);
    bool ok = settings(dir);
    if (arm.entries > 0) {
      std::string name =
          dir + "/state/mailtrawl/127.0.0.1," + std::to_string(server.port()) + ",alice.record";
      ok = ok && writePrivateFile(name, bigRecord(arm.entries, dir + "/mail/"));
    }
    Launched first = launch(uid, gid, dir, {mailtrawlProgram}, environment(dir), 120);
    if (!ok || first.seconds < 0 || first.timedOut || countFiles(dir + "/mail") != 0) {
      fprintf(stderr, "cannot prepare the state folder of the run with %s\n", arm.label);
      return false;
    }
  }
  if (server.ruleUses(0) != 2) {
    fprintf(stderr, "the preparing runs did not reach STAT\n");
    return false;
  }

  for (int round = 0; round < runs; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      RecordArm& arm = arms[(turn + round) % 2];
      // Each run starts from the arm's state folder as prepared; the settings name the run's
      // own mail folder.
      if (!shell("rm -rf " + quoted(run) + " && cp -a " + quoted(arm.seed.path()) + " " +
                 quoted(run)) ||
          !settings(run)) {
        fprintf(stderr, "cannot copy the state folder\n");
        return false;
      }
      Launched launched = launch(uid, gid, run, {mailtrawlProgram}, environment(run), 120);
      size_t filed = countFiles(run + "/mail");
      if (launched.seconds < 0 || launched.timedOut || filed != 1) {
        fprintf(stderr, "the run with %s: exit status %d, %zu files filed (expected 1)\n",
                arm.label, launched.status, filed);
        return false;
      }
      arm.seconds.push_back(launched.seconds);
      arm.cpuSeconds.push_back(launched.cpuSeconds);
      arm.peakKb.push_back(static_cast<double>(launched.peakKb));
      arm.writtenKb.push_back(static_cast<double>(launched.writtenKb));
    }
  }

  printf(
      "\nrecord: leave on server, one new message of 10 KB filed, the state record holding %d"
      "\nentries of messages no longer on the server or none; medians of %d runs, taken in "
      "turns:\n",
      RECORD_ENTRIES, runs);
  printf("  %-16s %9s %8s %9s %12s\n", "state record", "wall s", "CPU s", "peak MB",
         "written MB");
  for (const RecordArm& arm : arms) {
    printf("  %-16s %9.3f %8.3f %9.1f %12.2f\n", arm.label, median(arm.seconds),
           median(arm.cpuSeconds), median(arm.peakKb) / 1024, median(arm.writtenKb) / 1024);
  }
  double extraMs = (median(arms[1].seconds) - median(arms[0].seconds)) * 1000;
  double extraKb = median(arms[1].peakKb) - median(arms[0].peakKb);
  printf(
      "  the record's cost: %+.0f ms (%.2fx the run without), %+.1f MB peak (%.0f bytes an "
      "entry), %+.1f MB written\n",
      extraMs, ratio(median(arms[1].seconds), median(arms[0].seconds)), extraKb / 1024,
      extraKb * 1024 / RECORD_ENTRIES,
      (median(arms[1].writtenKb) - median(arms[0].writtenKb)) / 1024);
  printf("  target: at most +20 ms and +4 MB, at most 100 bytes an entry\n");
  fflush(stdout);
  return true;
}

// ---- wrap-anew: a server that wraps every message anew each session -------------------------

const int WRAP_MESSAGES = 30;

bool runWrapCase(int runs) {
  fprintf(stderr, "wrap-anew: %d x 3 KB wrapped anew every session ...\n", WRAP_MESSAGES);
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // Per run of a round (leave on server, then not): RETR, KB sent by the server, files filed;
  // and the second run's wall, CPU and peak memory.
  std::vector<double> retrieved[2], sentKb[2], filed[2], seconds, cpuSeconds, peakKb;
  for (int round = 0; round < runs; ++round) {
    FakePop3Server::Options options;
    for (int n = 1; n <= WRAP_MESSAGES; ++n) options.mailbox.push_back(benchMessage(3 * KB, n, "\r\n"));
    options.afterSession = FakePop3Server::wrapAnew;
    FakePop3Server server(options);
    if (!server.start()) {
      fprintf(stderr, "cannot start the fake server\n");
      return false;
    }
    ScopedTempDir dir;
    mkdir(dir.file("mail").c_str(), 0700);
    std::vector<std::string> env = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                    "XDG_CONFIG_HOME=" + dir.path(),
                                    "XDG_STATE_HOME=" + dir.file("state")};
    for (int leave = 1; leave >= 0; --leave) {
      int turn = 1 - leave;
      if (!writePrivateFile(dir.file("mailtrawl.settings"),
                            settingsText("127.0.0.1", server.port(), "alice", "secret",
                                         dir.file("mail") + "/", leave == 1))) {
        fprintf(stderr, "cannot write the settings\n");
        return false;
      }
      size_t commandsBefore = server.commands().size();
      uint64_t sentBefore = server.bytesSent();
      size_t filesBefore = countFiles(dir.file("mail"));
      Launched launched = launch(uid, gid, dir.path(), {mailtrawlProgram}, env, 120);
      if (launched.seconds < 0 || launched.timedOut || launched.status != 1) {
        fprintf(stderr, "the run with leave-on-server %d: exit status %d\n", leave,
                launched.status);
        return false;
      }
      std::vector<std::string> commands = server.commands();
      retrieved[turn].push_back(static_cast<double>(
          std::count_if(commands.begin() + static_cast<long>(commandsBefore), commands.end(),
                        [](const std::string& c) { return c.compare(0, 5, "RETR ") == 0; })));
      sentKb[turn].push_back(static_cast<double>(server.bytesSent() - sentBefore) / KB);
      filed[turn].push_back(static_cast<double>(countFiles(dir.file("mail")) - filesBefore));
      if (leave == 0) {
        seconds.push_back(launched.seconds);
        cpuSeconds.push_back(launched.cpuSeconds);
        peakKb.push_back(static_cast<double>(launched.peakKb));
      }
    }
    if (!server.mailbox().empty()) {
      fprintf(stderr, "the run without mail left on the server left %zu messages\n",
              server.mailbox().size());
      return false;
    }
  }
  printf(
      "\nwrap-anew: %d x 3 KB that the server wraps anew every session under stable unique ids;"
      "\na run with mail left on the server, then one without; medians of %d rounds:\n",
      WRAP_MESSAGES, runs);
  printf("  %-22s %6s %10s %6s\n", "run", "RETR", "KB sent", "files");
  const char* const labels[2] = {"leave on server 1", "then leave on server 0"};
  for (int turn = 0; turn < 2; ++turn) {
    printf("  %-22s %6.0f %10.1f %6.0f\n", labels[turn], median(retrieved[turn]),
           median(sentKb[turn]), median(filed[turn]));
  }
  printf("  the second run: wall %.3f s, CPU %.3f s, peak %.1f MB\n", median(seconds),
         median(cpuSeconds), median(peakKb) / 1024);
  printf("  target: %d files in all, no RETR in the second run\n", WRAP_MESSAGES);
  fflush(stdout);
  return true;
}

int usage() {
  fprintf(stderr,
          "usage: identity_bench [--case second-run|large|record|wrap-anew] [--runs N] "
          "[--binary PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  startLauncher();
  int runs = 6;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--runs") {
      runs = atoi(value.c_str());
      if (runs < 1) return usage();
    } else if (arg == "--case" && (value == SECOND_RUN.name || value == LARGE.name ||
                                   value == "record" || value == "wrap-anew")) {
      only = value;
    } else if (arg == "--binary" && !value.empty() && value[0] == '/') {
      mailtrawlProgram = value;
    } else {
      return usage();
    }
  }
  bool dovecotCases = only != "record" && only != "wrap-anew";
  passwd user{};
  if (dovecotCases &&
      !readyForPeers("identity_bench",
                     "for second-run and large: Dovecot's mail user, tools run as nobody; "
                     "--case record and --case wrap-anew run as any user",
                     !Dovecot::programPath().empty(), {"/usr/bin/mpop"}, "mpop", &user)) {
    return 2;
  }
  for (const LeaveCase* c : {&SECOND_RUN, &LARGE}) {
    if ((only.empty() || only == c->name) && !runLeaveCase(*c, runs, user)) return 2;
  }
  if ((only.empty() || only == "record") && !runRecordCase(runs)) return 2;
  if ((only.empty() || only == "wrap-anew") && !runWrapCase(runs)) return 2;
  return 0;
}
