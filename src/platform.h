// The few things the operating system does differently on Linux: where the settings file lives,
// extended attributes, moving a file into place without replacing another, flushing to disk and
// running a tool. Nothing outside platform.cc includes <sys/xattr.h> or starts a process.
#ifndef MAILTRAWL_PLATFORM_H_
#define MAILTRAWL_PLATFORM_H_

#include <pthread.h>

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

// Asks the kernel to start writing `length` bytes of the open file from `offset` to its device,
// without waiting for them and without making them durable (no metadata, no cache flush of the
// device). Only a head start for a later syncFileSystem(), which still has to be called; a
// failure here is not reported, because that flush hears of it.
void startWriteBack(int fd, long long offset, long long length);

// Flushes the file system that holds an open descriptor to stable storage, on a thread of its own
// and again whenever more was written, so that the writer never waits for the device and a later
// flush of the file system finds little left to do. Only a head start: that flush must still
// follow, on a descriptor of its own, and a failure here is not reported because that flush hears
// of it. Neither copyable nor movable.
class DataFlusher {
 public:
  DataFlusher() = default;
  // Stops the thread, as stop() does.
  ~DataFlusher();
  DataFlusher(const DataFlusher&) = delete;
  DataFlusher& operator=(const DataFlusher&) = delete;

  // Starts flushing the file system of `fd`, which must stay open until stop() returns. False
  // when no thread could be started (then nothing happens until a later start()); true at once
  // when already started.
  bool start(int fd);
  // Asks for a flush of what was written so far.
  void wrote();
  // Waits for a flush in progress and ends the thread. Safe to call when not started.
  void stop();

 private:
  static void* run(void* self);

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
  pthread_t thread_{};
  bool running_ = false;
  // Guarded by mutex_.
  int fd_ = -1;
  bool pending_ = false;
  bool stopping_ = false;
};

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
