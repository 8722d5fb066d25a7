// The platform shims that a run cannot do without and a test can reach: running a tool.
#include "platform.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include <chrono>
#include <string>

#include "test_util.h"

namespace {

// A tool starts with every signal at its default and none blocked, whatever the run does with
// them: a tool that inherited an ignored SIGPIPE would write on into a closed pipe.
TEST(RunToolTest, ToolGetsDefaultSignals) {
  ScopedTempDir dir;
  const std::string out = dir.file("status");
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  Error error = platform::runTool(
      "/bin/sh", {"-c", "grep -E '^Sig(Ign|Blk):' /proc/self/status > \"$0\"", out}, 5000);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, oldPipe);
  ASSERT_FALSE(error.failed()) << error.line();
  // grep's own status: the shell ignores nothing for a command it runs in the foreground. The
  // two real-time signals that the C library keeps for itself (32 and 33) are not ours to set.
  std::string status = readFile(out);
  unsigned long long blockedMask = 0, ignoredMask = 0;
  ASSERT_EQ(2, sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedMask, &ignoredMask))
      << status;
  const unsigned long long standard = (1ULL << 31) - 1;
  EXPECT_EQ(0u, blockedMask & standard) << status;
  EXPECT_EQ(0u, ignoredMask & standard) << status;
}

TEST(RunToolTest, FailuresSayWhy) {
  ScopedTempDir dir;
  const std::string missing = dir.file("missing");
  EXPECT_EQ("Error: running " + missing + ": No such file or directory.\n",
            platform::runTool(missing, {}, 1000).line());

  // A tool past its bound is killed with its group, and the wait for it is bounded too.
  auto start = std::chrono::steady_clock::now();
  Error error = platform::runTool("/bin/sh", {"-c", "sleep 30 & sleep 30"}, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200) + kTimingSlack);
  EXPECT_EQ(ETIMEDOUT, error.errnoValue());
  EXPECT_EQ("Error: /bin/sh did not finish within 0.2 seconds.\n", error.line());
}

}  // namespace
