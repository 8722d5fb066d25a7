#include "error.h"

#include <cstring>

Error Error::fromErrno(std::string what, int err, const std::string& doing) {
  std::string reason = std::strerror(err);
  return Error(std::move(what), doing.empty() ? reason : doing + ": " + reason);
}

std::string durationText(int ms) {
  if (ms == 1000) return "1 second";
  std::string text = std::to_string(ms / 1000);
  int fraction = ms % 1000;
  if (fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + " seconds";
}

std::string Error::line() const {
  if (!failed()) return "";
  std::string text = "Error: " + what_;
  if (verbatim_) return text + "\n";
  if (!reason_.empty()) text += ": " + reason_;
  return text + ".\n";
}
