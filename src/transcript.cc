#include "transcript.h"

#include <deque>
#include <iostream>
#include <mutex>
#include <utility>

#include "platform.h"
#include "unique_fd.h"

namespace transcript {

namespace {

// More than this gathered is written out at once: a transcript never holds much memory.
const size_t GATHER_LENGTH = 64 * 1024;

// A held place, what was settled there, and what was added after it up to the next place, with
// the first failure of each (only the first of a run counts, so one of each is all it needs).
struct Held {
  bool settled = false;
  std::string text;
  ExitStatus failure;
  std::string after;
  ExitStatus failureAfter;
};

// Everything the transcript holds, under one lock: the session adds lines on its thread while
// the filing settles places on its own.
struct State {
  std::mutex mutex;
  std::string gathered;
  // The places not released yet, oldest first; held.front() is place `first`.
  std::deque<Held> held;
  Place first = 0;
  // A flush came while lines were held: what is released goes out at once.
  bool flushWanted = false;
  // In a quiet run, the standard output that the kept transcript goes to when the run failed.
  UniqueFd realOutput;
  // The run's first failure, as far as the transcript is released.
  ExitStatus status;
};

State& state() {
  static State instance;
  return instance;
}

void writeOut(State* s) {
  if (s->gathered.empty()) return;
  std::cout.write(s->gathered.data(), static_cast<std::streamsize>(s->gathered.size()));
  std::cout.flush();
  s->gathered.clear();
}

void add(State* s, const std::string& text) {
  if (!s->held.empty()) {
    s->held.back().after += text;
    return;
  }
  s->gathered += text;
  if (s->gathered.size() >= GATHER_LENGTH) writeOut(s);
}

void noteFailure(State* s, Error::Kind kind) {
  if (s->held.empty()) {
    s->status.fail(kind);
  } else {
    s->held.back().failureAfter.fail(kind);
  }
}

// Releases the settled places at the front, or every place with `all` (the end of the run).
void release(State* s, bool all) {
  bool released = false;
  while (!s->held.empty() && (all || s->held.front().settled)) {
    Held& front = s->held.front();
    s->gathered += front.text;
    s->gathered += front.after;
    s->status.fail(front.failure);
    s->status.fail(front.failureAfter);
    s->held.pop_front();
    ++s->first;
    released = true;
  }
  if (released && (s->flushWanted || s->gathered.size() >= GATHER_LENGTH)) writeOut(s);
  if (s->held.empty()) s->flushWanted = false;
}

}  // namespace

void echo(const std::string& text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  add(&s, text);
}

void error(const Error& error) {
  if (!error.failed()) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  add(&s, error.line());
  noteFailure(&s, error.kind());
}

void fail(Error::Kind kind) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  noteFailure(&s, kind);
}

void flush() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  writeOut(&s);
  // What is held would have gone out now: it goes out as soon as it is released.
  if (!s.held.empty()) s.flushWanted = true;
}

Place hold() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.held.emplace_back();
  return s.first + s.held.size() - 1;
}

void settle(Place place, const std::string& text, const ExitStatus& failure) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (place < s.first || place - s.first >= s.held.size()) return;
  Held& held = s.held[place - s.first];
  held.settled = true;
  held.text = text;
  held.failure = failure;
  release(&s, false);
}

Error beQuiet() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return platform::divertStandardOutput(&s.realOutput);
}

int finish() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Nothing should still be held at the end; whatever is goes out in its order, and the
  // failures noted after it count.
  release(&s, true);
  writeOut(&s);
  int status = s.status.value();
  s.status = ExitStatus();
  if (!s.realOutput.valid()) return status;
  if (status != STATUS_DONE) {
    Error error = platform::copyFromStart(1, s.realOutput.get());
    if (error.failed()) {
      // The run's own failure still decides its status; one line on what is left of standard
      // output says why its transcript is missing there, or cut short.
      std::string line = error.line();
      Error lineError = platform::writeAll(s.realOutput.get(), line.data(), line.size(),
                                           "writing standard output");
      // Where even that line cannot be written, there is nowhere left to tell.
      static_cast<void>(lineError);
    }
  }
  s.realOutput.reset();
  return status;
}

}  // namespace transcript
