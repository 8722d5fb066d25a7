#include "record_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "record_format.h"

namespace {

// How much of the file is read at a time.
const size_t READ_CHUNK_LENGTH = 256 * 1024;
// Written out once this much has gathered while the log is written anew.
const size_t WRITE_CHUNK_LENGTH = 64 * 1024;

}  // namespace

// ---- LineReader -----------------------------------------------------------------------------

LineReader::LineReader(FileSystem* fileSystem, int fd)
    : fileSystem_(fileSystem), fd_(fd), buffer_(READ_CHUNK_LENGTH) {}

bool LineReader::next(const char** data, size_t* length, uint64_t* offset) {
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const void* found = std::memchr(start, '\n', end_ - begin_);
    if (found != nullptr) {
      *data = start;
      *length = static_cast<size_t>(static_cast<const char*>(found) - start);
      *offset = base_ + begin_;
      begin_ += *length + 1;
      return true;
    }
    if (eof_ || error_ != 0) return false;
    if (end_ - begin_ > MAX_LINE_LENGTH) {
      tooLong_ = true;
      return false;
    }
    // The start of the unfinished line goes to the front, then more is read behind it.
    std::memmove(buffer_.data(), start, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
    size_t got = 0;
    Error error = fileSystem_->readAt(fd_, buffer_.data() + end_, buffer_.size() - end_,
                                      static_cast<long long>(readAt_), &got, "reading");
    if (error.failed()) {
      error_ = error.errnoValue() != 0 ? error.errnoValue() : EIO;
    } else if (got == 0) {
      eof_ = true;
    } else {
      end_ += got;
      readAt_ += got;
    }
  }
}

// ---- RecordLog ------------------------------------------------------------------------------

RecordLog::RecordLog(FileSystem* fileSystem, UniqueFd folder, const std::string& folderPath,
                     const std::string& name)
    : fileSystem_(fileSystem),
      folder_(std::move(folder)),
      folderPath_(folderPath),
      name_(name),
      path_(folderPath + "/" + name) {}

Error RecordLog::openFile(const std::string& name, bool forWriting, UniqueFd* fd) const {
  const std::string doing = "opening " + folderPath_ + "/" + name;
  // Not a FIFO's reader, and never through a link: O_NONBLOCK and O_NOFOLLOW.
  Error error;
  if (forWriting) {
    error = fileSystem_->openAt(folder_.get(), name, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK,
                                0, fd, doing);
    if (!error.failed() || (error.errnoValue() != EACCES && error.errnoValue() != EROFS)) {
      return error;
    }
  }
  // Read, though a write will fail and say so.
  return fileSystem_->openAt(folder_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd,
                             doing);
}

void RecordLog::use(UniqueFd fd, uint64_t end) {
  file_ = std::move(fd);
  end_ = end;
}

uint64_t RecordLog::nextLineStart() const {
  return end_ == 0 ? std::strlen(RECORD_HEADER) + 1 : end_;
}

Error RecordLog::cutTo(uint64_t end) {
  Error error = fileSystem_->truncate(file_.get(), static_cast<long long>(end),
                                      "cutting " + path_ + " short");
  if (!error.failed()) end_ = end;
  return error;
}

Error RecordLog::append(const std::string& text, bool* spoiled) {
  if (!file_.valid()) {
    Error error = fileSystem_->openAt(folder_.get(), name_,
                                      O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600, &file_,
                                      "creating " + path_);
    if (error.failed()) return error;
    created_ = true;
    end_ = 0;
  }
  std::string withHeader;
  const std::string* out = &text;
  if (end_ == 0) {
    withHeader = std::string(RECORD_HEADER) + "\n" + text;
    out = &withHeader;
  }
  if (end_ + out->size() > UINT32_MAX - MAX_LINE_LENGTH) {
    return Error::fromErrno(Error::Kind::kSystem, "adding to " + path_, EFBIG);
  }
  Error error = fileSystem_->write(file_.get(), out->data(), out->size(), "adding to " + path_);
  if (error.failed()) {
    // A line cut short would spoil the lines after it.
    if (fileSystem_->truncate(file_.get(), static_cast<long long>(end_), "adding to " + path_)
            .failed()) {
      *spoiled = true;
    }
    return error;
  }
  end_ += out->size();
  unsynced_ = true;
  return Error();
}

