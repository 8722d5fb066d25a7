#include "mail_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>

#include "platform.h"
#include "transcript.h"

namespace {

// Descriptors left for everything but the mail files: the connection, the record, the lock, the
// transcript, what the libraries open.
const size_t OTHER_DESCRIPTORS = 64;

// The held files limit for this process: DEFAULT_HELD_FILES_LIMIT, or less where the limit of
// open files cannot be raised that far. The filing holds up to twice this many (those on their
// way to a name and those held for the flush).
size_t defaultHeldFilesLimit() {
  const size_t wanted = 2 * MailFolder::DEFAULT_HELD_FILES_LIMIT + OTHER_DESCRIPTORS;
  size_t files = platform::raiseOpenFilesLimit(wanted);
  platform::reserveDescriptors(std::min(files, wanted));
  size_t room = files > 2 * OTHER_DESCRIPTORS ? files - OTHER_DESCRIPTORS : OTHER_DESCRIPTORS;
  return std::max<size_t>(1, std::min(MailFolder::DEFAULT_HELD_FILES_LIMIT, room / 2));
}

std::string folderOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

// The mail file's name as a tool's argument: one that begins with "-" (a mail folder such as
// "-mail/", or none and a From value such as "-x") gets "./" in front, so that no tool can take
// it for an option.
std::string toolFileArgument(const std::string& name) {
  return !name.empty() && name[0] == '-' ? "./" + name : name;
}

}  // namespace

MailFolder MailFolder::Create() {
  std::string settype = platform::findOnPath("settype");
  std::string addattr = platform::findOnPath("addattr");
  if (settype.empty() || addattr.empty()) return MailFolder("", "");
  return MailFolder(settype, addattr);
}

MailFolder::MailFolder(std::string settypePath, std::string addattrPath)
    : settypePath_(std::move(settypePath)),
      addattrPath_(std::move(addattrPath)),
      heldFilesLimit_(defaultHeldFilesLimit()) {}

MailFolder::~MailFolder() = default;
MailFolder::MailFolder(MailFolder&&) noexcept = default;
MailFolder& MailFolder::operator=(MailFolder&&) noexcept = default;

bool MailFolder::flushWhole(FlushWay way, size_t files, int fd) {
  if (way != FlushWay::CHEAPER) return way == FlushWay::FILE_SYSTEM;
  // A few files cost a few commits, fewer than what else waits on the file system may cost.
  return files >= MIN_WHOLE_FLUSH_FILES && !platform::flushesEachFileBetter(fd);
}

Error MailFolder::openFolder(const std::string& folder, UniqueFd* fd) {
  const std::string path = folder.empty() ? "." : folder;
  return fileSystem_->openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0, fd, "opening " + path);
}

void MailFolder::noteFailure(const Error& error) {
  if (!failure_.failed()) failure_ = error;
}

void MailFolder::noteUnfiled(const Error& error) {
  if (!unfiled_.failed()) unfiled_ = error;
}

void MailFolder::forget(MailFile* file) {
  if (record_ != nullptr && file->recordEntry() >= 0) record_->remove(file->recordEntry());
  file->choose(file->chosenName(), file->chosenCounter(), -1);
}

Error MailFolder::flushRecord() { return record_->save(); }

void MailFolder::namedIn(const std::string& folder) {
  if (std::find(namedFolders_.begin(), namedFolders_.end(), folder) == namedFolders_.end()) {
    namedFolders_.push_back(folder);
  }
}

Error MailFolder::choose(MailFile* file, int counter, Error* recordError) {
  const std::string from = file->from();
  // Many messages from one sender within one second are common (a batch of notices), and the
  // names this run chose are not all given yet: the counter starts past every name this run
  // chose for the same mail folder and From value in the same second, so that none of them is
  // chosen twice and no link has to find a name taken by one of our own.
  long now = static_cast<long>(time(nullptr));
  if (now != countersSecond_) {
    counters_.clear();
    countersSecond_ = now;
  }
  const uint64_t key = std::hash<std::string>()(file->emailDir() + '\0' + from);
  auto known = counters_.find(key);
  if (known != counters_.end()) counter = std::max(counter, known->second);
  long seconds = 0;
  std::string name;
  Error error = nextMailName(file->emailDir(), from, counter, &seconds, &name);
  if (error.failed()) return error;
  long entry = file->recordEntry();
  // The record hears of the name before the file gets it: whenever the run ends, a file under
  // that name is this message's. An entry whose name never got the file counts for nothing.
  if (record_ != nullptr && file->known()) {
    Error written = entry < 0 ? record_->add(file->digests(), file->uid(), name, &entry)
                              : record_->rename(entry, name);
    if (!recordError->failed()) *recordError = written;
  }
  file->choose(name, counter, entry);
  if (seconds != countersSecond_) {
    counters_.clear();
    countersSecond_ = seconds;
  }
  counters_[key] = counter + 1;
  return Error();
}

