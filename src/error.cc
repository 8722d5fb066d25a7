#include "error.h"

#include <cstring>

Error Error::fromErrno(std::string what, int err, const std::string& doing) {
  std::string reason = std::strerror(err);
  return Error(std::move(what), doing.empty() ? reason : doing + ": " + reason);
}

std::string Error::line() const {
  if (!failed()) return "";
  std::string text = "Error: " + what_;
  if (verbatim_) return text + "\n";
  if (!reason_.empty()) text += ": " + reason_;
  return text + ".\n";
}
