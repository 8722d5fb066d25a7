// A failure as a value: what failed, on what, and why, built where the call failed and carried up
// to the code that owns the transcript, which prints it once as an "Error: " line.
#ifndef MAILTRAWL_ERROR_H_
#define MAILTRAWL_ERROR_H_

#include <string>
#include <utility>

class [[nodiscard]] Error {
 public:
  // What kind of trouble it is: it decides how the run goes on and what its exit status says.
  enum class Kind {
    kSystem,       // a local call failed; the caller says what it was for (within())
    kSettings,     // the settings file is missing, unreadable or says too little
    kMailFolder,   // the mail folder cannot take mail: a message could not be filed
    kAttributes,   // a mail file stands, but without its type or an attribute
    kConnection,   // the server could not be reached, went away, or did not answer in time
    kHostNotFound,  // the server's host name does not exist (no name server knows it)
    kUnavailable,  // the server refuses what the run needs for good: its TLS certificate is not
                   // trusted or names another host, it refuses TLS, or it lacks a mechanism
    kProtocol,     // the server's replies are not what POP3 says they must be
    kRefused,      // the server refused a command the run needs (the greeting, STAT, RETR, ...)
    kLogin,        // the server refused the user name or the password
    kInterrupted,  // a stop signal ended the run
    kBusy,         // another run of the account holds its lock
    kRecord,       // the state record or its folder cannot be used
  };

  // No failure.
  Error() = default;
  // `what` names what failed the way the line says it ("connectServer() failed", "no reply to
  // RETR 3"); `reason`, when not empty, says why ("Connection refused"). The line ends in a full
  // stop. `err` keeps the errno value behind it, for callers that act on it (EEXIST).
  Error(Kind kind, std::string what, std::string reason = "", int err = 0)
      : failed_(true),
        kind_(kind),
        what_(std::move(what)),
        reason_(std::move(reason)),
        errno_(err) {}
  // What the call `doing` ("flushing /home/alice/mail/") came to with errno value `err`:
  // "<doing>: <strerror(err)>".
  static Error fromErrno(Kind kind, std::string doing, int err);
  // A line of its own, printed exactly as given after "Error: " (no full stop added).
  static Error verbatim(Kind kind, std::string text);

  // The same failure as the operation `what` that it made fail sees it: "<what>: <this>", of
  // `kind`. The errno value stays.
  Error within(Kind kind, std::string what) const;

  bool failed() const { return failed_; }
  Kind kind() const { return kind_; }
  // The errno value behind it; 0 when there is none.
  int errnoValue() const { return errno_; }
  const std::string& what() const { return what_; }
  const std::string& reason() const { return reason_; }
  // "<what>[: <reason>]", the line without "Error: " and the full stop; "" when nothing failed.
  std::string text() const;
  // "Error: <what>[: <reason>].\n"; "" when nothing failed.
  std::string line() const;

 private:
  bool failed_ = false;
  Kind kind_ = Kind::kSystem;
  std::string what_;
  std::string reason_;
  int errno_ = 0;
  bool verbatim_ = false;
};

// What the errno value `err` means, as strerror() says it; safe from any thread.
std::string errnoText(int err);

// A duration as a reason says it: "60 seconds", "1 second", "0.25 seconds".
std::string durationText(int ms);

#endif  // MAILTRAWL_ERROR_H_
