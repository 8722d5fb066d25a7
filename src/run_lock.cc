#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

RunLock::Taken RunLock::take(const std::string& path, Error* error) {
  fd_.reset();
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    *error = Error::fromErrno("the lock " + path + " cannot be opened", errno);
    return Taken::FAILED;
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Taken::BUSY;
    *error = Error::fromErrno("the lock " + path + " cannot be taken", errno);
    return Taken::FAILED;
  }
  fd_ = std::move(fd);
  return Taken::YES;
}
