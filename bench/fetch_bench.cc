// Fetch benchmark: mailtrawl fetching and deleting N messages of S bytes from the bundled POP3
// server (in this process, on 127.0.0.1) into a fresh mail folder, beside the network-only limit:
// the benchmarks' pipelined client (bench_util.h), which fetches and deletes the same mailbox
// from the same server and throws the texts away. The two take turns (limit, mailtrawl, limit,
// mailtrawl, ...), each against a server of its own with the whole mailbox, and each case gives
// the medians, so the ratios hold on a noisy machine. Before every run the file system of the
// folders is flushed, so that no run pays for the writes of the one before.
//
//   build/fetch_bench                     every case: 1,000, 10,000 and 100,000 x 2 KB,
//                                         500 x 10 KB, 1,000 and 10,000 x 10 KB, 1 x 50 MB
//   build/fetch_bench --case 100000x2KB   one case (repeat --case for more): COUNTxSIZE, the
//                                         size in B, KB or MB (1,024 and 1,048,576 bytes)
//   build/fetch_bench --runs N            runs of each of the two per case (default 5)
//   build/fetch_bench --dir DIR           mail folders and state records in a fresh folder
//                                         under DIR (default $TMPDIR, else /tmp): the disk that
//                                         is measured
//   build/fetch_bench --busy MB           before each run of mailtrawl another process leaves MB
//                                         megabytes of unwritten data on that disk, as on a busy
//                                         machine (default 0: a quiet disk)
//
// mailtrawl runs as its own process (standard output to /dev/null) with its mail folder and
// its XDG_STATE_HOME in that folder; its peak memory is the whole process's (wait4's
// ru_maxrss). Exit status 0 when every run fetched and deleted the whole mailbox, 2 otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "fake_pop3_server.h"
#include "unique_fd.h"

#ifndef MAILTRAWL_BINARY_PATH
#define MAILTRAWL_BINARY_PATH "build/mailtrawl"
#endif

namespace {

const size_t KB = 1024;
const size_t MB = 1024 * 1024;
// A run that takes longer is killed and the benchmark stops.
const int RUN_LIMIT_SECONDS = 600;
const char USER[] = "bench";
const char PASS[] = "bench-password";

struct Case {
  int count;
  size_t size;
};

const Case STANDARD_CASES[] = {{1000, 2 * KB},  {10000, 2 * KB},  {100000, 2 * KB}, {500, 10 * KB},
                               {1000, 10 * KB}, {10000, 10 * KB}, {1, 50 * MB}};

std::string sizeLabel(size_t size) {
  if (size >= MB && size % MB == 0) return std::to_string(size / MB) + " MB";
  if (size >= KB && size % KB == 0) return std::to_string(size / KB) + " KB";
  return std::to_string(size) + " B";
}

std::string caseLabel(const Case& c) { return std::to_string(c.count) + " x " + sizeLabel(c.size); }

// "100000x2KB" (also "100000x2kb", "1x50MB", "10x512B", "10x512").
bool parseCase(const std::string& text, Case* c) {
  size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0) return false;
  char* end = nullptr;
  long count = strtol(text.c_str(), &end, 10);
  if (end != text.c_str() + x || count < 1 || count > 10000000) return false;
  const char* sizeText = text.c_str() + x + 1;
  unsigned long size = strtoul(sizeText, &end, 10);
  if (end == sizeText || size == 0) return false;
  std::string unit = end;
  for (char& ch : unit) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  if (unit == "KB") {
    size *= KB;
  } else if (unit == "MB") {
    size *= MB;
  } else if (!unit.empty() && unit != "B") {
    return false;
  }
  if (size > 1024 * MB) return false;
  c->count = static_cast<int>(count);
  c->size = size;
  return true;
}

// Regular files in `folder` whose names do not begin with ".", and their bytes.
void countFiles(const std::string& folder, size_t* files, size_t* bytes) {
  *files = 0;
  *bytes = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info;
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    ++*files;
    *bytes += static_cast<size_t>(info.st_size);
  }
  closedir(dir);
}

bool removeTree(const std::string& path) {
  std::string command = "rm -rf '" + path + "'";
  return system(command.c_str()) == 0;
}

// Flushes the file system that holds `path`, so that the next run starts on a quiet disk.
void flushDisk(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) syncfs(fd.get());
}

std::unique_ptr<FakePop3Server> startServer(const std::vector<std::string>& mailbox) {
  FakePop3Server::Options options;
  options.user = USER;
  options.pass = PASS;
  options.mailbox = mailbox;
  auto server = std::make_unique<FakePop3Server>(std::move(options));
  if (!server->start()) {
    fprintf(stderr, "cannot start the POP3 server on 127.0.0.1\n");
    return nullptr;
  }
  return server;
}

