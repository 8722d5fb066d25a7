#include "mail_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform.h"

namespace {

// The longest single name component Linux file systems accept.
const size_t NAME_MAX_BYTES = 255;
// How long the last name component may grow with the From value in it. Mail readers need room
// beyond the name: a Maildir reader adds a flag suffix when it moves a file to cur/, and an
// indexer that keeps the name as a database term refuses names near 255 bytes.
const size_t NAME_WITH_FROM_MAX_BYTES = 200;
// A name counter this high means something is badly wrong with the folder; give up, do not spin.
const int MAX_NAME_COUNTER = 1000000;
// Tries at a temporary name that another filer in this process or a dead one already holds.
const int MAX_TEMP_TRIES = 100;


// Numbers the temporary files of this process, so that filers on several threads never meet.
std::atomic<unsigned long> tempCounter{0};
// Numbers every mail file of this process in the order it was made.
std::atomic<uint64_t> openCounter{0};

const char TEMP_PREFIX[] = ".mailtrawl-";
const char TEMP_SUFFIX[] = ".tmp";

// The pid in a temporary's name ".mailtrawl-<pid>-<n>.tmp", or -1 when the name is not one.
long temporaryOwner(const std::string& name) {
  size_t prefix = sizeof TEMP_PREFIX - 1;
  size_t suffix = sizeof TEMP_SUFFIX - 1;
  if (name.size() <= prefix + suffix || name.compare(0, prefix, TEMP_PREFIX) != 0 ||
      name.compare(name.size() - suffix, suffix, TEMP_SUFFIX) != 0) {
    return -1;
  }
  std::string middle = name.substr(prefix, name.size() - prefix - suffix);
  size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size() || dash > 9 ||
      middle.find_first_not_of("0123456789-") != std::string::npos ||
      middle.find('-', dash + 1) != std::string::npos) {
    return -1;
  }
  return std::stol(middle.substr(0, dash));
}

// The byte of the From value at `first` or later as the file name holds it. "/" and NUL would
// lead out of the mail folder or end the name. ":" is where a Maildir reader cuts a name to add
// its flags (mutt turns "ACME: Alerts..." and "ACME: Billing..." into one name, and keeps one of
// the two files), and "Ops:2,T" would read as the trashed flag. Control bytes and DEL run as
// commands in a terminal that lists the folder. A leading "." hides the file from mail readers.
// Each becomes "_"; MAIL:from keeps the value as it is.
char nameByte(char c, bool first) {
  unsigned char byte = static_cast<unsigned char>(c);
  if (c == '/' || c == ':' || byte < 0x20 || byte == 0x7F || (first && c == '.')) return '_';
  return c;
}

// The name "<emailDir><from><seconds>_<counter>" for one try, or false when the last component
// cannot be made to fit. The From value's bytes are those of nameByte(). It is cut so that the
// last component stays within
// NAME_WITH_FROM_MAX_BYTES; what the mail folder itself puts there, the time and the counter are
// never cut.
bool getFileName(const std::string& emailDir, const std::string& from, long seconds, int counter,
                  std::string* name) {
  std::string suffix = std::to_string(seconds) + "_" + std::to_string(counter);
  size_t slash = emailDir.rfind('/');
  size_t folderTail = slash == std::string::npos ? emailDir.size() : emailDir.size() - slash - 1;
  size_t fixed = folderTail + suffix.size();
  if (fixed > NAME_MAX_BYTES) return false;
  size_t keep =
      cutLength(from, fixed < NAME_WITH_FROM_MAX_BYTES ? NAME_WITH_FROM_MAX_BYTES - fixed : 0);
  *name = emailDir;
  for (size_t i = 0; i < keep; ++i) name->push_back(nameByte(from[i], i == 0));
  *name += suffix;
  return true;
}

// The folder a name that begins with `emailDir` lands in, as a reason names it.
std::string folderText(const std::string& emailDir) {
  size_t slash = emailDir.rfind('/');
  return slash == std::string::npos ? "." : emailDir.substr(0, slash + 1);
}

}  // namespace

// Whether the name is free is for the link or rename that gives it to the file to say: both
// refuse a name that anything holds (a link that points nowhere included, which is never written
// through), so a name is never taken from a file that stands there, and no look beforehand can
// be outrun by another filer.
Error nextMailName(const std::string& emailDir, const std::string& from, int counter,
                   long* seconds, std::string* name) {
  if (counter >= MAX_NAME_COUNTER) {
    return Error(Error::Kind::kSystem, "looking for a free file name in " + folderText(emailDir),
                 "every counter up to " + std::to_string(MAX_NAME_COUNTER) + " is taken");
  }
  *seconds = static_cast<long>(time(nullptr));
  if (!getFileName(emailDir, from, *seconds, counter, name)) {
    return Error::fromErrno(Error::Kind::kSystem, "making a file name in " + folderText(emailDir),
                            ENAMETOOLONG);
  }
  return Error();
}

