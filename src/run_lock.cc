/*
 * Opens or creates the lock file and asks flock() for an exclusive lock, keeping the descriptor
 * only once the lock is held.
 */
#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

Error RunLock::take(const std::string& path) { return take(AT_FDCWD, path, path); }

Error RunLock::take(int dirFd, const std::string& name, const std::string& path) {
  // An earlier lock goes first, or a second take() on the same file would meet this object's own
  // lock.
  fd_.reset();
  UniqueFd fd(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return Error::fromErrno(Error::Kind::kRecord, "the lock " + path + " cannot be opened", errno);
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Error(Error::Kind::kBusy, "another run of this account is in progress");
    }
    return Error::fromErrno(Error::Kind::kRecord, "the lock " + path + " cannot be taken", errno);
  }
  fd_ = std::move(fd);
  return Error();
}
