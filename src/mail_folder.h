// The run's filing into the mail folder, across messages: the attribute tools, the name counter
// that carries over from one message to the next, the record of what was filed before, and the
// order on disk. A mail file gets its name only once its text and attributes are on stable
// storage and its record entry is too, so that a power cut at any moment leaves no empty or
// partial file under a mail name, and no file the record does not know of. That takes flushes,
// and they are done for many files at once, in rounds; the flush before the server deletes
// anything makes the names durable as well.
#ifndef MAILTRAWL_MAIL_FOLDER_H_
#define MAILTRAWL_MAIL_FOLDER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "file_system.h"
#include "mail_file.h"
#include "state_record.h"
#include "unique_fd.h"

// How long settype or addattr may take on one mail file before it is killed.
const int TOOL_TIMEOUT_MS = 10000;
// A round is due once this many files wait for it (one who waits longer than a round takes to
// sync makes a larger round), or once the first of them has waited ROUND_DELAY_MS: so that mail
// appears in the folder while a slow download goes on, and a round is never one message's.
const size_t MIN_ROUND_FILES = 64;
const int ROUND_DELAY_MS = 500;

class MailFolder {
 public:
  // How the files of a round, and at the flush the names, are made durable.
  enum class FlushWay {
    // As this run's files and their file system need: a round of a few files, or files on a
    // file system reached over a network, file by file; a larger round on a local file system
    // with one flush of the whole file system, which makes every file durable in one commit of
    // its journal (other programs' unwritten data on it may make that flush take longer, never
    // cost this run more work).
    CHEAPER,
    EACH_FILE,
    FILE_SYSTEM,
  };
  // A round of fewer files than this is flushed file by file (FlushWay::CHEAPER).
  static constexpr size_t MIN_WHOLE_FLUSH_FILES = 4;

  // Looks settype and addattr up on $PATH (once: keep the result for the whole run). The tools
  // are used only when both are found.
  static MailFolder Create();
  // With explicit tool paths; the tools are used iff both are non-empty, otherwise the filer
  // writes extended attributes itself.
  MailFolder(std::string settypePath, std::string addattrPath);
  ~MailFolder();
  MailFolder(MailFolder&&) noexcept;
  MailFolder& operator=(MailFolder&&) noexcept;
  MailFolder(const MailFolder&) = delete;
  MailFolder& operator=(const MailFolder&) = delete;

  bool usesTools() const { return !settypePath_.empty() && !addattrPath_.empty(); }
  const std::string& settypePath() const { return settypePath_; }
  const std::string& addattrPath() const { return addattrPath_; }

  // Runs the attribute tools on the named mail file: its type, then each attribute that has a
  // value. The first that failed is noted on the file.
  void runTools(MailFile* file);
  // Runs the tool at `path` with `args` and waits for it to end, at most the tool bound; one
  // that is still running then is killed. No failure when it ran to its end (its exit status is
  // not judged); otherwise why not ("running <path>: <errno text>", "<path> did not finish
  // within 10 seconds ..."). A tool that had to be killed is not started again in this run, so
  // that a hanging tool costs the run one bound, not one per message.
  Error runTool(const std::string& path, const std::vector<std::string>& args);
  // Replaces the tool bound of TOOL_TIMEOUT_MS (for a test).
  void setToolTimeout(int timeoutMs) { toolTimeoutMs_ = timeoutMs; }

  // Whether a mail file is written without a name until it is filed, where the file system
  // allows (the default), so that a run that dies leaves nothing behind. Off, it is written
  // under a hidden temporary name, as on file systems that do not allow it.
  bool unnamedFiles() const { return unnamedFiles_; }
  void setUnnamedFiles(bool use) { unnamedFiles_ = use; }

  // The file system every mail file is written to, flushed and named on (FileSystem::real() by
  // default). It must outlive the filing, and be set before the first mail file is made.
  void setFileSystem(FileSystem* fileSystem) { fileSystem_ = fileSystem; }
  FileSystem* fileSystem() const { return fileSystem_; }

