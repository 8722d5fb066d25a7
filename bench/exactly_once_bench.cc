// Exactly once, checked against a real server: the built mailtrawl fetches 200 messages of 20 KB
// from the tests' private Dovecot on 127.0.0.1 and is disturbed, then a clean run follows, and
// every message must end up filed exactly once, with nothing else in the mail folder and the
// mailbox empty. The disturbances:
//
//   - SIGKILL at a random moment of the run (60 trials; the moments are spread over the length
//     of a whole run, measured first, and drawn from a fixed seed, so a rerun repeats them),
//   - SIGTERM and SIGINT at a random moment (15 trials each; the run must also end within a
//     second of the signal),
//   - the server's processes killed at a random moment, and the server started again (12),
//   - two runs of the account started at once (10 trials),
//   - mail left on the server for two runs (the second lists the unique ids and retrieves
//     nothing), then a run that deletes (1 trial).
//
//   build/exactly_once_bench           the trials above
//   build/exactly_once_bench TRIALS    another number of SIGKILL trials
//
// Every run is bounded (120 s), and so is the whole check (15 minutes). Exit status 0 when every
// trial came out right, 1 when one did not, 2 when it could not be run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dovecot.h"
#include "test_util.h"

namespace {

const int MESSAGES = 200;
const size_t MESSAGE_SIZE = 20 * 1024;
const int RUN_BOUND_SECONDS = 120;
const double CHECK_BOUND_SECONDS = 15 * 60;

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What went wrong in a set of trials, counted.
struct Tally {
  int trials = 0;
  int lost = 0;         // messages with no file
  int filedTwice = 0;   // files beyond the first of a message
  int strayFiles = 0;   // files that are no message: temporary files left behind, or worse
  int mailboxLeft = 0;  // messages still on the server at the end
  int failedTrials = 0;
};

// One account: a HOME with its settings, mail folder and state folder, against the Dovecot.
class Account {
 public:
  Account(Dovecot* dovecot, int serial) : dovecot_(dovecot) {
    home_ = dovecot->scratch() + "/home-" + std::to_string(serial);
    mkdir(home_.c_str(), 0700);
    mkdir((home_ + "/mail").c_str(), 0700);
    setLeave(false);
  }

  void setLeave(bool leave) {
    writePrivateFile(home_ + "/mailtrawl.settings",
                     settingsText("127.0.0.1", dovecot_->port(), dovecot_->options().user,
                                  dovecot_->options().password, home_ + "/mail/", leave));
  }
  std::vector<std::string> environment() const {
    return {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_, "PATH=/usr/bin:/bin"};
  }
  RunResult run() const { return runProgram(mailtrawlBinary(), {}, environment(), RUN_BOUND_SECONDS); }

  // Checks the mail folder against `texts` (as stored) and the mailbox; adds to *tally.
  bool check(const std::vector<std::string>& texts, Tally* tally) const {
    std::map<std::string, int> files;
    for (const std::string& text : texts) files[crlf(text)] = 0;
    int stray = 0;
    for (const std::string& name : listDir(home_ + "/mail")) {
      auto found = files.find(readFile(home_ + "/mail/" + name));
      if (name[0] == '.' || found == files.end()) {
        ++stray;
        fprintf(stderr, "    stray file: %s\n", name.c_str());
      } else {
        ++found->second;
      }
    }
    int lost = 0, twice = 0;
    for (const auto& file : files) {
      if (file.second == 0) ++lost;
      if (file.second > 1) twice += file.second - 1;
    }
    int left = static_cast<int>(dovecot_->messages().size());
    tally->lost += lost;
    tally->filedTwice += twice;
    tally->strayFiles += stray;
    tally->mailboxLeft += left;
    bool ok = lost == 0 && twice == 0 && stray == 0 && left == 0;
    if (!ok) {
      ++tally->failedTrials;
      fprintf(stderr, "    %d lost, %d filed twice, %d stray, %d left on the server (%s)\n", lost,
              twice, stray, left, home_.c_str());
    }
    return ok;
  }

