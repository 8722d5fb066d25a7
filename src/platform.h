// The few things the operating system does differently on Linux: where the settings file lives,
// extended attributes, moving a file into place without replacing another, flushing to disk and
// running a tool. Nothing outside platform.cc includes <sys/xattr.h> or starts a process.
#ifndef MAILTRAWL_PLATFORM_H_
#define MAILTRAWL_PLATFORM_H_

#include <string>
#include <vector>

namespace platform {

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
  bool close();

 private:
  int fd_ = -1;
};

// The settings file paths to try, in order: $XDG_CONFIG_HOME/mailtrawl.settings when
// XDG_CONFIG_HOME is an absolute path, else $HOME/.config/mailtrawl.settings; then the BeOS
// location "/boot/home/config/settings/mailtrawl.settings".
std::vector<std::string> settingsFileCandidates();

// strerror(err) as a std::string.
std::string errorText(int err);

// Sets the extended attribute "user." + name on the open file to exactly the bytes of value.
// Returns true on success; otherwise false with *err set to errno.
bool setAttribute(int fd, const std::string& name, const std::string& value, int* err);

// Moves `from` to `to` only if nothing named `to` exists. Returns true on success; otherwise
// false with *err set to errno (EEXIST when the name is taken).
bool renameNoReplace(const std::string& from, const std::string& to, int* err);

// Flushes the whole file system that holds `path` to stable storage (data and metadata of every
// file, renames included). Returns true on success; otherwise false with *err set to errno.
bool syncFileSystem(const std::string& path, int* err);
// The same through a descriptor already open on that file system. A descriptor opened before the
// writes also hears of write-back failures that another process was told of first.
bool syncFileSystem(int fd, int* err);

// The full path of an executable named `tool` on $PATH, or "" when there is none.
std::string findOnPath(const std::string& tool);

// Runs the executable at `path` with `args` (argv[1...]), no shell, standard input from
// /dev/null and standard output and error shared with ours, and waits for it to end.
// Returns true iff it could be started; its exit status is not judged.
bool runTool(const std::string& path, const std::vector<std::string>& args);

// Makes a write to a closed socket fail with EPIPE rather than end the process.
void ignoreBrokenPipe();

}  // namespace platform

#endif  // MAILTRAWL_PLATFORM_H_
