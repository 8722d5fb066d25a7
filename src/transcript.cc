#include "transcript.h"

#include <deque>
#include <iostream>
#include <mutex>

namespace transcript {

namespace {

// A held place, the text settled there, and the lines added after it up to the next place.
struct Held {
  bool settled = false;
  std::string text;
  std::string after;
};

// Everything the transcript holds, under one lock: the session adds lines on its thread while
// the filing settles places on its own.
struct State {
  std::mutex mutex;
  // The places not released yet, oldest first; held.front() is place `first`.
  std::deque<Held> held;
  Place first = 0;
};

State& state() {
  static State instance;
  return instance;
}

void write(const std::string& text) {
  if (text.empty()) return;
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

}  // namespace

void echo(const std::string& text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.held.empty()) {
    write(text);
  } else {
    s.held.back().after += text;
  }
}

void error(const Error& error) {
  if (error.failed()) echo(error.line());
}

Place hold() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.held.emplace_back();
  return s.first + s.held.size() - 1;
}

void settle(Place place, const std::string& text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (place < s.first || place - s.first >= s.held.size()) return;
  Held& held = s.held[place - s.first];
  held.settled = true;
  held.text = text;
  // Each released place goes out with the lines that followed it, in one write.
  while (!s.held.empty() && s.held.front().settled) {
    write(s.held.front().text + s.held.front().after);
    s.held.pop_front();
    ++s.first;
  }
}

}  // namespace transcript