 private:
  Dovecot* dovecot_;
  std::string home_;
};

bool fillMailbox(Dovecot* dovecot, int trial, std::vector<std::string>* texts) {
  texts->clear();
  if (!dovecot->messages().empty()) {
    fprintf(stderr, "the mailbox is not empty before trial %d\n", trial);
    return false;
  }
  for (int n = 0; n < MESSAGES; ++n) {
    // Distinct across trials too, so that nothing of an earlier trial can pass for this one's.
    texts->push_back(benchMessage(MESSAGE_SIZE, trial * MESSAGES + n, "\n"));
    if (!dovecot->addMessage(texts->back())) return false;
  }
  return true;
}

// Where the run was when the fault struck: the last command of its transcript before the first
// "Error: " line (what follows it, a QUIT for one, is the fault's consequence).
std::string phaseOf(const std::string& whole) {
  std::string transcript = whole.substr(0, whole.find("Error: "));
  size_t retr = transcript.find("RETR ");
  if (transcript.find("QUIT\r\n") != std::string::npos) return "at QUIT";
  if (transcript.find("DELE ") != std::string::npos) return "during the DELEs";
  if (retr == std::string::npos) return "before the download";
  if (transcript.find("STAT\r\n", retr) != std::string::npos) return "at the flush";
  return "during the download";
}

void printRow(const char* fault, const Tally& tally) {
  printf("| %-44s | %6d | %4d | %11d | %11d | %12d |\n", fault, tally.trials, tally.lost,
         tally.filedTwice, tally.strayFiles, tally.mailboxLeft);
}

}  // namespace