void MailFolder::filedBefore(EarlierFile file) {
  if (!file.fd.valid()) return;
  namedIn(folderOf(file.name));
  hold(file.name, std::move(file.fd));
}

FilingResult MailFolder::take(std::unique_ptr<MailFile> file) {
  FilingResult result;
  // The filing stopped: nothing more is filed in this run (the file goes, unnamed).
  if (withholding_) {
    result.withheld = true;
    return result;
  }
  result.error = file->failure();
  if (result.error.failed()) return result;
  if (record_ != nullptr && file->known()) {
    EarlierFile earlier;
    long entry = -1;
    result.record = record_->match(file->digests(), file->uid(), &entry, &earlier);
    if (entry >= 0) {
      // Filed by an earlier run. Its file may still wait for stable storage; the flush that
      // comes before the server deletes the message covers it.
      filedBefore(std::move(earlier));
      result.filedBefore = true;
      result.entry = entry;
      return result;
    }
  }
  result.attributes = file->attributeFailure();
  Error recordError;
  Error error = choose(file.get(), 0, &recordError);
  if (!result.record.failed()) result.record = recordError;
  if (error.failed()) {
    result.error = error.within(Error::Kind::kMailFolder, "this message is not filed and stays on the server");
    return result;
  }
  result.entry = file->recordEntry();
  if (waiting_.empty()) firstWaitingMs_ = platform::nowMs();
  waiting_.push_back(std::move(file));
  return result;
}

bool MailFolder::roundDue(long long nowMs) const {
  return !waiting_.empty() &&
         (waiting_.size() >= std::min(MIN_ROUND_FILES, roundFiles()) || nowMs >= roundDueAtMs());
}

MailFolder::Round MailFolder::beginRound() {
  Round round;
  round.fileSystem = fileSystem_;
  round.way = flushWay_;
  size_t count = std::min(waiting_.size(), roundFiles());
  if (count == waiting_.size()) {
    round.files.swap(waiting_);
  } else {
    round.files.assign(std::make_move_iterator(waiting_.begin()),
                       std::make_move_iterator(waiting_.begin() + static_cast<long>(count)));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(count));
    firstWaitingMs_ = platform::nowMs();
  }
  return round;
}

void MailFolder::syncRound(Round* round) {
  std::vector<std::unique_ptr<MailFile>>& files = round->files;
  std::vector<Error>& errors = round->errors;
  errors.assign(files.size(), Error());
  if (files.empty()) return;
  if (!flushWhole(round->way, files.size(), files.front()->fd())) {
    for (size_t i = 0; i < files.size(); ++i) {
      errors[i] = round->fileSystem->sync(files[i]->fd(), FileSystem::SyncTarget::kFile,
                                          "flushing " + files[i]->chosenName());
    }
    return;
  }
  // One flush of each file system, through the file on it that was made first: a flush through
  // a descriptor hears of every write-back failure since the descriptor was opened, and that one
  // was opened before any of the others was written.
  struct Device {
    dev_t device;
    size_t witness;
    Error error;
  };
  std::vector<Device> devices;
  std::vector<size_t> deviceOf(files.size(), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat info;
    if (fstat(files[i]->fd(), &info) != 0) {
      errors[i] = Error::fromErrno(Error::Kind::kSystem, "looking at " + files[i]->chosenName(), errno);
      continue;
    }
    size_t d = 0;
    while (d < devices.size() && devices[d].device != info.st_dev) ++d;
    if (d == devices.size()) devices.push_back(Device{info.st_dev, i, Error()});
    if (files[i]->openOrder() < files[devices[d].witness]->openOrder()) devices[d].witness = i;
    deviceOf[i] = d;
  }
  for (Device& device : devices) {
    const MailFile& witness = *files[device.witness];
    device.error = round->fileSystem->sync(witness.fd(), FileSystem::SyncTarget::kFileSystem,
                                           "flushing the file system of " + witness.chosenName());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!errors[i].failed()) errors[i] = devices[deviceOf[i]].error;
  }
}

