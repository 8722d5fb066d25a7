// The record's file as a log of lines (record_format): read from its start a line at a time,
// added to at its end (a line cut short by a failed write is cut off again), read back a line at
// a time by offset, and written anew under a temporary name that is flushed and moved into place.
// Every call on the disk goes through the FileSystem the log is given.
#ifndef MAILTRAWL_RECORD_LOG_H_
#define MAILTRAWL_RECORD_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "file_system.h"
#include "unique_fd.h"

// A line longer than this is not one the record writes (a name is at most a path's length).
const size_t MAX_LINE_LENGTH = 64 * 1024;

// Reads a file from its start, one line at a time, in large reads. Lines are handed out without
// their line feed; a last line without one is not handed out (torn() says it was there).
class LineReader {
 public:
  LineReader(FileSystem* fileSystem, int fd);

  // The next whole line and its offset; false at the end of the file, or when it could not be
  // read (error()), or when a line is too long (tooLong()).
  bool next(const char** data, size_t* length, uint64_t* offset);
  // After next() came to the end: whether bytes without a line feed followed the last line.
  bool torn() const { return end_ > begin_; }
  // The offset just past the last line handed out.
  uint64_t wholeEnd() const { return base_ + begin_; }
  // What the bytes left after the last whole line are (the start of a header, for one).
  const char* rest() const { return buffer_.data() + begin_; }
  size_t restLength() const { return end_ - begin_; }
  // The errno value of a read that failed; 0 when none did.
  int error() const { return error_; }
  bool tooLong() const { return tooLong_; }

 private:
  FileSystem* fileSystem_;
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // The offset of buffer_[0], and where the next read starts.
  uint64_t base_ = 0;
  uint64_t readAt_ = 0;
  bool eof_ = false;
  int error_ = 0;
  bool tooLong_ = false;
};

// The file of one record, `name` in the folder open as `folder`.
class RecordLog {
 public:
  RecordLog() = default;
  RecordLog(FileSystem* fileSystem, UniqueFd folder, const std::string& folderPath,
            const std::string& name);

  FileSystem* fileSystem() const { return fileSystem_; }
  int folder() const { return folder_.get(); }
  const std::string& folderPath() const { return folderPath_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  // The folder, for a log of the same file begun afresh.
  UniqueFd takeFolder() { return std::move(folder_); }

  // Opens `name` in the folder as it stands, for reading and adding lines, or for reading only
  // where it may not be written (a write will fail and say so). The failure keeps the errno
  // value: ENOENT when there is none.
  Error openFile(const std::string& name, bool forWriting, UniqueFd* fd) const;
  // Takes `fd` (the log's file, from openFile()) as the log, its whole lines ending at `end`.
  void use(UniqueFd fd, uint64_t end);
  // The whole lines end at `end` (what follows is to be cut off).
  void setEnd(uint64_t end) { end_ = end; }
  bool isOpen() const { return file_.valid(); }
  int fd() const { return file_.get(); }
  // Where the whole lines end: where the next line goes.
  uint64_t end() const { return end_; }
  // The offset at which the next line added will start (after the header, in a new file).
  uint64_t nextLineStart() const;
  // Cuts what follows `end` off the file (a line cut short, a header a killed run began).
  Error cutTo(uint64_t end);

  // Adds `text` (whole lines) to the end of the file, and the header first to a file without
  // one; the file is made (mode 0600) when it does not stand yet. On failure nothing is added;
  // *spoiled is set when what was partly written could not be cut off again, so that no line
  // may follow it.
  Error append(const std::string& text, bool* spoiled);
  // The line at `offset`, without its line feed; false when it cannot be read.
  bool lineAt(uint32_t offset, std::string* line) const;
  // Makes the lines added so far durable, and the file's name with them when the log made it.
  Error sync();

  // Moves `name` aside to "<name>.damaged-<seconds since the epoch>" (then "-1", "-2", ...: a name
  // that exists is never replaced); *aside gets the name it took.
  Error moveAside(const std::string& name, std::string* aside) const;
  // Removes `name` from the folder.
  Error remove(const std::string& name) const;
  // Makes the folder's names durable.
  Error syncFolder() const;
  // Removes what a run killed while writing the log anew left behind.
  void removeLeftover() const;

  // The log written anew under the temporary name "<name>.new".
  class Rewrite {
   public:
    // Adds a whole line; its offset in the new file.
    uint32_t put(const std::string& line);
    // Whether the new file is too large for the offsets the record keeps.
    bool tooLarge() const { return written_ + pending_.size() > UINT32_MAX - MAX_LINE_LENGTH; }
    // The first failure to write it.
    const Error& error() const { return error_; }
    void fail(const Error& error) {
      if (!error_.failed()) error_ = error;
    }

   private:
    friend class RecordLog;
    void flush();

    FileSystem* fileSystem_ = nullptr;
    UniqueFd out_;
    std::string path_;
    std::string pending_;
    uint64_t written_ = 0;
    Error error_;
  };
  // Begins the new file, its header written.
  Error beginRewrite(Rewrite* rewrite) const;
  // Flushes the new file, moves it into place and flushes the folder, so that a power cut leaves
  // one or the other whole; the log is the new file then. On failure the new file is removed
  // and the log stays as it was.
  Error finishRewrite(Rewrite* rewrite);
  // Removes the new file: it is not to be used.
  void abandonRewrite(Rewrite* rewrite) const;

 private:
  FileSystem* fileSystem_ = nullptr;
  UniqueFd folder_;
  std::string folderPath_;
  std::string name_;
  std::string path_;
  // Open for reading and adding lines; offsets up to end_ hold whole lines.
  UniqueFd file_;
  uint64_t end_ = 0;
  // Lines were added since the last sync; the file was made (its name is not durable yet).
  bool unsynced_ = false;
  bool created_ = false;
};

#endif  // MAILTRAWL_RECORD_LOG_H_
