// Ownership of one file descriptor.
#ifndef MAILTRAWL_UNIQUE_FD_H_
#define MAILTRAWL_UNIQUE_FD_H_

// Owns one file descriptor and closes it exactly once. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes the held descriptor now and reports whether close succeeded; true when none is held.
  // errno tells why when it did not.
  bool close();

 private:
  int fd_ = -1;
};

#endif  // MAILTRAWL_UNIQUE_FD_H_
