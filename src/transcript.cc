#include "transcript.h"

#include <iostream>

#include "platform.h"
#include "unique_fd.h"

namespace transcript {

namespace {

// More than this gathered is written out at once: a transcript never holds much memory.
const size_t GATHER_LENGTH = 64 * 1024;

std::string& gathered() {
  static std::string text;
  return text;
}

// In a quiet run, the standard output that the kept transcript goes to when the run failed.
UniqueFd& realOutput() {
  static UniqueFd fd;
  return fd;
}

}  // namespace

void echo(const std::string& text) {
  gathered() += text;
  if (gathered().size() >= GATHER_LENGTH) flush();
}

void error(const Error& error) {
  if (error.failed()) echo(error.line());
}

void flush() {
  std::string& text = gathered();
  if (text.empty()) return;
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  text.clear();
}

Error beQuiet() { return platform::divertStandardOutput(&realOutput()); }

void finish(bool failed) {
  flush();
  if (!realOutput().valid()) return;
  if (failed) platform::copyFromStart(1, realOutput().get());
  realOutput().reset();
}

}  // namespace transcript
