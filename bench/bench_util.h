// What the benchmarks share: a clock, sample messages, private files and a launcher that
// measures a program's own wall time, peak memory and disk writes.
#ifndef MAILTRAWL_BENCH_UTIL_H_
#define MAILTRAWL_BENCH_UTIL_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Seconds on the monotonic clock.
double nowSeconds();

// A message of about `size` bytes: a few headers (From, To, Reply-To, Subject, Message-ID), then
// body lines of 76 bytes with `lineEnd` ("\r\n" as a POP3 server sends it, "\n" as a Maildir
// stores it), every 16th beginning with a dot so that the server has something to stuff.
std::string benchMessage(size_t size, int n, const std::string& lineEnd);

// Writes `content` to `path`, which is created (or made again) with mode 0600, readable by its
// owner only, as a settings file must be. False when it could not be written whole.
bool writePrivateFile(const std::string& path, const std::string& content);

struct Launched {
  double seconds = -1;    // wall time from start to end; -1 when it could not be run
  long peakKb = 0;        // peak resident memory
  long writtenKb = 0;     // written to storage by the program (file system outputs)
  int status = -1;        // exit status, -1 when it did not exit normally
  bool timedOut = false;  // killed for running longer than it was given
};

// wait4's peak memory carries over the high-water mark of whatever the child was before exec,
// and a benchmark holds whole mailboxes. So programs are started by a launcher process forked
// at start-up, while the benchmark was still small. Call startLauncher() first thing in main.
void startLauncher();
// Runs argv (argv[0] a full path) in `folder` with the environment `env`, standard streams on
// /dev/null; as uid/gid when the benchmark runs as root and they differ from its own. A program
// still running after timeoutSeconds (when > 0) is killed.
Launched launch(uid_t uid, gid_t gid, const std::string& folder,
                const std::vector<std::string>& argv, const std::vector<std::string>& env,
                int timeoutSeconds = 0);

#endif  // MAILTRAWL_BENCH_UTIL_H_
