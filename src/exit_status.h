// How a run ends: its exit status, in the manner of sysexits.h. The first failure of a run
// decides it, so that cron, a systemd timer or a script can tell a run that did all it set out to
// do from one that failed, and what kind of failure it was.
#ifndef MAILTRAWL_EXIT_STATUS_H_
#define MAILTRAWL_EXIT_STATUS_H_

#include "error.h"

// The run did all it set out to do: every message on the server is filed (and deleted, unless
// mail is left there); an empty mailbox too.
const int STATUS_DONE = 1;
// An argument was refused; nothing was done.
const int STATUS_USAGE = 2;
// A local system call failed for something other than the mail folder or the state (EX_OSERR).
const int STATUS_SYSTEM = 71;
// The server's host name does not exist: retrying will not help until the settings change
// (EX_NOHOST). A resolver that does not answer is a temporary failure.
const int STATUS_HOST_NOT_FOUND = 68;
// The server refuses what the run needs, so that retrying will not help: its certificate is
// not trusted or names another host, it refuses TLS, or it does not offer the mechanism the
// settings ask for (EX_UNAVAILABLE).
const int STATUS_UNAVAILABLE = 69;
// The mail folder is missing, not a folder or not writable, or a message could not be filed
// (EX_CANTCREAT).
const int STATUS_MAIL_FOLDER = 73;
// The mail is filed, but a local file around it failed: the state record or its folder, or a
// mail file's type or attributes (EX_IOERR).
const int STATUS_LOCAL_FILE = 74;
// Worth trying again later: the server could not be reached, went away or did not answer in
// time, refused the greeting, a RETR, a DELE or another command of the download, or the account
// is locked by another run; or a stop signal ended the run (EX_TEMPFAIL).
const int STATUS_TEMPORARY = 75;
// The server's replies broke the protocol (EX_PROTOCOL).
const int STATUS_PROTOCOL = 76;
// The server refused the user name or the password (EX_NOPERM).
const int STATUS_LOGIN_REFUSED = 77;
// The settings file is missing, unreadable or says too little (EX_CONFIG).
const int STATUS_SETTINGS = 78;

// The status of a run whose first failure is of `kind`: every failure's status comes from here.
int exitStatusOf(Error::Kind kind);

// The first failure of a run, or of a part of it: none until something fails; then the kind of
// the first failure noted, which decides the status.
class ExitStatus {
 public:
  // Notes a failure of `kind`; only the first counts.
  void fail(Error::Kind kind) {
    if (!failed_) {
      failed_ = true;
      kind_ = kind;
    }
  }
  // Notes the failure `error` holds, if any.
  void fail(const Error& error) {
    if (error.failed()) fail(error.kind());
  }
  // Notes the first failure of a part of the run that came after everything noted here.
  void fail(const ExitStatus& later) {
    if (later.failed()) fail(later.kind());
  }

  bool failed() const { return failed_; }
  // The kind of the first failure; valid only when failed().
  Error::Kind kind() const { return kind_; }
  // STATUS_DONE, or the status of the first failure.
  int value() const { return failed_ ? exitStatusOf(kind_) : STATUS_DONE; }

 private:
  bool failed_ = false;
  Error::Kind kind_ = Error::Kind::kSystem;
};

#endif  // MAILTRAWL_EXIT_STATUS_H_
