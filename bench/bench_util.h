// What the benchmarks share: a clock, sample messages, private files, a launcher that measures
// a program's own wall time, peak memory and disk writes, the pipelined client that gives the
// bound a fetch is measured against, and small helpers for disks and loopback connections.
#ifndef MAILTRAWL_BENCH_UTIL_H_
#define MAILTRAWL_BENCH_UTIL_H_

#include <netinet/in.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "unique_fd.h"

// Seconds on the monotonic clock.
double nowSeconds();
// Milliseconds from now until deadline (seconds on the monotonic clock), at least 0: a poll()
// timeout that never ends a wait early.
int msUntil(double deadline);
// The middle of the values (the upper one of the two middle ones); -1 when there are none.
double median(std::vector<double> values);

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
  double cpuSeconds = 0;  // user and system time of the program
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

// The address 127.0.0.1:port.
sockaddr_in loopbackPort(int port);
// A non-blocking connection to 127.0.0.1:port, or an invalid one.
UniqueFd connectLoopback(int port);

// Another process leaves `bytes` of unwritten data in a new file `path` behind, as a busy
// machine has. (A new file, not one emptied and written again: ext4 starts writing such a file
// back when it is closed.)
bool leaveUnwritten(const std::string& path, size_t bytes);
// The type of the file system that holds `path` ("ext4", "xfs", "btrfs", "tmpfs", ...).
std::string fileSystemName(const std::string& path);

// The pipelined client, the least a client has to do to fetch and delete a mailbox: greeting,
// USER, PASS and STAT in lock-step; then every "LIST n" and "RETR n" and a second STAT in one
// batch, each text read to its terminating line; then, once that STAT answered, every DELE and
// QUIT at once, and every reply read. Commands go out as the socket takes them while replies
// are read, so a batch of any size never stalls against the replies. With a `folder`, each text
// (without the dots the server stuffed in) goes to a file of its own there, named by its number
// (a plain write, no flush to disk); with an empty one the texts are thrown away: the transfer
// alone. False, with *why, when anything failed or the deadline (seconds on the monotonic
// clock) passed; *fetched (when given) tells how many texts came whole.
bool pipelinedFetch(int port, const std::string& user, const std::string& pass,
                    const std::string& folder, double deadline, std::string* why,
                    long* fetched = nullptr);

// Whether a benchmark that measures the peers against the test Dovecot can run: as root
// (Dovecot's mail user, and the tools run as nobody), with Dovecot installed (`dovecotInstalled`)
// and every one of `programs` there, installing the Debian packages `packages` (separated by
// spaces) with apt-get when one is missing. Says why not on standard error, the missing root
// with `rootNote`; *nobody gets the user the tools run as.
bool readyForPeers(const std::string& bench, const std::string& rootNote, bool dovecotInstalled,
                   const std::vector<std::string>& programs, const std::string& packages,
                   passwd* nobody);

#endif  // MAILTRAWL_BENCH_UTIL_H_
