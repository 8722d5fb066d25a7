#include "transcript.h"

#include <deque>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "platform.h"
#include "unique_fd.h"

namespace transcript {

namespace {

// More than this gathered is written out at once: a transcript never holds much memory.
const size_t GATHER_LENGTH = 64 * 1024;

// A failure noted for an exit status.
struct Note {
  ExitStatus* status;
  int code;
};

// A held place, what was settled there, and what was added after it up to the next place.
struct Held {
  bool settled = false;
  std::string text;
  Note note{nullptr, STATUS_DONE};
  std::string after;
  std::vector<Note> notesAfter;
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
};

State& state() {
  static State instance;
  return instance;
}

void apply(const Note& note) {
  if (note.status != nullptr) note.status->fail(note.code);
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

// Releases the settled places at the front, or every place with `all` (the end of the run).
void release(State* s, bool all) {
  bool released = false;
  while (!s->held.empty() && (all || s->held.front().settled)) {
    Held& front = s->held.front();
    s->gathered += front.text;
    s->gathered += front.after;
    apply(front.note);
    for (const Note& note : front.notesAfter) apply(note);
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
  if (error.failed()) echo(error.line());
}

void fail(ExitStatus* status, int code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.held.empty()) {
    apply(Note{status, code});
  } else {
    s.held.back().notesAfter.push_back(Note{status, code});
  }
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

void settle(Place place, const std::string& text, ExitStatus* status, int code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (place < s.first || place - s.first >= s.held.size()) return;
  Held& held = s.held[place - s.first];
  held.settled = true;
  held.text = text;
  held.note = Note{status, code};
  release(&s, false);
}

Error beQuiet() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return platform::divertStandardOutput(&s.realOutput);
}

void finish(bool failed) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Nothing should still be held at the end; whatever is goes out in its order.
  release(&s, true);
  writeOut(&s);
  if (!s.realOutput.valid()) return;
  if (failed) platform::copyFromStart(1, s.realOutput.get());
  s.realOutput.reset();
}

}  // namespace transcript
