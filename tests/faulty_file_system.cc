/*
 * Puts a decision in front of each file operation: it goes through fails(), which counts it,
 * matches it against the rule for its kind and tells the watcher. If the rule says so, the
 * operation returns an Error built by failure() and the underlying file system is never reached;
 * otherwise the arguments pass on unchanged. One mutex guards the counts, rules and watcher, and
 * is released before the watcher or the underlying call runs, so slow operations on several
 * threads can overlap.
 */
#include "faulty_file_system.h"

#include <utility>

// The new Rule starts with matched at 0, so calls made earlier don't count towards `nth`, though
// count() still includes them.
void FaultyFileSystem::failAt(Call call, size_t nth, int err, const std::string& naming) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[call] = Rule{nth, err, naming, false};
}

void FaultyFileSystem::failFrom(Call call, size_t nth, int err, const std::string& naming) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[call] = Rule{nth, err, naming, true};
}

// Drops the rules only; the totals behind count() and failed() and the watcher stay.
void FaultyFileSystem::clearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

size_t FaultyFileSystem::count(Call call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = counts_.find(call);
  return found == counts_.end() ? 0 : found->second;
}

size_t FaultyFileSystem::failed(Call call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = failures_.find(call);
  return found == failures_.end() ? 0 : found->second;
}

void FaultyFileSystem::watch(Watcher watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  watcher_ = std::move(watcher);
}

bool FaultyFileSystem::fails(Call call, int fd, const std::string& what, int* err) {
  Watcher watcher;
  bool fail = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[call];
    // Copied under the lock and run after it, so a call already past this point may still reach
    // the old watcher after watch() has replaced it.
    watcher = watcher_;
    auto rule = rules_.find(call);
    if (rule != rules_.end() &&
        (rule->second.naming.empty() || what.find(rule->second.naming) != std::string::npos)) {
      // Advances only for calls whose name matches: with nth 2 and naming "tmp", opening "a",
      // "tmp1", "tmp2" fails at the third open.
      size_t matched = ++rule->second.matched;
      // With nth 3, failAt() fails only match 3, while failFrom() fails 3, 4 and on.
      fail = rule->second.nth == EVERY || matched == rule->second.nth ||
             (rule->second.onward && matched > rule->second.nth);
      if (fail) {
        *err = rule->second.err;
        ++failures_[call];
      }
    }
  }
  if (watcher) watcher(Seen{call, fd, what});
  return fail;
}

Error FaultyFileSystem::failure(const std::string& doing, int err) {
  return Error::fromErrno(Error::Kind::kSystem, doing, err);
}

Error FaultyFileSystem::openAt(int dirFd, const std::string& name, int flags, unsigned mode,
                               UniqueFd* fd, const std::string& doing) {
  int err = 0;
  if (fails(Call::kOpen, dirFd, name, &err)) return failure(doing, err);
  return under_->openAt(dirFd, name, flags, mode, fd, doing);
}

Error FaultyFileSystem::createUnnamed(const std::string& folder, UniqueFd* fd) {
  int err = 0;
  // The rule and the watcher get the folder as passed, so an empty one is seen as "" although the
  // error text says ".".
  if (fails(Call::kCreateUnnamed, -1, folder, &err)) {
    return failure("creating an unnamed file in " + (folder.empty() ? "." : folder), err);
  }
  return under_->createUnnamed(folder, fd);
}

Error FaultyFileSystem::write(int fd, const char* data, size_t length, const std::string& doing) {
  int err = 0;
  // Only a descriptor is at hand here, so a rule's `naming` is looked for in `doing`.
  if (fails(Call::kWrite, fd, doing, &err)) return failure(doing, err);
  return under_->write(fd, data, length, doing);
}

Error FaultyFileSystem::readAt(int fd, char* data, size_t length, long long offset, size_t* got,
                               const std::string& doing) {
  int err = 0;
  if (fails(Call::kReadAt, fd, doing, &err)) return failure(doing, err);
  return under_->readAt(fd, data, length, offset, got, doing);
}

Error FaultyFileSystem::truncate(int fd, long long length, const std::string& doing) {
  int err = 0;
  if (fails(Call::kTruncate, fd, doing, &err)) return failure(doing, err);
  return under_->truncate(fd, length, doing);
}

Error FaultyFileSystem::sync(int fd, SyncTarget target, const std::string& doing) {
  int err = 0;
  // The two kinds have separate counts and rules, so failing one leaves the other working.
  Call call = target == SyncTarget::kFileSystem ? Call::kSyncFileSystem : Call::kSyncFile;
  if (fails(call, fd, doing, &err)) return failure(doing, err);
  return under_->sync(fd, target, doing);
}

Error FaultyFileSystem::rename(int dirFd, const std::string& from, const std::string& to,
                               const std::string& doing) {
  int err = 0;
  // Matched by the new name; a rule that names `from` has no effect.
  if (fails(Call::kRename, dirFd, to, &err)) return failure(doing, err);
  return under_->rename(dirFd, from, to, doing);
}

Error FaultyFileSystem::renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  int err = 0;
  if (fails(Call::kRenameNoReplace, dirFd, to, &err)) {
    return failure("naming the mail file " + to, err);
  }
  return under_->renameNoReplace(dirFd, from, to);
}

Error FaultyFileSystem::nameUnnamed(int fd, const std::string& to) {
  int err = 0;
  if (fails(Call::kNameUnnamed, fd, to, &err)) return failure("naming the mail file " + to, err);
  return under_->nameUnnamed(fd, to);
}

Error FaultyFileSystem::remove(int dirFd, const std::string& name, const std::string& doing) {
  int err = 0;
  if (fails(Call::kRemove, dirFd, name, &err)) return failure(doing, err);
  return under_->remove(dirFd, name, doing);
}

Error FaultyFileSystem::setAttribute(int fd, const std::string& name, const std::string& value) {
  int err = 0;
  // Rules match the name without the "user." that the error text adds.
  if (fails(Call::kSetAttribute, fd, name, &err)) return failure("setting user." + name, err);
  return under_->setAttribute(fd, name, value);
}
