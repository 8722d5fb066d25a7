// One run per account at a time: a lock on a file of the account's own, held for the run.
#ifndef MAILTRAWL_RUN_LOCK_H_
#define MAILTRAWL_RUN_LOCK_H_

#include <string>

#include "error.h"
#include "unique_fd.h"

// An exclusive lock (flock) on one file, held while the object lives; the system lets go of it
// however the process ends, so a killed run never leaves an account locked. Movable, not
// copyable, as the descriptor it holds.
class RunLock {
 public:
  // Takes the lock on `path` (created with mode 0600 when missing) without waiting. A failure of
  // Kind::kBusy when another process holds it, of Kind::kRecord when the file could not be opened
  // or locked; on a failure nothing is held. The file stays when the lock goes: removing it could
  // let two runs lock two different files of one name.
  Error take(const std::string& path);
  // The same for the file `name` in the folder open as `dirFd`; `path` names it in the failure.
  Error take(int dirFd, const std::string& name, const std::string& path);
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

#endif  // MAILTRAWL_RUN_LOCK_H_
