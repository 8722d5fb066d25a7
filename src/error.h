// A failure as a value: what failed and why, carried up to the code that owns the transcript,
// which prints it once as an "Error: " line.
#ifndef MAILTRAWL_ERROR_H_
#define MAILTRAWL_ERROR_H_

#include <string>
#include <utility>

class Error {
 public:
  // No failure.
  Error() = default;
  // `what` names what failed the way the line says it ("connectServer() failed"); `reason`, when
  // not empty, says why ("Connection refused"). The line ends in a full stop.
  explicit Error(std::string what, std::string reason = "")
      : what_(std::move(what)), reason_(std::move(reason)) {}
  // A line of its own, printed exactly as given after "Error: " (no full stop added).
  static Error verbatim(std::string text) {
    Error error(std::move(text));
    error.verbatim_ = true;
    return error;
  }
  // `what`, with the text of errno value `err` as the reason, after `doing` when one is given
  // ("creating the temporary file: No space left on device").
  static Error fromErrno(std::string what, int err, const std::string& doing = "");

  bool failed() const { return !what_.empty(); }
  const std::string& what() const { return what_; }
  const std::string& reason() const { return reason_; }
  // "Error: <what>[: <reason>].\n"; "" when nothing failed.
  std::string line() const;

 private:
  std::string what_;
  std::string reason_;
  bool verbatim_ = false;
};

// A duration as a reason says it: "60 seconds", "1 second", "0.25 seconds".
std::string durationText(int ms);

#endif  // MAILTRAWL_ERROR_H_