struct Result {
  Case c;
  double mailtrawl = -1;  // median wall time of mailtrawl's runs
  double limit = -1;      // median wall time of the limit client's runs
  long peakKb = 0;        // the largest peak resident size of mailtrawl's runs
};

// Runs the limit client and mailtrawl in turns, `runs` times each, in folders under `work`.
// False (with a line on standard error) when a run did not fetch and delete the whole mailbox.
bool runCase(const Case& c, int runs, const std::string& work, size_t busyBytes, Result* result) {
  std::vector<std::string> mailbox;
  mailbox.reserve(static_cast<size_t>(c.count));
  size_t total = 0;
  for (int n = 1; n <= c.count; ++n) {
    mailbox.push_back(benchMessage(c.size, n, "\r\n"));
    total += mailbox.back().size();
  }
  result->c = c;
  std::vector<double> mailtrawlTimes, limitTimes;
  std::string label = caseLabel(c);
  for (int run = 1; run <= runs; ++run) {
    // A: the limit client.
    std::unique_ptr<FakePop3Server> server = startServer(mailbox);
    if (server == nullptr) return false;
    flushDisk(work);
    std::string why;
    long fetched = 0;
    double start = nowSeconds();
    bool ok =
        pipelinedFetch(server->port(), USER, PASS, "", start + RUN_LIMIT_SECONDS, &why, &fetched);
    double seconds = nowSeconds() - start;
    server->stop();
    if (!ok || fetched != c.count || !server->mailbox().empty()) {
      fprintf(stderr,
              "%s: the limit client fetched %ld of %d messages, %zu left on the server%s%s\n",
              label.c_str(), fetched, c.count, server->mailbox().size(), why.empty() ? "" : ": ",
              why.c_str());
      return false;
    }
    limitTimes.push_back(seconds);

    // B: mailtrawl.
    server = startServer(mailbox);
    if (server == nullptr) return false;
    std::string home = work + "/home";
    std::string folder = work + "/mail";
    if (mkdir(home.c_str(), 0700) != 0 || mkdir((home + "/config").c_str(), 0700) != 0 ||
        mkdir(folder.c_str(), 0700) != 0 ||
        !writePrivateFile(home + "/config/mailtrawl.settings",
                          "\"127.0.0.1\" " + std::to_string(server->port()) + "\n\"" + USER +
                              "\"\n\"" + PASS + "\"\n\"" + folder + "/\"\n0\n")) {
      fprintf(stderr, "cannot set up the run in %s\n", work.c_str());
      return false;
    }
    flushDisk(work);
    std::string ballast = work + "/busy.ballast";
    if (busyBytes > 0 && !leaveUnwritten(ballast, busyBytes)) {
      fprintf(stderr, "cannot leave unwritten data in %s\n", ballast.c_str());
      return false;
    }
    Launched launched = launch(getuid(), getgid(), home, {MAILTRAWL_BINARY_PATH},
                               {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                "XDG_STATE_HOME=" + home + "/state", "PATH=/usr/bin:/bin"},
                               RUN_LIMIT_SECONDS);
    server->stop();
    unlink(ballast.c_str());
    size_t files = 0, bytes = 0;
    countFiles(folder, &files, &bytes);
    size_t left = server->mailbox().size();
    if (launched.seconds < 0 || launched.timedOut || files != static_cast<size_t>(c.count) ||
        bytes != total || left != 0) {
      fprintf(stderr,
              "%s: mailtrawl %s; %zu files of %zu bytes filed (expected %d of %zu), %zu "
              "messages left on the server\n",
              label.c_str(),
              launched.timedOut      ? "was killed after its time limit"
              : launched.seconds < 0 ? "could not be run"
                                     : "ended",
              files, bytes, c.count, total, left);
      return false;
    }
    mailtrawlTimes.push_back(launched.seconds);
    fprintf(stderr, "%s: run %d of %d: limit %.3f s, mailtrawl %.3f s\n", label.c_str(), run, runs,
            seconds, launched.seconds);
    result->peakKb = std::max(result->peakKb, launched.peakKb);
    if (!removeTree(home) || !removeTree(folder)) return false;
  }
  result->mailtrawl = median(mailtrawlTimes);
  result->limit = median(limitTimes);
  return true;
}

void printHeader() {
  printf("%-16s %10s %10s %7s %14s %12s %12s\n", "case", "mailtrawl", "limit", "ratio",
         "ms/msg mailtr.", "ms/msg limit", "peak memory");
}

void printRow(const Result& r) {
  printf("%-16s %9.3fs %9.3fs %7.2f %14.4f %12.4f %9.1f MB\n", caseLabel(r.c).c_str(), r.mailtrawl,
         r.limit, r.mailtrawl / r.limit, r.mailtrawl * 1000 / r.c.count, r.limit * 1000 / r.c.count,
         r.peakKb / 1024.0);
  fflush(stdout);
}

