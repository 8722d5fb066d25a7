// The filing of a session's messages beside its download, so that the session reads on while
// the disk works. Who does what:
//   - the session thread hands each message's text over as it arrives (begin(), append(),
//     finish()); it owns the message's MailFile until the text's last part goes to a writer.
//   - FILING_THREADS writers put the texts into their files, with their types and attributes,
//     several messages at once. Every part of one message goes to the same writer, in order.
//   - one committer owns the mail folder (and through it the record) from start() on. Round after
//     round it takes the written files in the order they were handed over, matches them with the
//     record, has their texts made durable, makes their record entries durable, gives them their
//     names, and puts what became of each message into the transcript at the place where the
//     session handed it over (transcript::hold()), so the transcript stays the one of a session
//     that files each message before the next command.
//   - two long-lived round workers: the flusher makes a round's texts durable
//     (MailFolder::syncRound()), the namer gives a round whose record entries are durable its
//     names (MailFolder::nameRound()). So round N+1's texts go to the disk while round N is
//     named and the committer takes more files.
// The session reaches the record only while the filing is at rest: before the first message is
// handed over, and after flush() until the next one.
#ifndef MAILTRAWL_FILER_H_
#define MAILTRAWL_FILER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "exit_status.h"
#include "mail_file.h"
#include "mail_folder.h"
#include "transcript.h"

// How many threads write message texts into their files at once: creating a file, writing it
// and setting five attributes cost the kernel far more than receiving the text.
const size_t FILING_THREADS = 4;
// How many bytes of text may wait to be written before the session waits for the writers.
const size_t MAX_QUEUED_BYTES = 512 * 1024;
// How many buffers of a part's length (SPOOL_WRITE_LENGTH) are kept for the next parts.
const size_t MAX_SPARE_PARTS = 2;

class Filer {
 public:
  // What became of one message of the download.
  struct Outcome {
    bool filed = false;  // filed in this run, or found filed by an earlier run
    long entry = -1;     // its entry in the record; -1 for none
  };

  // Files into `folder`, which must outlive the filer; the failures its lines report count for
  // the run's exit status in their places in the transcript. No thread starts before start() or
  // the first message: until then the folder may still be set up (or replaced), and is the
  // caller's.
  explicit Filer(MailFolder* folder);
  // Ends the threads (one flag, then joins); what was not filed yet is removed and stays
  // unfiled.
  ~Filer();
  Filer(const Filer&) = delete;
  Filer& operator=(const Filer&) = delete;

  // Starts the threads (begin() does, if need be); from then on the folder is the committer's.
  void start();
  // Message n's text begins; it is to be filed under a name that begins with `emailDir`, the
  // record knows it by the server's unique id `uid` ("" for none), and it is about `sizeHint`
  // bytes long (0: not known). Waits while the filing holds as many messages
  // as it may hold files open (MailFolder::heldFilesLimit()). False when a stop signal came
  // while it waited: nothing was begun.
  bool begin(long n, const std::string& emailDir, const std::string& uid, size_t sizeHint);
  // The next bytes of the text begun last. Waits while MAX_QUEUED_BYTES wait to be written.
  void append(const char* data, size_t length);
  // The text begun last is whole: it is handed over, and what its filing comes to goes into the
  // transcript here. False when a stop signal came while the text waited to be handed over:
  // then nothing of it is filed.
  bool finish();
  // The text begun last did not arrive whole: nothing of it is filed.
  void abandon();

  // What a flush came to: MailFolder::flushFiled(), takeUnfiled() and takeRecordFailure(), and
  // the record written anew.
  struct Flushed {
    Error error;
    Error unfiled;
    Error record;
  };
  // Waits until every message handed over is done with (filed, found filed before, or not
  // filed), then makes everything filed durable, then the record: the entries of files the
  // flush covered count as durable from then on and, when `downloadComplete`, the entries that
  // no message of this run matched are dropped (StateRecord::keepOnlyThisRun()).
  Flushed flush(bool downloadComplete = false);
  // The mailbox holds `count` messages (call it before the first begin()).
  void expect(long count);
  // Message n was filed by an earlier run, as entry `entry` of the record says: it is not handed
  // over.
  void noteFiledBefore(long n, long entry);
  // A file an earlier run filed that the record counts only while it stands: the committer holds
  // it for the flush like a file filed now (MailFolder::filedBefore()).
  void holdEarlier(EarlierFile file);
  // What became of message n: valid after flush() for the messages handed over; not filed when
  // it was never handed over (nor noted filed before).
  Outcome outcome(long n) const;
  // Whether this is the first failure to write the record in this run: the transcript says so
  // once. The filer claims it for the messages it files.
  bool claimRecordReport();
  // Whether the filing stopped for good (MailFolder::withholding()): the record cannot be
  // written and names need it. Nothing handed over from then on is filed. Any thread.
  bool withholding() const { return withholding_.load(); }

