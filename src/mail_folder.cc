#include "mail_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform.h"

namespace {

// How much has to be written before the file system is flushed in the background.
const size_t BACKGROUND_FLUSH_LENGTH = 1024 * 1024;
// How many filed files are held open, waiting for the flush, before they are made durable in one
// go while the download goes on.
const size_t HELD_FILES_LIMIT = 256;
// How many files are synced at once. A journaling file system commits the syncs that wait
// together in one go, where one after another each would wait for a commit of its own.
const size_t SYNC_THREADS = 16;
// A flush of the whole file system makes every file durable in one commit of its journal, where a
// sync of each file needs a commit of its own (and a flush of the device's cache); but it also
// waits for every other program's unwritten data. It is the cheaper way while that data is below
// this much, and this much more for each of our files: about what a device writes in the time of
// one commit.
const long long FEW_UNWRITTEN_BYTES = 16LL * 1024 * 1024;
const long long UNWRITTEN_BYTES_PER_FILE = 64 * 1024;

// Flushes the file system that holds an open descriptor to stable storage, on a thread of its
// own and again whenever more was written, so that the writer never waits for the device and the
// flush before the first DELE finds little left to do. Only a head start: that flush must still
// follow, and a failure here is not reported because that flush hears of it.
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

}  // namespace

// A folder that names files filed since the last flush.
struct MailFolder::Unflushed {
  std::string folder;
  // The background flusher's descriptor is one of its own, so that it never takes the report of
  // a write-back failure from the descriptors the flush uses.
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
    : settypePath_(std::move(settypePath)), addattrPath_(std::move(addattrPath)) {}

MailFolder::~MailFolder() = default;
MailFolder::MailFolder(MailFolder&&) noexcept = default;
MailFolder& MailFolder::operator=(MailFolder&&) noexcept = default;

bool MailFolder::fileSystemIsCheaper() const {
  if (flushWay_ != FlushWay::CHEAPER) return flushWay_ == FlushWay::FILE_SYSTEM;
  long long unwritten = platform::unwrittenBytes();
  long long others = unwritten - static_cast<long long>(heldBytes_);
  return unwritten >= 0 &&
         others < FEW_UNWRITTEN_BYTES +
                      static_cast<long long>(held_.size()) * UNWRITTEN_BYTES_PER_FILE;
}

bool MailFolder::syncOne(int fd, bool fileSystem, int* err) const {
  if (sync_ != nullptr) return sync_(fd, err);
  return fileSystem ? platform::syncFileSystem(fd, err) : platform::syncFile(fd, err);
}

void MailFolder::wrote(const std::string& folder, int fd, size_t offset, size_t length) {
  // Left alone, the data would sit in the page cache until the flush before the first DELE,
  // which would then wait for all of it to reach the device.
  if (fd >= 0) {
    platform::startWriteBack(fd, static_cast<long long>(offset), static_cast<long long>(length));
  }
  heldBytes_ += length;
  Unflushed* entry = unflushedFolder(folder);
  // Every flush of the file system also commits its journal, which holds up the creation and
  // renaming of the next mail files; for a run of small messages that costs more than it saves.
  // And when others have much unwritten, it would wait for theirs as well.
  entry->unflushedBytes += length;
  if (entry->unflushedBytes < BACKGROUND_FLUSH_LENGTH) return;
  entry->unflushedBytes = 0;
  if (!fileSystemIsCheaper()) return;
  if (entry->flusher == nullptr) {
    entry->flusherFd.reset(
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entry->flusherFd.valid()) return;
    entry->flusher = std::make_unique<BackgroundFlusher>(entry->flusherFd.get());
  }
  entry->flusher->wrote();
}

MailFolder::Unflushed* MailFolder::unflushedFolder(const std::string& folder) {
  for (auto& entry : unflushed_) {
    if (entry->folder == folder) return entry.get();
  }
  unflushed_.push_back(std::make_unique<Unflushed>());
  unflushed_.back()->folder = folder;
  return unflushed_.back().get();
}

void MailFolder::filed(const std::string& folder, UniqueFd fd) {
  unflushedFolder(folder);
  held_.push_back(std::move(fd));
  if (held_.size() < HELD_FILES_LIMIT) return;
  if (fileSystemIsCheaper()) {
    // The flush of the file system will cover them; until then one descriptor per file system
    // is enough.
    keepWitnesses();
    wholeFileSystem_ = true;
  } else {
    syncEachHeld(&failure_);
  }
}

void MailFolder::keepWitnesses() {
  for (UniqueFd& fd : held_) {
    struct stat info;
    if (fstat(fd.get(), &info) != 0) {
      if (failure_ == 0) failure_ = errno;
      continue;
    }
    bool known = false;
    for (const Witness& witness : witnesses_) known = known || witness.device == info.st_dev;
    // The first file's descriptor was opened before any of the later ones was written, so a
    // flush through it hears of every write-back failure since.
    if (!known) {
      witnesses_.push_back(Witness{info.st_dev, std::move(fd)});
    } else if (!fd.close() && failure_ == 0) {
      // Some file systems (NFS among them) report a failed write only at close.
      failure_ = errno;
    }
  }
  held_.clear();
}

void MailFolder::syncEachHeld(int* failure) {
  std::atomic<int> firstFailure{0};
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < held_.size(); i = next++) {
      int err = 0;
      bool ok = syncOne(held_[i].get(), false, &err);
      if (!held_[i].close() && ok) {
        ok = false;
        err = errno;
      }
      int none = 0;
      if (!ok) firstFailure.compare_exchange_strong(none, err != 0 ? err : EIO);
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min(SYNC_THREADS, held_.size()); ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  held_.clear();
  heldBytes_ = 0;
  if (*failure == 0) *failure = firstFailure;
}

bool MailFolder::flushFiled(Error* error) {
  int failure = failure_;
  failure_ = 0;
  // What the background flushers did is not relied on; one still at work is waited for.
  for (auto& entry : unflushed_) entry->flusher.reset();
  if (wholeFileSystem_ || (!held_.empty() && fileSystemIsCheaper())) {
    keepWitnesses();
    if (failure == 0) failure = failure_;
    for (Witness& witness : witnesses_) {
      int err = 0;
      bool ok = syncOne(witness.fd.get(), true, &err);
      if (!witness.fd.close() && ok) {
        ok = false;
        err = errno;
      }
      if (!ok && failure == 0) failure = err != 0 ? err : EIO;
    }
  } else {
    syncEachHeld(&failure);
    for (const auto& entry : unflushed_) {
      int err = 0;
      UniqueFd fd(open(entry->folder.empty() ? "." : entry->folder.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) err = errno;
      bool synced = fd.valid() && syncOne(fd.get(), false, &err);
      if (!synced && failure == 0) failure = err != 0 ? err : EIO;
    }
  }
  witnesses_.clear();
  wholeFileSystem_ = false;
  failure_ = 0;
  heldBytes_ = 0;
  unflushed_.clear();
  bool ok = failure == 0;
  if (record_ != nullptr) {
    record_->flushed(ok);
    record_->save();
  }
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