const Result* find(const std::vector<Result>& results, int count, size_t size) {
  for (const Result& r : results) {
    if (r.c.count == count && r.c.size == size) return &r;
  }
  return nullptr;
}

double perMessage(const Result& r) { return r.mailtrawl / r.c.count; }

// The goals, for the cases that ran.
void printSummary(const std::vector<Result>& results) {
  printf("\n");
  const Result* k1 = find(results, 1000, 2 * KB);
  const Result* k10 = find(results, 10000, 2 * KB);
  const Result* k100 = find(results, 100000, 2 * KB);
  const Result* small = find(results, 500, 10 * KB);
  if (k1 != nullptr && k10 != nullptr) {
    printf("mailtrawl per message, 10,000 vs 1,000 x 2 KB: %.2fx\n",
           perMessage(*k10) / perMessage(*k1));
  }
  if (k10 != nullptr && k100 != nullptr) {
    printf("mailtrawl per message, 100,000 vs 10,000 x 2 KB: %.2fx (goal <= 1.15x)\n",
           perMessage(*k100) / perMessage(*k10));
  }
  if (k100 != nullptr) {
    printf("100,000 x 2 KB: %.2fx the limit (goal <= 2.0x), peak memory %.1f MB (goal <= 16 MB)\n",
           k100->mailtrawl / k100->limit, k100->peakKb / 1024.0);
  }
  if (small != nullptr) {
    printf("500 x 10 KB: %.2fx the limit (goal <= 2.0x)\n", small->mailtrawl / small->limit);
  }
  const Result* t1 = find(results, 1000, 10 * KB);
  const Result* t10 = find(results, 10000, 10 * KB);
  const Result* big = find(results, 1, 50 * MB);
  if (t1 != nullptr && t10 != nullptr) {
    printf("mailtrawl per message, 10,000 vs 1,000 x 10 KB: %.2fx (goal <= 1.2x)\n",
           perMessage(*t10) / perMessage(*t1));
  }
  if (big != nullptr) {
    printf("1 x 50 MB: %.2fx the limit (goal <= 2x), peak memory %.2fx the message (goal < 1.5x)\n",
           big->mailtrawl / big->limit, big->peakKb * 1024.0 / static_cast<double>(big->c.size));
  }
  printf(
      "\nlimit: the benchmarks' pipelined client against the same server: greeting, USER, PASS,\n"
      "STAT in lock-step, then every LIST n + RETR n and a second STAT in one batch, each text\n"
      "read to its end and thrown away, then every DELE and QUIT once that STAT's reply came.\n"
      "mailtrawl: the whole process (wall time and peak resident memory from wait4).\n");
  fflush(stdout);
}

int usage() {
  fprintf(stderr, "usage: fetch_bench [--case COUNTxSIZE]... [--runs N] [--dir DIR] [--busy MB]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  startLauncher();
  std::vector<Case> cases;
  int runs = 5;
  std::string base;
  size_t busyMb = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--case") {
      Case c;
      if (!parseCase(value, &c)) return usage();
      cases.push_back(c);
    } else if (arg == "--runs") {
      runs = atoi(value.c_str());
      if (runs < 1 || runs > 1000) return usage();
    } else if (arg == "--busy") {
      char* end = nullptr;
      unsigned long mb = strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || mb > 65536) return usage();
      busyMb = mb;
    } else if (arg == "--dir") {
      base = value;
    } else {
      return usage();
    }
  }
  if (cases.empty()) cases.assign(std::begin(STANDARD_CASES), std::end(STANDARD_CASES));
  if (base.empty()) {
    const char* tmp = getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/mailtrawl-fetch-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    fprintf(stderr, "cannot make a folder under %s\n", base.c_str());
    return 2;
  }
  std::string work = buffer.data();

  std::string busy = busyMb == 0 ? std::string()
                                 : ", then another process leaves " + std::to_string(busyMb) +
                                       " MB unwritten\non it (before each run of mailtrawl)";
  printf(
      "mail folders and state records in %s (%s)\n"
      "the disk flushed before each run%s\n"
      "medians of %d runs each, the limit and mailtrawl in turns\n\n",
      work.c_str(), fileSystemName(work).c_str(), busy.c_str(), runs);
  printHeader();
  fflush(stdout);
  std::vector<Result> results;
  bool ok = true;
  for (const Case& c : cases) {
    Result result;
    if (!runCase(c, runs, work, busyMb * MB, &result)) {
      ok = false;
      break;
    }
    results.push_back(result);
    printRow(result);
  }
  printSummary(results);
  removeTree(work);
  return ok ? 0 : 2;
}
