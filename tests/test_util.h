// Helpers shared by the tests: temporary folders, environment variables, captured standard
// output, byte-string literals, files and their extended attributes, fake server rules, a port
// nobody listens on, and running the built program end to end.
#ifndef MAILTRAWL_TEST_UTIL_H_
#define MAILTRAWL_TEST_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_pop3_server.h"
#include "error.h"
#include "record_format.h"
#include "transcript.h"
#include "transport.h"

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  // The folder's path, without a trailing "/".
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the life of the object, then puts
// back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadOld_ = false;
  std::string old_;
};

// A string literal with every byte it holds, zero bytes included.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Bytes outside printable ASCII as \xNN, for readable failure messages.
std::string printable(const std::string& text);

// A fake server rule that answers `command` with `text` (at most `times` times; 0: always).
FakePop3Server::Rule replyRule(const std::string& command, const std::string& text, int times = 0);
// A fake server rule that does `action` on `command` (see FakePop3Server::Action).
FakePop3Server::Rule faultRule(const std::string& command, FakePop3Server::Action action,
                               size_t bytes = 0, int delayMs = 0);

// Parts of the transcript of a run against the fake server with its default greeting and login
// (user alice): what the fake answers, after what the run sends.
std::string fakeLogin();
// STAT with the fake's answer for `mailbox`.
std::string fakeStat(const std::vector<std::string>& mailbox);
// UIDL with the fake's listing of `uids` (message n's at n - 1).
std::string fakeUidl(const std::vector<std::string>& uids);
// LIST n and RETR n with the fake's answers for message n of text `message`.
std::string fakeRetr(size_t n, const std::string& message);
// DELE n with the fake's answer.
std::string fakeDele(size_t n);
// QUIT with the fake's answer.
std::string fakeQuit();

// What a test allows beyond the bound a wait of the program guards: enough for a sanitizer
// build on a busy machine, far less than the bound a fault would make it wait instead.
const std::chrono::milliseconds kTimingSlack(2000);

// A port on 127.0.0.1 on which nothing listens.
int refusedPort();

// Collects everything written to std::cout while it lives, the transcript's gathered lines
// included (they are written out first, wherever the run stands).
class CaptureStdout {
 public:
  CaptureStdout() {
    transcript::flush();
    old_ = std::cout.rdbuf(stream_.rdbuf());
  }
  ~CaptureStdout() {
    transcript::flush();
    std::cout.rdbuf(old_);
  }
  std::string text() const {
    transcript::flush();
    return stream_.str();
  }

 private:
  std::ostringstream stream_;
  std::streambuf* old_ = nullptr;
};

bool writeFile(const std::string& path, const std::string& content);
// Writes a settings file as its owner must keep it: readable by no one else (mode 0600, or
// `mode`), whatever the umask and whatever the file's mode was.
bool writeSettingsFile(const std::string& path, const std::string& content, mode_t mode = 0600);
// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);
// Names in a folder (not "." and ".."), sorted, hidden ones included.
std::vector<std::string> listDir(const std::string& path);
// The extended attribute "user." + name; *found tells whether it exists.
std::string getAttribute(const std::string& path, const std::string& name, bool* found);
// Every "user." attribute of a file, without the prefix.
std::map<std::string, std::string> getAttributes(const std::string& path);

// The record entry of a message whose text is `text`, filed under `name`: known by its
// fingerprint, as a run of this version writes it.
RecordEntry recordEntryOf(const std::string& text, const std::string& uid, const std::string& name,
                          bool durable = true);

// The text of a record holding `entries` as ids 1, 2, ... in order, each in one entry line, as a
// run writes a record anew.
std::string formatRecord(const std::vector<RecordEntry>& entries);
// The text of a record of the first form, as older versions wrote it, holding `entries` (their
// uids are not written).
std::string formatFirstFormRecord(const std::vector<RecordEntry>& entries);
// Reads the record text `text` as a run reads its record (StateRecord::load, from a copy in a
// temporary folder) into *entries, in the order of their ids; the failure is the run's ("the
// record ... is damaged at line N; ...").
Error readRecordText(const std::string& text, std::vector<RecordEntry>* entries);

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or timed out
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs `program` with `args`, environment `env` (NAME=value entries, the whole environment),
// standard input from /dev/null, and kills it after timeoutSeconds.
// `started`, when given, is called with the child's process id as soon as it runs.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int timeoutSeconds,
                     const std::function<void(pid_t)>& started = nullptr);

// A program started as runProgram() starts it, which the test can signal while it runs. Its
// output is collected on a thread of its own, so it never waits for the test to read. Killed
// (SIGKILL) and waited for on destruction if it still runs.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int signalNumber);
  // Waits until it ends (killing it after timeoutSeconds) and returns what it did; status -1 when
  // it was ended by a signal.
  RunResult finish(int timeoutSeconds);

 private:
  pid_t pid_ = -1;
  RunResult result_;
  std::thread reader_;
};

// Polls `condition` every millisecond until it holds or timeoutMs passed; true iff it held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

// Writes all `length` bytes through the transport, waiting at most timeoutMs in all. False on
// failure, when the time ran out or when a stop was asked for.
bool sendAll(Transport* transport, const char* data, size_t length, int timeoutMs = 60000);
// Reads at most `length` (> 0) bytes, waiting at most timeoutMs for the first of them. Returns
// the count received, or Transport::CLOSED, FAILED, TIMED_OUT or INTERRUPTED.
long receive(Transport* transport, char* buffer, size_t length, int timeoutMs);

// The path of the built mailtrawl program.
std::string mailtrawlBinary();

// A settings file's text for the given values, in the five-line form.
std::string settingsText(const std::string& host, int port, const std::string& user,
                         const std::string& pass, const std::string& emailDir, bool leave);

#endif  // MAILTRAWL_TEST_UTIL_H_