bool RecordLog::lineAt(uint32_t offset, std::string* line) const {
  line->clear();
  char buffer[1024];
  uint64_t at = offset;
  while (line->size() < MAX_LINE_LENGTH) {
    size_t got = 0;
    if (fileSystem_->readAt(file_.get(), buffer, sizeof buffer, static_cast<long long>(at), &got,
                            "reading " + path_)
            .failed() ||
        got == 0) {
      return false;
    }
    const void* end = std::memchr(buffer, '\n', got);
    if (end != nullptr) {
      line->append(buffer, static_cast<size_t>(static_cast<const char*>(end) - buffer));
      return true;
    }
    line->append(buffer, got);
    at += got;
  }
  return false;
}

Error RecordLog::sync() {
  if (!unsynced_) return Error();
  Error error = fileSystem_->sync(file_.get(), FileSystem::SyncTarget::kFile, "flushing " + path_);
  // A file made in this run is named in the folder: the folder must be flushed too.
  if (!error.failed() && created_) error = syncFolder();
  if (error.failed()) return error;
  unsynced_ = false;
  created_ = false;
  return Error();
}

Error RecordLog::moveAside(const std::string& name, std::string* aside) const {
  const std::string base =
      name + ".damaged-" + std::to_string(static_cast<long long>(time(nullptr)));
  *aside = base;
  Error moved;
  for (int n = 1; n <= 100; ++n) {
    moved = fileSystem_->renameNoReplace(folder_.get(), name, *aside);
    if (!moved.failed() || moved.errnoValue() != EEXIST) break;
    *aside = base + "-" + std::to_string(n);
  }
  return moved;
}

Error RecordLog::remove(const std::string& name) const {
  return fileSystem_->remove(folder_.get(), name, "removing " + folderPath_ + "/" + name);
}

Error RecordLog::syncFolder() const {
  return fileSystem_->sync(folder_.get(), FileSystem::SyncTarget::kFolder,
                           "flushing " + folderPath_);
}

void RecordLog::removeLeftover() const {
  // Nothing there, mostly: that is no failure.
  Error ignored = fileSystem_->remove(folder_.get(), name_ + ".new", "removing");
  (void)ignored;
}

// ---- Writing the log anew -------------------------------------------------------------------

uint32_t RecordLog::Rewrite::put(const std::string& line) {
  uint32_t offset = static_cast<uint32_t>(written_ + pending_.size());
  pending_ += line;
  if (pending_.size() >= WRITE_CHUNK_LENGTH) flush();
  return offset;
}

void RecordLog::Rewrite::flush() {
  if (error_.failed() || pending_.empty()) return;
  error_ = fileSystem_->write(out_.get(), pending_.data(), pending_.size(), "writing " + path_);
  written_ += pending_.size();
  pending_.clear();
}

Error RecordLog::beginRewrite(Rewrite* rewrite) const {
  rewrite->fileSystem_ = fileSystem_;
  rewrite->path_ = path_ + ".new";
  Error error = fileSystem_->openAt(folder_.get(), name_ + ".new",
                                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600,
                                    &rewrite->out_, "creating " + rewrite->path_);
  if (error.failed()) return error;
  rewrite->pending_ = std::string(RECORD_HEADER) + "\n";
  return Error();
}

Error RecordLog::finishRewrite(Rewrite* rewrite) {
  rewrite->flush();
  Error error = rewrite->error_;
  // Flushed before it replaces the old record, and the folder after, so that a power cut leaves
  // one or the other whole.
  if (!error.failed()) {
    error = fileSystem_->sync(rewrite->out_.get(), FileSystem::SyncTarget::kFile,
                              "flushing " + rewrite->path_);
  }
  if (!error.failed()) {
    error = fileSystem_->rename(folder_.get(), name_ + ".new", name_,
                                "moving " + rewrite->path_ + " into place");
  }
  if (!error.failed()) error = syncFolder();
  if (error.failed()) {
    abandonRewrite(rewrite);
    return error;
  }
  rewrite->out_.reset();
  file_.reset();
  Error reopened = fileSystem_->openAt(folder_.get(), name_, O_RDWR | O_APPEND | O_NOFOLLOW, 0,
                                       &file_, "opening " + path_);
  // Without it, the record is written anew again at the next save.
  (void)reopened;
  end_ = rewrite->written_;
  unsynced_ = false;
  created_ = false;
  return Error();
}

void RecordLog::abandonRewrite(Rewrite* rewrite) const {
  rewrite->out_.reset();
  // Gone already when it was moved into place.
  Error ignored = fileSystem_->remove(folder_.get(), name_ + ".new", "removing");
  (void)ignored;
}
