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
#include "transcript.h"

namespace {

// How much has to be written before the file system is flushed in the background.
const size_t BACKGROUND_FLUSH_LENGTH = 1024 * 1024;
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
      platform::syncFileSystem(fd_, "");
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

Error MailFolder::syncOne(int fd, SyncTarget target, const std::string& doing) const {
  if (sync_ != nullptr) return sync_(fd, target, doing);
  return target == SyncTarget::FILE_SYSTEM ? platform::syncFileSystem(fd, doing)
                                           : platform::syncFile(fd, doing);
}

void MailFolder::noteFailure(const Error& error) {
  if (!failure_.failed()) failure_ = error;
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

void MailFolder::filed(const std::string& folder, const std::string& name, UniqueFd fd) {
  unflushedFolder(folder);
  held_.push_back(Held{name, std::move(fd)});
  if (held_.size() < heldFilesLimit_) return;
  if (fileSystemIsCheaper()) {
    // The flush of the file system will cover them; until then one descriptor per file system
    // is enough.
    keepWitnesses();
    wholeFileSystem_ = true;
  } else {
    syncEachHeld(&failure_);
  }
}

void MailFolder::filedBefore(EarlierFile file) {
  if (!file.fd.valid()) return;
  size_t slash = file.name.rfind('/');
  filed(slash == std::string::npos ? "" : file.name.substr(0, slash + 1), file.name,
        std::move(file.fd));
}

void MailFolder::keepWitnesses() {
  for (Held& held : held_) {
    struct stat info;
    if (fstat(held.fd.get(), &info) != 0) {
      noteFailure(Error::fromErrno(Error::Kind::kSystem, "looking at " + held.name, errno));
      continue;
    }
    bool known = false;
    for (const Witness& witness : witnesses_) known = known || witness.device == info.st_dev;
    // The first file's descriptor was opened before any of the later ones was written, so a
    // flush through it hears of every write-back failure since.
    if (!known) {
      witnesses_.push_back(Witness{info.st_dev, std::move(held)});
    } else if (!held.fd.close()) {
      // Some file systems (NFS among them) report a failed write only at close.
      noteFailure(Error::fromErrno(Error::Kind::kSystem, "closing " + held.name, errno));
    }
  }
  held_.clear();
}

void MailFolder::syncEachHeld(Error* failure) {
  // Each worker keeps the first failure it met; the earliest file's wins.
  std::vector<Error> failures(held_.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < held_.size(); i = next++) {
      Error error = syncOne(held_[i].fd.get(), SyncTarget::ONE_FILE, "flushing " + held_[i].name);
      if (!held_[i].fd.close() && !error.failed()) {
        error = Error::fromErrno(Error::Kind::kSystem, "closing " + held_[i].name, errno);
      }
      failures[i] = error;
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min(SYNC_THREADS, held_.size()); ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  held_.clear();
  heldBytes_ = 0;
  for (const Error& error : failures) {
    if (error.failed() && !failure->failed()) *failure = error;
  }
}

Error MailFolder::flushFiled() {
  Error failure = failure_;
  failure_ = Error();
  // What the background flushers did is not relied on; one still at work is waited for.
  for (auto& entry : unflushed_) entry->flusher.reset();
  if (wholeFileSystem_ || (!held_.empty() && fileSystemIsCheaper())) {
    keepWitnesses();
    if (!failure.failed()) failure = failure_;
    for (Witness& witness : witnesses_) {
      Error error = syncOne(witness.file.fd.get(), SyncTarget::FILE_SYSTEM,
                            "flushing the file system of " + witness.file.name);
      if (!witness.file.fd.close() && !error.failed()) {
        error = Error::fromErrno(Error::Kind::kSystem, "closing " + witness.file.name, errno);
      }
      if (!failure.failed()) failure = error;
    }
  } else {
    syncEachHeld(&failure);
    for (const auto& entry : unflushed_) {
      const std::string folder = entry->folder.empty() ? "." : entry->folder;
      UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      Error error = fd.valid() ? syncOne(fd.get(), SyncTarget::FOLDER, "flushing " + folder)
                               : Error::fromErrno(Error::Kind::kSystem, "opening " + folder, errno);
      if (!failure.failed()) failure = error;
    }
  }
  witnesses_.clear();
  wholeFileSystem_ = false;
  failure_ = Error();
  heldBytes_ = 0;
  unflushed_.clear();
  if (!failure.failed()) return Error();
  return failure.within(Error::Kind::kMailFolder, "flushFiled() failed");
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

Error MailFolder::runTool(const std::string& path, const std::vector<std::string>& args) {
  for (const std::string& hung : hungTools_) {
    if (hung == path) {
      return Error(Error::Kind::kSystem,
                   path + " was killed earlier in this run and is not run again");
    }
  }
  // The tool writes to standard output too: the transcript up to here goes first.
  transcript::flush();
  Error error = platform::runTool(path, args, toolTimeoutMs_);
  if (error.errnoValue() != ETIMEDOUT) return error;
  hungTools_.push_back(path);
  return Error(Error::Kind::kSystem, error.what() + " and is not run again in this run");
}