 private:
  // A part of one message's text for the writer of that message. Every part names the file it
  // goes into; the last part (or the one that gives the text up) brings the file itself, which
  // keeps the others' pointer valid: one writer does a message's parts in order.
  struct Job {
    uint64_t seq;
    MailFile* file;
    std::unique_ptr<MailFile> owned;
    std::string data;
    bool last;
    bool abandoned;
  };
  struct Writer {
    std::deque<Job> jobs;
    std::condition_variable wake;
    std::thread thread;
  };
  // A message handed over, by its number in the order of hand-over.
  struct Handed {
    long n;
    transcript::Place place = 0;
    bool placed = false;
    // Its lines, when they wait for its round (with the attribute tools, which run once it has
    // its name).
    std::string lines;
    ExitStatus status;
    bool done = false;
  };
  // A text written, for the committer; no file when it was given up.
  struct Ready {
    uint64_t seq;
    std::unique_ptr<MailFile> file;
  };

  // A long-lived worker that does one thing to each round it is given, in order, and hands the
  // round back to the committer.
  struct RoundWorker {
    std::deque<std::unique_ptr<MailFolder::Round>> rounds;
    std::condition_variable wake;
    std::thread thread;
    // Rounds given to it and not handed back yet.
    size_t busy = 0;
  };
  // A round a worker handed back: synced, or named.
  struct Returned {
    std::unique_ptr<MailFolder::Round> round;
    bool named;
  };

  void runWriter(Writer* writer);
  void runCommitter();
  void runRoundWorker(RoundWorker* worker, bool names);
  // Takes the complete file of `ready` into the folder (committer, unlocked).
  void take(Ready ready);
  // Whether a round should start now: the flusher is free, files wait, and a round is due or
  // the flush waits for the last of them (committer, under the lock).
  bool roundWanted() const;
  // Hands the files that wait to the flusher as a round (committer, under the lock).
  void startRound();
  // Hands a round to a worker (under the lock).
  void give(RoundWorker* worker, std::unique_ptr<MailFolder::Round> round);
  // Settles what the files of a named round came to (committer, unlocked).
  void finishRound(std::unique_ptr<MailFolder::Round> round);
  // Everything handed over is done with: the flush itself (committer, unlocked).
  Flushed flushAll(bool downloadComplete);
  // Message `seq` is done with (under the lock).
  void done(uint64_t seq, const Outcome& outcome);
  // The transcript lines of a filing as far as they are known (the once-a-run lines only once),
  // and the exit status their first failure makes.
  struct Lines {
    std::string text;
    ExitStatus status;
  };
  Lines linesOf(const FilingResult& result);
  // An empty buffer with room for `length` bytes: a spare one for a whole part (under the lock).
  std::string takeBuffer(size_t length);
  // Hands the session's gathered part to its writer, waiting for room (session thread).
  bool push(bool last, bool abandoned);
  // Waits on sessionWake_ for a moment (under `lock`); false once a stop signal came.
  bool waitForRoom(std::unique_lock<std::mutex>* lock);

  // The committer's from start() on.
  MailFolder* folder_;
  // Taken from the folder at start(), for the session's use: how the mail files are written
  // (the record only ever wants less of a text once the filing has begun), how many files the
  // filing may hold, whether the tools set the attributes.
  FileOptions fileOptions_;
  size_t limit_ = 1;
  bool usesTools_ = false;
  bool started_ = false;

  mutable std::mutex mutex_;
  // Set once, by the destructor: every thread ends at its next look.
  bool stopping_ = false;
  std::vector<std::unique_ptr<Writer>> writers_;
  size_t queuedBytes_ = 0;
  // Buffers of whole parts the writers are done with, for the session's next parts.
  std::vector<std::string> spare_;
  std::thread committer_;
  std::condition_variable committerWake_;
  // Texts written, in any order; the committer takes them in order of hand-over.
  std::vector<Ready> ready_;
  // Files of earlier runs for the committer to hold.
  std::vector<EarlierFile> earlier_;
  uint64_t nextSeq_ = 0;
  uint64_t committerNext_ = 0;
  // The round workers, and the rounds they handed back, oldest first.
  RoundWorker flusher_;
  RoundWorker namer_;
  std::deque<Returned> returned_;
  // handed_[i] is the message handed over as handedBase_ + i; those done go from the front.
  std::deque<Handed> handed_;
  uint64_t handedBase_ = 0;
  size_t inFlight_ = 0;
  std::condition_variable sessionWake_;
  bool flushWanted_ = false;
  bool flushDownloadComplete_ = false;
  bool flushDone_ = false;
  Flushed flushed_;
  // What became of message n, at n - 1: 0 not filed, 1 filed without a record entry, entry + 2
  // filed with that entry. A mailbox of many messages makes many of them.
  std::vector<int32_t> outcomes_;
  bool attributesReported_ = false;
  bool recordReported_ = false;
  // The folder's withholding(), for the session to see (set by the committer).
  std::atomic<bool> withholding_{false};

  // The session's message in progress (session thread only); its file until its last part goes.
  std::unique_ptr<MailFile> current_;
  uint64_t currentSeq_ = 0;
  bool currentBegun_ = false;
  bool currentPushed_ = false;
  bool currentStopped_ = false;
  std::string part_;
};

#endif  // MAILTRAWL_FILER_H_