  // The record that every filing consults and adds to; nullptr (the default) for none. It must
  // outlive the filing. The record asks the folder whether a file it filed still holds its text
  // (holdsText).
  void useRecord(StateRecord* record) {
    record_ = record;
    if (record != nullptr) record->setTextCheck(&MailFolder::holdsText);
  }
  // Whether the file that `entry` names still stands with the entry's text; if so *fd gets it
  // open for reading (a StateRecord's TextCheck).
  static bool holdsText(const RecordEntry& entry, UniqueFd* fd) {
    return fileHoldsText(entry.name, entry.kind == RecordEntry::Kind::kWholeText, entry.digest,
                         entry.size, fd);
  }
  StateRecord* record() const { return record_; }
  // Whether a file gets its name only once its record entry is durable, and the filing stops
  // when the record cannot be written (with mail left on the server: a file the record does
  // not know would be filed again by every later run, and its message stays on the server for
  // the next run to file). Off, the default, the files of a round whose entries could not be
  // made durable are named all the same, as without a record: when mail is deleted, no later
  // run meets them again.
  void setNamesNeedRecord(bool need) { namesNeedRecord_ = need; }
  // Whether the filing stopped for good in this run (names need the record, and it could not
  // be written): every file taken or waiting from then on is withheld, not filed.
  bool withholding() const { return withholding_; }

  // How the mail files of this folder are written (for the MailFile of each message).
  FileOptions fileOptions() const {
    FileOptions options;
    options.unnamedFiles = unnamedFiles_;
    options.toolsSetAttributes = usesTools();
    options.fingerprint = record_ != nullptr;
    options.wholeTextDigest = record_ != nullptr && record_->wantsWholeText();
    options.fileSystem = fileSystem_;
    return options;
  }

  // Everything below is for one thread at a time: the one that files (the filer's committer).
  // MailFile's own work on a file, and syncRound(), which touches nothing but its round, can go
  // on elsewhere.
  //
  // Takes a mail file whose text is whole (MailFile::complete()). When the record holds an entry
  // that counts for its text, it counts as filed (filedBefore) and is dropped; so is a file that
  // is not complete (error). Otherwise it gets the name it is to have and its record entry (not
  // durable yet), and waits for the next round: it is not filed until the round names it.
  FilingResult take(std::unique_ptr<MailFile> file);
  // A file that an earlier run filed and that the record counts only while it stands (see
  // StateRecord::match): held for the flush like a file filed now. Nothing when none is open.
  void filedBefore(EarlierFile file);
  // How many taken files wait for a round.
  size_t waiting() const { return waiting_.size(); }
  // Whether the files that wait are due for a round at `nowMs` (platform::nowMs()):
  // MIN_ROUND_FILES wait (or a round's worth, when that is less), or the oldest has waited
  // ROUND_DELAY_MS. Never with none waiting.
  bool roundDue(long long nowMs) const;
  // When the files that wait will be due at the latest; only with some waiting.
  long long roundDueAtMs() const { return firstWaitingMs_ + ROUND_DELAY_MS; }
  // A round: files taken together, whose texts and attributes go to stable storage at once
  // (each file, several at once, or the file system, once), then the record entries added for
  // them (one flush), then each gets its name.
  struct Round {
    // Where its files are, and how to flush them.
    FileSystem* fileSystem = nullptr;
    FlushWay way = FlushWay::CHEAPER;
    std::vector<std::unique_ptr<MailFile>> files;
    // Why a file is not filed (its sync or its name failed); no failure for the others.
    std::vector<Error> errors;
    // Files done with before their names: their texts may not be durable.
    std::vector<std::unique_ptr<MailFile>> done;
  };
  // Files every file that waits, in one round: beginRound(), syncRound(), readyNames(),
  // nameRound(), finishRound().
  std::vector<std::unique_ptr<MailFile>> fileRound();
  // Takes the files that wait into a round, a round's worth at most (roundFiles()), oldest
  // first.
  Round beginRound();
  // How many files make a round: half of heldFilesLimit(), so that while one round is synced,
  // the next one fills (the one before gets its names meanwhile, which takes far less time).
  size_t roundFiles() const { return std::max<size_t>(1, heldFilesLimit_ / 2); }
  // Makes the texts and attributes of the round's files durable. It touches nothing but the
  // round, so it may run on another thread while the folder's takes more files and names the
  // round before.
  static void syncRound(Round* round);
  // Moves the files whose texts may not be durable to round->done (their failures are for
  // takeUnfiled(), their record entries dropped, the files removed), then makes the record
  // entries of the others durable. When names need the record and it could not be made
  // durable (now or in an earlier round), every file of the round goes to round->done the same
  // way, unnamed and removed, and the filing stops (withholding()).
  void readyNames(Round* round);
  // Gives each file of the round its name. It touches nothing but the round's files, so it may
  // run on another thread.
  static void nameRound(Round* round);
  // Returns the files the round is done with: filed (name() is set), or not (its sync or its
  // name failed; the failure is for takeUnfiled(), the record entry is dropped and the file
  // removed). A file whose name another filer took in the meantime gets the next one and waits
  // for the next round. With the attribute tools, they run on each file once it has its name.
  std::vector<std::unique_ptr<MailFile>> finishRound(Round round);
  // Makes every mail file filed since the last flush, its content, attributes and name, safe on
  // stable storage (files that still wait get their rounds first). No failure when there was
  // nothing to flush or the flush succeeded; otherwise "flushFiled() failed: <what was being
  // flushed>: <why>", for the first file or folder that failed: then what was filed is not known
  // to be durable. Either way the next call starts afresh.
  Error flushFiled();
  // The first mail file a round could not file since the last call: "flushFiled() failed:
  // flushing <name>: <why>" (its text may not be on the disk) or "writeToFile() failed: naming
  // the mail file <name>: <why>". Only that message is not filed.
  Error takeUnfiled();
  // The first failure to make the record's entries durable at a round since the last call
  // ("the record <path> cannot be written: <why>"); the files were named all the same, as
  // they are without a record.
  Error takeRecordFailure();
  // For benchmarks and tests: forces one way to flush.
  void setFlushWay(FlushWay way) { flushWay_ = way; }
  // How many mail files the filing holds open at most: those on their way to a name (a round
  // takes half of them at most, so that one round can be synced while the next fills),
  // and as many again named whose attributes or earlier entries the flush must still make
  // durable (a test sets it small). The default keeps within the process's limit of open files.
  size_t heldFilesLimit() const { return heldFilesLimit_; }
  void setHeldFilesLimit(size_t limit) { heldFilesLimit_ = limit > 0 ? limit : 1; }

