#include "unique_fd.h"

#include <unistd.h>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  // On Linux the descriptor is gone after close() even when it reports EINTR, so never retry.
  int result = ::close(fd_);
  fd_ = -1;
  return result == 0;
}