const char EMAIL_TYPE[] = "text/x-email";

MailFile::MailFile(const std::string& emailDir, const FileOptions& options, std::string uid)
    : emailDir_(emailDir),
      options_(options),
      uid_(std::move(uid)),
      arrival_(std::make_unique<Arrival>(options.fingerprint && options.wholeTextDigest)) {
  // The temporary file sits in the mail folder itself, so that the move into place is a rename
  // within one file system.
  size_t slash = emailDir_.rfind('/');
  folder_ = slash == std::string::npos ? "" : emailDir_.substr(0, slash + 1);
}

MailFile::~MailFile() { discard(); }

void MailFile::reserve(size_t length) {
  if (arrival_) arrival_->pending.reserve(std::min(length, SPOOL_WRITE_LENGTH));
}

void MailFile::append(const char* data, size_t length) {
  if (!arrival_) return;
  std::string& pending = arrival_->pending;
  arrival_->headers.scan(data, length);
  // Only the record needs it, and it costs about a millisecond a megabyte.
  if (options_.fingerprint) arrival_->fingerprint.update(data, length);
  size_ += length;
  while (length > 0) {
    size_t start = written_;
    if (pending.empty() && length >= SPOOL_WRITE_LENGTH) {
      // A whole part is written from where it is, without a copy.
      bool ok = writeText(data, SPOOL_WRITE_LENGTH);
      data += SPOOL_WRITE_LENGTH;
      length -= SPOOL_WRITE_LENGTH;
      if (!ok) continue;
    } else {
      size_t take = std::min(length, SPOOL_WRITE_LENGTH - pending.size());
      if (!failed_) pending.append(data, take);
      data += take;
      length -= take;
      if (pending.size() < SPOOL_WRITE_LENGTH) break;
      if (!writeToFile()) {
        pending.clear();
        continue;
      }
    }
    // Left alone, the part would sit in the page cache until the flush that makes the file
    // durable, which would then wait for all of it to reach the device.
    platform::startWriteBack(fd_.get(), static_cast<long long>(start),
                             static_cast<long long>(written_ - start));
  }
}

bool MailFile::createTemporary() {
  if (fd_.valid()) return true;
  if (failed_) return false;
  if (options_.unnamedFiles) {
    if (!options_.fileSystem->createUnnamed(folder_, &fd_).failed()) {
      openOrder_ = openCounter.fetch_add(1) + 1;
      return true;
    }
    // The file system may have no unnamed files; when the folder itself is the trouble, the
    // named try fails the same way.
  }
  return createNamedTemporary();
}

bool MailFile::createNamedTemporary() {
  // The name is hidden, says what it is, and ends in ".tmp" where every mail name ends in
  // digits, so the two never meet.
  int err = EEXIST;
  for (int tries = 0; tries < MAX_TEMP_TRIES; ++tries) {
    std::string name = folder_ + TEMP_PREFIX + std::to_string(getpid()) + "-" +
                       std::to_string(tempCounter.fetch_add(1)) + TEMP_SUFFIX;
    Error error = options_.fileSystem->openAt(AT_FDCWD, name, O_WRONLY | O_CREAT | O_EXCL, 0600,
                                              &fd_, "creating the temporary file");
    if (!error.failed()) {
      openOrder_ = openCounter.fetch_add(1) + 1;
      tempName_ = name;
      return true;
    }
    err = error.errnoValue();
    if (err != EEXIST) break;
  }
  fail("creating the temporary file", err);
  return false;
}

bool MailFile::writeToFile() {
  std::string& pending = arrival_->pending;
  if (!writeText(pending.data(), pending.size())) return false;
  pending.clear();
  return true;
}

bool MailFile::writeText(const char* data, size_t length) {
  // After a failed write the file's end is unknown, so nothing more may go after it.
  if (failed_ || !createTemporary()) return false;
  Error error = options_.fileSystem->write(fd_.get(), data, length, "");
  if (error.failed()) {
    fail("writing the temporary file", error.errnoValue());
    return false;
  }
  written_ += length;
  return true;
}

void MailFile::fail(const std::string& doing, int err) {
  if (!failure_.failed()) {
    failure_ = Error::fromErrno(Error::Kind::kSystem,
                                doing + " in " + (folder_.empty() ? "." : folder_), err);
  }
  failed_ = true;
}

void MailFile::discard() {
  fd_.reset();
  // Nothing else can be done about a temporary that cannot be removed: the next run in this
  // folder removes it (removeDeadTemporaries()).
  if (!tempName_.empty()) (void)options_.fileSystem->remove(AT_FDCWD, tempName_, "removing " + tempName_);
  tempName_.clear();
}

