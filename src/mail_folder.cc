#include "mail_folder.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include "platform.h"

namespace {

// How many filed files are held open, waiting for the flush, before they are made durable in
// one go while the download goes on.
const size_t HELD_FILES_LIMIT = 256;
// How many files are synced at once. A journaling file system commits the syncs that wait
// together in one go, where one after another each would wait for a commit of its own.
const size_t SYNC_THREADS = 16;

bool syncFd(int fd, int* err) { return platform::syncFile(fd, err); }

}  // namespace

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

void MailFolder::wrote(int fd, size_t offset, size_t length) {
  // Left alone, the data would sit in the page cache until the flush before the first DELE,
  // which would then wait for all of it to reach the device.
  platform::startWriteBack(fd, static_cast<long long>(offset), static_cast<long long>(length));
}

void MailFolder::filed(const std::string& folder, UniqueFd fd) {
  folders_.insert(folder.empty() ? "." : folder);
  held_.push_back(std::move(fd));
  // Their write-back started as they were filed, so by now this costs little more than the
  // journal's commit.
  if (held_.size() >= HELD_FILES_LIMIT) syncHeld(&syncFailure_);
}

void MailFolder::syncHeld(int* failure) {
  std::atomic<size_t> next{0};
  std::atomic<int> firstFailure{0};
  SyncFunction sync = sync_;
  auto work = [&] {
    for (size_t i = next++; i < held_.size(); i = next++) {
      int err = 0;
      bool ok = sync(held_[i].get(), &err);
      // Some file systems (NFS among them) report a failed write only at close.
      if (!held_[i].close() && ok) {
        ok = false;
        err = errno;
      }
      int none = 0;
      if (!ok) firstFailure.compare_exchange_strong(none, err != 0 ? err : EIO);
    }
  };
  std::vector<std::thread> threads;
  size_t count = std::min(SYNC_THREADS, held_.size());
  for (size_t t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  held_.clear();
  if (*failure == 0) *failure = firstFailure;
}

bool MailFolder::flushFiled(Error* error) {
  // Only our own files and the folders that name them: a flush of the whole file system would
  // also wait for every other program's unwritten data.
  int failure = syncFailure_;
  syncFailure_ = 0;
  syncHeld(&failure);
  for (const std::string& folder : folders_) {
    int err = 0;
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) err = errno;
    bool synced = fd.valid() && sync_(fd.get(), &err);
    if (!synced && failure == 0) failure = err != 0 ? err : EIO;
  }
  folders_.clear();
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

Error MailFolder::attributeFailure(const std::string& reason) {
  if (attributesReported_) return Error();
  attributesReported_ = true;
  return Error("addAttr() failed", reason);
}