std::vector<std::unique_ptr<MailFile>> MailFolder::fileRound() {
  Round round = beginRound();
  syncRound(&round);
  readyNames(&round);
  nameRound(&round);
  return finishRound(std::move(round));
}

void MailFolder::readyNames(Round* round) {
  std::vector<std::unique_ptr<MailFile>> durable;
  for (size_t i = 0; i < round->files.size(); ++i) {
    std::unique_ptr<MailFile>& file = round->files[i];
    if (i >= round->errors.size() || !round->errors[i].failed()) {
      durable.push_back(std::move(file));
      continue;
    }
    // The text may not be on the disk: the file must not get a name, and the message stays on
    // the server.
    noteUnfiled(round->errors[i].within(Error::Kind::kMailFolder, "a message is not filed and stays on the server"));
    forget(file.get());
    file->discard();
    round->done.push_back(std::move(file));
  }
  round->files.swap(durable);
  round->errors.assign(round->files.size(), Error());
  // First the texts and attributes, then the record's entries for them, then the names: after a
  // power cut, a file under a mail name is whole and the record knows it.
  if (record_ != nullptr && !round->files.empty() && !withholding_) {
    Error error = flushRecord();
    if (error.failed() && !recordFailure_.failed()) recordFailure_ = error;
    if (error.failed() && namesNeedRecord_) withholding_ = true;
  }
  if (!withholding_) return;
  // The entries are not durable: no file of the round gets a name, and its message stays on the
  // server for a later run. The record's failure is said once.
  for (std::unique_ptr<MailFile>& file : round->files) {
    forget(file.get());
    file->discard();
    round->done.push_back(std::move(file));
  }
  round->files.clear();
  round->errors.clear();
}

void MailFolder::nameRound(Round* round) {
  round->errors.resize(round->files.size());
  for (size_t i = 0; i < round->files.size(); ++i) round->errors[i] = round->files[i]->takeName();
}

std::vector<std::unique_ptr<MailFile>> MailFolder::finishRound(Round round) {
  std::vector<std::unique_ptr<MailFile>> done = std::move(round.done);
  for (size_t i = 0; i < round.files.size(); ++i) {
    std::unique_ptr<MailFile>& file = round.files[i];
    Error error = i < round.errors.size() ? round.errors[i] : Error();
    if (!error.failed() && !file->name().empty()) {
      namedIn(file->folder());
      if (usesTools()) {
        // The tools set the type and attributes on the named file; the flush makes them
        // durable.
        runTools(file.get());
        hold(file->name(), file->releaseFd());
      } else {
        // Text, attributes and record entry are durable; the flush makes the name so.
        file->releaseFd();
      }
      done.push_back(std::move(file));
      continue;
    }
    if (error.errnoValue() == EEXIST) {
      // Another run filing into the same folder took the name since it was chosen: the next
      // one, whose record entry the next round makes durable first.
      Error recordError;
      error = choose(file.get(), file->chosenCounter() + 1, &recordError);
      if (recordError.failed() && !recordFailure_.failed()) recordFailure_ = recordError;
      if (!error.failed()) {
        if (waiting_.empty()) firstWaitingMs_ = platform::nowMs();
        waiting_.push_back(std::move(file));
        continue;
      }
    }
    noteUnfiled(error.within(Error::Kind::kMailFolder, "a message is not filed and stays on the server"));
    forget(file.get());
    file->discard();
    done.push_back(std::move(file));
  }
  return done;
}

void MailFolder::hold(const std::string& name, UniqueFd fd) {
  held_.push_back(Held{name, std::move(fd)});
  if (held_.size() < heldFilesLimit_) return;
  Error failure;
  syncEachHeld(&failure);
  if (failure.failed()) noteFailure(failure.within(Error::Kind::kMailFolder, "the filed mail may not be on the disk yet, so it stays on the server"));
}

