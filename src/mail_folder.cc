#include "mail_folder.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform.h"
#include "unique_fd.h"

namespace {

// How much has to be written before the file system is flushed in the background.
const size_t BACKGROUND_FLUSH_LENGTH = 1024 * 1024;

// Flushes the file system that holds an open descriptor to stable storage, on a thread of its
// own and again whenever more was written, so that the writer never waits for the device and the
// flush before the first DELE finds little left to do. Only a head start: that flush must still
// follow, on a descriptor of its own, and a failure here is not reported because that flush
// hears of it.
class BackgroundFlusher {
 public:
  // `fd` must stay open until the flusher is destroyed.
  explicit BackgroundFlusher(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // Waits for a flush in progress and ends the thread.
  ~BackgroundFlusher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  BackgroundFlusher(const BackgroundFlusher&) = delete;
  BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

  // Asks for a flush of what was written so far.
  void wrote() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      // Unlocked, so that the writer can note more data while the device works; what it writes
      // meanwhile sets pending_ again and gets the next round.
      lock.unlock();
      int err = 0;
      platform::syncFileSystem(fd_, &err);
      lock.lock();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  // Last, so that it starts once the rest is set up.
  std::thread thread_;
};

bool syncFd(int fd, int* err) { return platform::syncFileSystem(fd, err); }

}  // namespace

// A folder that holds files filed since the last flush.
struct MailFolder::Unflushed {
  std::string folder;
  // A descriptor on the folder's file system, opened before the first of these files was
  // written: syncfs reports a write-back error only to descriptors opened before it happened (or
  // to the first to ask), so one from before this batch is the one that hears of it.
  UniqueFd fd;
  // The background flusher's descriptor is one of its own, so that it never takes fd's report.
  UniqueFd flusherFd;
  std::unique_ptr<BackgroundFlusher> flusher;
  // Written since the flusher was last asked to run.
  size_t unflushedBytes = 0;
};

MailFolder MailFolder::Create() {
  std::string settype = platform::findOnPath("settype");
  std::string addattr = platform::findOnPath("addattr");
  if (settype.empty() || addattr.empty()) return MailFolder("", "");
  return MailFolder(settype, addattr);
}

MailFolder::MailFolder(std::string settypePath, std::string addattrPath)
    : settypePath_(std::move(settypePath)), addattrPath_(std::move(addattrPath)), sync_(syncFd) {}

MailFolder::~MailFolder() = default;
MailFolder::MailFolder(MailFolder&&) noexcept = default;
MailFolder& MailFolder::operator=(MailFolder&&) noexcept = default;

void MailFolder::noteFile(const std::string& folder, int fd) {
  for (const auto& entry : unflushed_) {
    if (entry->folder == folder) return;
  }
  // A copy of the first file's own descriptor is on the right file system by definition.
  auto entry = std::make_unique<Unflushed>();
  entry->folder = folder;
  entry->fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  unflushed_.push_back(std::move(entry));
}

void MailFolder::wrote(const std::string& folder, int fd, size_t offset, size_t length) {
  // Left alone, the data would sit in the page cache until the flush before the first DELE,
  // which would then wait for all of it to reach the device.
  if (fd >= 0) {
    platform::startWriteBack(fd, static_cast<long long>(offset), static_cast<long long>(length));
  }
  for (auto& entry : unflushed_) {
    if (entry->folder != folder) continue;
    // Every flush of the file system also commits its journal, which holds up the creation and
    // renaming of the next mail files; for a run of small messages that costs more than it saves.
    entry->unflushedBytes += length;
    if (entry->unflushedBytes < BACKGROUND_FLUSH_LENGTH) return;
    entry->unflushedBytes = 0;
    if (entry->flusher == nullptr) {
      entry->flusherFd.reset(
          open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!entry->flusherFd.valid()) return;
      entry->flusher = std::make_unique<BackgroundFlusher>(entry->flusherFd.get());
    }
    entry->flusher->wrote();
    return;
  }
}

bool MailFolder::flushFiled(Error* error) {
  // One syncfs per file system is far cheaper than an fsync of every file and its folder
  // (bench/filing_bench.cc measures both), and it covers the renames and attributes as well.
  // The background flusher has done most of the work by now; what it did is not relied on.
  bool ok = true;
  int failure = 0;
  for (auto& entry : unflushed_) {
    entry->flusher.reset();
    int err = 0;
    UniqueFd opened;
    int fd = entry->fd.get();
    if (fd < 0) {
      opened.reset(open(entry->folder.empty() ? "." : entry->folder.c_str(), O_RDONLY | O_CLOEXEC));
      fd = opened.get();
    }
    bool synced = fd >= 0 ? sync_(fd, &err) : (err = errno, false);
    if (!synced && ok) {
      ok = false;
      failure = err;
    }
  }
  unflushed_.clear();
  if (!ok) *error = Error::fromErrno("flushFiled() failed", failure);
  return ok;
}

int MailFolder::firstCounter(const std::string& emailDir, const std::string& from) const {
  // Many messages from one sender within one second are common (a batch of notices). The names
  // below the last counter are this run's own from the same second, so probing starts after
  // them instead of walking all of them again for every message.
  if (lastSeconds_ == static_cast<long>(time(nullptr)) && lastFrom_ == from &&
      lastEmailDir_ == emailDir) {
    return lastCounter_ + 1;
  }
  return 0;
}

void MailFolder::rememberName(const std::string& emailDir, const std::string& from, long seconds,
                              int counter) {
  lastEmailDir_ = emailDir;
  lastFrom_ = from;
  lastSeconds_ = seconds;
  lastCounter_ = counter;
}

std::string MailFolder::runTool(const std::string& path, const std::vector<std::string>& args) {
  for (const std::string& hung : hungTools_) {
    if (hung == path) return path + " was killed earlier in this run and is not run again";
  }
  int err = 0;
  switch (platform::runTool(path, args, toolTimeoutMs_, &err)) {
    case platform::ToolResult::kEnded:
      return "";
    case platform::ToolResult::kNotStarted:
      return "running " + path + ": " + platform::errorText(err);
    case platform::ToolResult::kTimedOut:
      break;
  }
  hungTools_.push_back(path);
  return path + " did not finish within " + durationText(toolTimeoutMs_) +
         " and is not run again in this run";
}

Error MailFolder::attributeFailure(const std::string& reason) {
  if (attributesReported_) return Error();
  attributesReported_ = true;
  return Error("addAttr() failed", reason);
}