Error MailFile::setAttributesOnFile() {
  const std::string type = EMAIL_TYPE;
  const std::string status = "New";
  const std::string from = this->from();
  const std::string replyTo = this->replyTo();
  const std::string subject = this->subject();
  const std::pair<const char*, const std::string*> attributes[] = {{"mime_type", &type},
                                                                   {"MAIL:from", &from},
                                                                   {"MAIL:reply", &replyTo},
                                                                   {"MAIL:subject", &subject},
                                                                   {"MAIL:status", &status}};
  Error failure;
  for (const auto& attribute : attributes) {
    // An empty value is left out.
    if (attribute.second->empty()) continue;
    Error error = options_.fileSystem->setAttribute(fd_.get(), attribute.first, *attribute.second);
    if (!failure.failed()) failure = error;
  }
  return failure;
}

void MailFile::complete() { complete(nullptr, 0); }

void MailFile::complete(const char* data, size_t length) {
  if (!arrival_) return;
  // The last bytes go out from where they are when nothing waits before them.
  bool direct = data != nullptr && arrival_->pending.empty() && length < SPOOL_WRITE_LENGTH;
  if (direct) {
    arrival_->headers.scan(data, length);
    if (options_.fingerprint) arrival_->fingerprint.update(data, length);
    size_ += length;
  } else if (data != nullptr) {
    append(data, length);
  }
  // A text whose digests could not be computed gets no entry: it is filed as if there were no
  // record.
  known_ = options_.fingerprint && arrival_->fingerprint.finish(&digests_);
  bool ok = direct ? writeText(data, length) : writeToFile();
  // Set on the file before it has a mail name, so that it never stands there without its type,
  // and so that the flush before the name makes them durable with the text.
  if (ok && !options_.toolsSetAttributes) {
    Error error = setAttributesOnFile();
    if (error.failed()) {
      attributeFailure_ = error.within(Error::Kind::kAttributes,
                                       "a message is filed without its type or a mail attribute");
    }
  }
  if (ok && !tempName_.empty()) {
    // Some file systems (NFS among them) report a failed write only at close, and the file must
    // not stand under a mail name before it is known whole. The flush still needs it open.
    if (!fd_.close()) {
      fail("closing the temporary file", errno);
    } else {
      Error error = options_.fileSystem->openAt(AT_FDCWD, tempName_, O_RDONLY | O_NOFOLLOW, 0,
                                                &fd_, "opening the temporary file again");
      if (error.failed()) fail("opening the temporary file again", error.errnoValue());
    }
  }
  if (failed_) discard();
  // The file may wait a while for its name: it keeps no more than its header values.
  from_ = arrival_->headers.getFromAddress();
  replyTo_ = arrival_->headers.getReplyToAddress();
  subject_ = arrival_->headers.getSubject();
  arrival_.reset();
}

Error MailFile::failure() const {
  if (!failed_) return Error();
  return failure_.within(Error::Kind::kMailFolder,
                         "this message is not filed and stays on the server");
}

Error MailFile::takeName() {
  Error error = tempName_.empty()
                    ? options_.fileSystem->nameUnnamed(fd_.get(), chosenName_)
                    : options_.fileSystem->renameNoReplace(AT_FDCWD, tempName_, chosenName_);
  if (error.failed()) return error;
  // The file is the mail file now, no longer ours to remove.
  tempName_.clear();
  name_ = chosenName_;
  return Error();
}

void removeDeadTemporaries(const std::string& emailDir) {
  size_t slash = emailDir.rfind('/');
  std::string folder = slash == std::string::npos ? "" : emailDir.substr(0, slash + 1);
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  long self = static_cast<long>(getpid());
  while (dirent* entry = readdir(dir)) {
    long owner = temporaryOwner(entry->d_name);
    // A run of our pid that is not us is a dead one whose pid came round again: nothing of ours
    // is there yet.
    if (owner > 0 && (owner == self || !platform::processAlive(owner))) {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

Error checkMailFolder(const std::string& emailDir) {
  const std::string folder = folderText(emailDir);
  Error error = platform::checkWritableFolder(folder);
  if (!error.failed()) return Error();
  return Error(Error::Kind::kMailFolder, "the mail folder " + folder + " cannot take mail",
               error.reason(), error.errnoValue());
}

bool fileHoldsText(const std::string& name, bool wholeText, const Digest& digest, uint64_t size,
                   UniqueFd* fd) {
  UniqueFd file(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info;
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (wholeText ? static_cast<uint64_t>(info.st_size) != size
                 : static_cast<uint64_t>(info.st_size) < size)) {
    return false;
  }
  Fingerprint fingerprint(wholeText);
  char buffer[65536];
  for (;;) {
    ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    fingerprint.update(buffer, static_cast<size_t>(got));
  }
  TextDigests digests;
  if (!fingerprint.finish(&digests)) return false;
  bool same = wholeText ? digests.wholeText == digest && digests.wholeSize == size
                        : digests.fingerprint == digest && digests.fingerprintSize == size;
  if (same) *fd = std::move(file);
  return same;
}