void MailFolder::syncEachHeld(Error* failure) {
  for (Held& held : held_) {
    Error error = fileSystem_->sync(held.fd.get(), FileSystem::SyncTarget::kFile, "flushing " + held.name);
    // Some file systems (NFS among them) report a failed write only at close.
    if (!held.fd.close() && !error.failed()) {
      error = Error::fromErrno(Error::Kind::kSystem, "closing " + held.name, errno);
    }
    // The earliest file's failure wins.
    if (error.failed() && !failure->failed()) *failure = error;
  }
  held_.clear();
}

Error MailFolder::flushFiled() {
  // Files that still wait are filed first; which of them were, the rounds' callers are told.
  while (!waiting_.empty()) fileRound();
  Error failure;
  if (!held_.empty() || !namedFolders_.empty()) {
    // The names alone take a flush of their folders, which commits the file system's journal
    // once; files held as well may take more.
    bool whole = flushWay_ == FlushWay::FILE_SYSTEM ||
                 (!held_.empty() && flushWhole(flushWay_, held_.size(), held_.front().fd.get()));
    if (whole) {
      // One flush of each file system: through a held file where there is one (it was opened
      // before it was written, so the flush hears of its write-back failures), else through the
      // folder, which the names are in.
      struct Witness {
        dev_t device;
        std::string name;
        UniqueFd fd;
      };
      std::vector<Witness> witnesses;
      auto witness = [&](const std::string& name, UniqueFd fd) {
        struct stat info;
        if (fstat(fd.get(), &info) != 0) {
          if (!failure.failed()) {
            failure = Error::fromErrno(Error::Kind::kSystem, "looking at " + name, errno);
          }
          return;
        }
        for (const Witness& known : witnesses) {
          if (known.device == info.st_dev) return;
        }
        witnesses.push_back(Witness{info.st_dev, name, std::move(fd)});
      };
      for (Held& held : held_) witness(held.name, std::move(held.fd));
      held_.clear();
      for (const std::string& entry : namedFolders_) {
        const std::string folder = entry.empty() ? "." : entry;
        UniqueFd fd;
        Error error = openFolder(entry, &fd);
        if (error.failed()) {
          if (!failure.failed()) failure = error;
          continue;
        }
        witness(folder, std::move(fd));
      }
      for (Witness& known : witnesses) {
        Error error = fileSystem_->sync(known.fd.get(), FileSystem::SyncTarget::kFileSystem,
                                        "flushing the file system of " + known.name);
        if (!failure.failed()) failure = error;
      }
    } else {
      syncEachHeld(&failure);
      for (const std::string& entry : namedFolders_) {
        const std::string folder = entry.empty() ? "." : entry;
        UniqueFd fd;
        Error error = openFolder(entry, &fd);
        if (!error.failed()) {
          error = fileSystem_->sync(fd.get(), FileSystem::SyncTarget::kFolder, "flushing " + folder);
        }
        if (!failure.failed()) failure = error;
      }
    }
  }
  held_.clear();
  namedFolders_.clear();
  Error earlier = failure_;
  failure_ = Error();
  if (earlier.failed()) return earlier;
  if (!failure.failed()) return Error();
  return failure.within(Error::Kind::kMailFolder, "the filed mail may not be on the disk yet, so it stays on the server");
}

Error MailFolder::takeUnfiled() {
  Error failure = unfiled_;
  unfiled_ = Error();
  return failure;
}

Error MailFolder::takeRecordFailure() {
  Error failure = recordFailure_;
  recordFailure_ = Error();
  return failure;
}

void MailFolder::runTools(MailFile* mailFile) {
  // The file argument never begins with "-"; "--" ends addattr's options, so that a value such
  // as a From of "-t x" is taken as the value it is. settype reads no "--", and its only other
  // argument is our own.
  std::string file = toolFileArgument(mailFile->name());
  Error failure = runTool(settypePath_, {"-t", EMAIL_TYPE, file});
  const std::pair<const char*, std::string> attributes[] = {{"MAIL:from", mailFile->from()},
                                                            {"MAIL:reply", mailFile->replyTo()},
                                                            {"MAIL:subject", mailFile->subject()},
                                                            {"MAIL:status", "New"}};
  for (const auto& attribute : attributes) {
    // An empty value is left out.
    if (attribute.second.empty()) continue;
    Error error = runTool(addattrPath_, {"--", attribute.first, attribute.second, file});
    if (!failure.failed()) failure = error;
  }
  if (failure.failed()) mailFile->noteAttributeFailure(failure);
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