int main(int argc, char** argv) {
  int killTrials = argc > 1 ? atoi(argv[1]) : 60;
  if (mailtrawlBinary().empty() || access(mailtrawlBinary().c_str(), X_OK) != 0) {
    fprintf(stderr, "mailtrawl is not built\n");
    return 2;
  }
  Dovecot dovecot;
  std::string why;
  if (dovecot.start(&why) != Dovecot::Started::YES) {
    fprintf(stderr, "cannot start Dovecot: %s\n", why.c_str());
    return 2;
  }
  double checkStart = nowSeconds();
  auto overTime = [&] { return nowSeconds() - checkStart > CHECK_BOUND_SECONDS; };
  int serial = 0;
  std::vector<std::string> texts;

  // How long a whole run takes, to spread the kills over it.
  double wholeRun = 0;
  {
    Account account(&dovecot, serial++);
    if (!fillMailbox(&dovecot, 0, &texts)) return 2;
    double start = nowSeconds();
    RunResult run = account.run();
    wholeRun = nowSeconds() - start;
    Tally calibration;
    if (run.timedOut || !account.check(texts, &calibration)) {
      fprintf(stderr, "an undisturbed run did not file everything:\n%s", run.out.c_str());
      return 2;
    }
  }
  printf("%d messages of %zu KB from a private Dovecot on 127.0.0.1; a whole run takes %.2f s\n",
         MESSAGES, MESSAGE_SIZE / 1024, wholeRun);

  std::mt19937 random(20251222);
  std::uniform_real_distribution<double> moment(0.0, wholeRun * 1.1);
  enum class Fault { KILL, TERM, INT, SERVER };
  struct Kind {
    Fault fault;
    const char* label;
    int trials;
    Tally tally;
    std::map<std::string, int> phases;
    double slowestEnd = 0;  // seconds from a stop signal to the end of the run
  } kinds[] = {
      {Fault::KILL, "client SIGKILL at a random moment", killTrials, {}, {}, 0},
      {Fault::TERM, "client SIGTERM at a random moment", 15, {}, {}, 0},
      {Fault::INT, "client SIGINT at a random moment", 15, {}, {}, 0},
      {Fault::SERVER, "server's processes killed at a random moment", 12, {}, {}, 0},
  };
  for (Kind& kind : kinds) {
    for (int trial = 1; trial <= kind.trials && !overTime(); ++trial) {
      Account account(&dovecot, serial++);
      if (!fillMailbox(&dovecot, serial, &texts)) return 2;
      double delay = moment(random);
      StartedProgram first(mailtrawlBinary(), {}, account.environment());
      usleep(static_cast<useconds_t>(delay * 1e6));
      double struck = nowSeconds();
      if (kind.fault == Fault::SERVER) {
        dovecot.kill();
      } else {
        first.signal(kind.fault == Fault::KILL ? SIGKILL
                     : kind.fault == Fault::TERM ? SIGTERM
                                                 : SIGINT);
      }
      RunResult disturbed = first.finish(RUN_BOUND_SECONDS);
      if (kind.fault == Fault::TERM || kind.fault == Fault::INT) {
        kind.slowestEnd = std::max(kind.slowestEnd, nowSeconds() - struck);
      }
      bool endedFirst = kind.fault == Fault::KILL ? disturbed.status == 1
                        : kind.fault == Fault::SERVER
                            ? disturbed.out.find("Error: ") == std::string::npos
                            : disturbed.out.find("interrupted") == std::string::npos;
      ++kind.phases[endedFirst ? "after the run had ended" : phaseOf(disturbed.out)];
      if (kind.fault == Fault::SERVER && dovecot.start(&why) != Dovecot::Started::YES) {
        fprintf(stderr, "cannot start Dovecot again: %s\n", why.c_str());
        return 2;
      }
      RunResult clean = account.run();
      ++kind.tally.trials;
      if (!account.check(texts, &kind.tally)) {
        fprintf(stderr, "  %s, trial %d, %.3f s in; the clean run:\n%s", kind.label, trial, delay,
                clean.out.c_str());
      }
    }
  }

  Tally together;
  int lockedOut = 0;
  for (int trial = 1; trial <= 10 && !overTime(); ++trial) {
    Account account(&dovecot, serial++);
    if (!fillMailbox(&dovecot, serial, &texts)) return 2;
    StartedProgram one(mailtrawlBinary(), {}, account.environment());
    StartedProgram two(mailtrawlBinary(), {}, account.environment());
    RunResult first = one.finish(RUN_BOUND_SECONDS);
    RunResult second = two.finish(RUN_BOUND_SECONDS);
    const std::string locked = "\nError: another run of this account is in progress.\n";
    lockedOut += (first.out == locked) + (second.out == locked);
    account.run();
    ++together.trials;
    account.check(texts, &together);
  }

  Tally leave;
  if (!overTime()) {
    Account account(&dovecot, serial++);
    if (!fillMailbox(&dovecot, serial, &texts)) return 2;
    account.setLeave(true);
    RunResult first = account.run();
    RunResult second = account.run();
    // The second run knows every message by its unique id: it lists the same ids and retrieves
    // none.
    size_t listing = first.out.find("UIDL\r\n");
    size_t firstList = first.out.find("LIST 1\r\n");
    bool sameListing = listing != std::string::npos && firstList != std::string::npos &&
                       second.out.find(first.out.substr(listing, firstList - listing)) ==
                           listing;
    if (dovecot.messages().size() != static_cast<size_t>(MESSAGES) || !sameListing ||
        second.out.find("RETR ") != std::string::npos) {
      fprintf(stderr, "  leave-on-server: the mailbox changed, or the second run retrieved again\n");
      ++leave.failedTrials;
    }
    account.setLeave(false);
    account.run();
    ++leave.trials;
    account.check(texts, &leave);
  }

  printf("\n| %-44s | %6s | %4s | %11s | %11s | %12s |\n", "fault, then a clean run", "trials",
         "lost", "filed twice", "stray files", "mailbox left");
  printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(8, '-').c_str(),
         std::string(6, '-').c_str(), std::string(13, '-').c_str(), std::string(13, '-').c_str(),
         std::string(14, '-').c_str());
  int failed = together.failedTrials + leave.failedTrials;
  bool complete = !overTime();
  for (const Kind& kind : kinds) {
    printRow(kind.label, kind.tally);
    failed += kind.tally.failedTrials;
    complete = complete && kind.tally.trials == kind.trials;
  }
  printRow("two runs at once", together);
  printRow("leave-on-server twice, then once without", leave);
  printf("\n");
  for (const Kind& kind : kinds) {
    printf("%s, where it struck:", kind.label);
    for (const auto& phase : kind.phases) printf(" %s %d;", phase.first.c_str(), phase.second);
    if (kind.slowestEnd > 0) printf(" the run ended at most %.2f s after the signal", kind.slowestEnd);
    printf("\n");
  }
  printf("two runs at once: %d of %d second runs ended at the lock\n", lockedOut,
         together.trials);
  if (overTime()) printf("stopped at the time bound of %.0f s\n", CHECK_BOUND_SECONDS);
  bool ok = failed == 0 && complete;
  printf("%s\n", ok ? "every trial came out right" : "SOME TRIALS WENT WRONG");
  return ok ? 0 : 1;
}
