// One run per account at a time: a lock on a file of the account's own, held for the run.
#ifndef MAILTRAWL_RUN_LOCK_H_
#define MAILTRAWL_RUN_LOCK_H_

#include <string>

#include "error.h"
#include "unique_fd.h"

// An exclusive lock (flock) on one file, held while the object lives; the system lets go of it
// however the process ends, so a killed run never leaves an account locked. Not copyable.
class RunLock {
 public:
  enum class Taken {
    YES,
    BUSY,    // another process holds it
    FAILED,  // the file could not be opened or locked; *error says why
  };

  RunLock() = default;
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock on `path` (created with mode 0600 when missing) without waiting. On anything
  // but YES nothing is held. The file stays when the lock goes: removing it could let two runs
  // lock two different files of one name.
  Taken take(const std::string& path, Error* error);
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

#endif  // MAILTRAWL_RUN_LOCK_H_
