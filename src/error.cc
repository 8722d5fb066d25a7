/*
 * Turns a failure into the words a run prints. The text of a failure is its what, then a colon and
 * its reason if it has one; wrapping a failure makes that whole text the reason of the next, so
 * causes read from outermost to innermost.
 */
#include "error.h"

#include <string.h>

std::string errnoText(int err) {
  // strerror() may share one buffer among threads (for numbers it does not know): the filing's
  // threads build errors too.
  char buffer[128];
  // The GNU strerror_r() may return a string of its own and leave buffer untouched, so its result
  // is what gets copied.
  return strerror_r(err, buffer, sizeof buffer);
}

Error Error::fromErrno(Kind kind, std::string doing, int err) {
  return Error(kind, std::move(doing), errnoText(err), err);
}

Error Error::verbatim(Kind kind, std::string text) {
  Error error(kind, std::move(text));
  error.verbatim_ = true;
  return error;
}

Error Error::within(Kind kind, std::string what) const {
  return Error(kind, std::move(what), text(), errno_);
}

std::string durationText(int ms) {
  if (ms == 1000) return "1 second";
  std::string text = std::to_string(ms / 1000);
  int fraction = ms % 1000;
  if (fraction != 0) {
    // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", then "05", so "0.05
    // seconds".
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + " seconds";
}

std::string Error::text() const {
  if (!failed()) return "";
  if (what_.empty()) return reason_;
  return reason_.empty() ? what_ : what_ + ": " + reason_;
}

std::string Error::line() const {
  if (!failed()) return "";
  if (verbatim_) return "Error: " + what_ + "\n";
  return "Error: " + text() + ".\n";
}