  // At most this many files are held open, where the limit of open files allows.
  // Each file on its way costs about a kilobyte of memory besides.
  static constexpr size_t DEFAULT_HELD_FILES_LIMIT = 1024;

 private:
  // A named file whose attributes (set by the tools after it got its name) or whose earlier
  // entry the flush must still make durable.
  struct Held {
    std::string name;
    UniqueFd fd;
  };

  // Gives `file` the name it is to have and its record entry; counter is where the counter
  // starts. A failure when no name can be made.
  Error choose(MailFile* file, int counter, Error* recordError);
  // Notes that `folder` names files that the flush must make durable.
  void namedIn(const std::string& folder);
  // Holds a named file for the flush; makes the held ones durable now once too many are held.
  void hold(const std::string& name, UniqueFd fd);
  // Whether one flush of the whole file system is the way, as `way` says, to make `files` files
  // durable, the file system being the one that holds `fd`.
  static bool flushWhole(FlushWay way, size_t files, int fd);
  // Syncs each held file and closes it; the first failure goes to *failure unless it holds one
  // already.
  void syncEachHeld(Error* failure);
  // Opens `folder` ("" for the current one) for a flush of its names.
  Error openFolder(const std::string& folder, UniqueFd* fd);
  // Notes `error` as the failure the next flush reports, unless one is noted already.
  void noteFailure(const Error& error);
  // Notes `error` as the first file a round could not file, unless one is noted already.
  void noteUnfiled(const Error& error);
  // Drops the file's record entry: it was not filed after all.
  void forget(MailFile* file);
  // Makes the record's entries added so far durable.
  Error flushRecord();

  std::string settypePath_;
  std::string addattrPath_;
  int toolTimeoutMs_ = TOOL_TIMEOUT_MS;
  // Tools killed at the bound in this run.
  std::vector<std::string> hungTools_;
  bool unnamedFiles_ = true;
  StateRecord* record_ = nullptr;
  bool namesNeedRecord_ = false;
  bool withholding_ = false;
  FileSystem* fileSystem_ = FileSystem::real();
  FlushWay flushWay_ = FlushWay::CHEAPER;
  size_t heldFilesLimit_;

  // Files taken and not named yet, oldest first, and when the first of them came.
  std::vector<std::unique_ptr<MailFile>> waiting_;
  long long firstWaitingMs_ = 0;
  // Named files the flush must sync, and the folders that name files named since the last flush.
  std::vector<Held> held_;
  std::vector<std::string> namedFolders_;
  // The first failure since the last flush, which that flush reports; the first file a round
  // could not file; the first failure to flush the record at a round.
  Error failure_;
  Error unfiled_;
  Error recordFailure_;

  // The next counter for each mail folder and From value (by a hash of the two) in the second
  // countersSecond_, past the names this run chose in it.
  std::unordered_map<uint64_t, int> counters_;
  long countersSecond_ = -1;
};

#endif  // MAILTRAWL_MAIL_FOLDER_H_
