// The filing of a session's messages beside its download, so that the session reads on while
// the disk works. The session hands each message's text over as it arrives; writer threads put
// each text into its file, with its type and attributes, several messages at once; one naming
// thread takes the complete files in the order of the download, matches them with the record,
// and files them in rounds (MailFolder::beginRound(), readyNames(), finishRound()), whose
// flushes a syncing thread does (MailFolder::syncRound()) and whose names a linking thread gives
// (MailFolder::nameRound()). What a message's filing comes to, as far as
// it is known once its text is written, is put into the transcript at the place where the
// session handed it over (transcript::hold()), so the transcript stays the one of a session that
// files each message before the next command.
#ifndef MAILTRAWL_FILER_H_
#define MAILTRAWL_FILER_H_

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

class Filer {
 public:
  // What became of one message of the download.
  struct Outcome {
    bool filed = false;  // filed in this run, or found filed by an earlier run
    long entry = -1;     // its entry in the record; -1 for none
  };

  // Files into `folder`, which must outlive the filer; the failures its lines report count for
  // the run's exit status in their places in the transcript. No thread starts before the first
  // message: until then the folder may still be set up (or replaced).
  explicit Filer(MailFolder* folder);
  // Ends the threads; what was not filed yet is removed and stays unfiled.
  ~Filer();
  Filer(const Filer&) = delete;
  Filer& operator=(const Filer&) = delete;

  // Starts the threads (begin() does, if need be); the folder must not change from then on.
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

  // What a flush came to: MailFolder::flushFiled(), takeUnfiled() and takeRecordFailure().
  struct Flushed {
    Error error;
    Error unfiled;
    Error record;
  };
  // Waits until every message handed over is done with (filed, found filed before, or not
  // filed), then makes everything filed durable.
  Flushed flush();
  // The mailbox holds `count` messages (call it before the first begin()).
  void expect(long count);
  // Message n was filed by an earlier run, as entry `entry` of the record says: it is not handed
  // over.
  void noteFiledBefore(long n, long entry);
  // What became of message n: valid after flush() for the messages handed over; not filed when
  // it was never handed over (nor noted filed before).
  Outcome outcome(long n) const;
  // Whether this is the first failure to write the record in this run: the transcript says so
  // once. The filer claims it for the messages it files.
  bool claimRecordReport();

 private:
  // A part of a text for a writer; the first part of a message brings its mail file.
  struct Job {
    uint64_t seq;
    std::unique_ptr<MailFile> file;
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
  // A text written, for the naming thread; no file when it was abandoned.
  struct Ready {
    uint64_t seq;
    std::unique_ptr<MailFile> file;
  };

  void runWriter(Writer* writer);
  void runNamer();
  void runSyncer();
  void runLinker();
  // Takes the complete file of `ready` into the folder (naming thread, unlocked).
  void take(Ready ready);
  // Hands the files that wait to the syncing thread as a round (naming thread, under the lock).
  void beginRound();
  // Settles what a named round is done with (naming thread, unlocked).
  void finishRound(MailFolder::Round round);
  // Message `seq` is done with (under the lock).
  void done(uint64_t seq, const Outcome& outcome);
  // The transcript lines of a filing as far as they are known (the once-a-run lines only once),
  // and the exit status their first failure makes.
  struct Lines {
    std::string text;
    ExitStatus status;
  };
  Lines linesOf(const FilingResult& result);
  // Hands the session's gathered part to its writer, waiting for room (session thread).
  bool push(bool last, bool abandoned);
  // Waits on wake_ for a moment (under `lock`); false once a stop signal came.
  bool waitForRoom(std::unique_lock<std::mutex>* lock);

  MailFolder* folder_;
  // How the mail files are written, taken at the first message: from then on the naming thread
  // changes the record, which only ever wants less of a text once the filing has begun.
  FileOptions fileOptions_;
  bool haveFileOptions_ = false;
  bool started_ = false;
  size_t limit_ = 1;
  bool usesTools_ = false;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Writer>> writers_;
  std::thread namer_;
  std::condition_variable namerWake_;
  // Rounds on their way: being synced, synced (the naming thread makes their record entries
  // durable), being named, named (the naming thread settles them). One round's texts go to the
  // disk while the round before gets its names and the naming thread takes more files.
  std::thread syncer_;
  std::condition_variable syncerWake_;
  std::unique_ptr<MailFolder::Round> syncing_;
  bool syncerBusy_ = false;
  std::unique_ptr<MailFolder::Round> synced_;
  std::thread linker_;
  std::condition_variable linkerWake_;
  std::deque<std::unique_ptr<MailFolder::Round>> toName_;
  bool linkerBusy_ = false;
  std::deque<std::unique_ptr<MailFolder::Round>> named_;
  std::condition_variable sessionWake_;
  bool stopping_ = false;
  // Texts written, in any order; the naming thread takes them in order of hand-over.
  std::vector<Ready> ready_;
  uint64_t nextSeq_ = 0;
  uint64_t namerNext_ = 0;
  // handed_[i] is the message handed over as handedBase_ + i; those done go from the front.
  std::deque<Handed> handed_;
  uint64_t handedBase_ = 0;
  size_t inFlight_ = 0;
  size_t queuedBytes_ = 0;
  bool flushWanted_ = false;
  bool flushDone_ = false;
  Flushed flushed_;
  // What became of message n, at n - 1: 0 not filed, 1 filed without a record entry, entry + 2
  // filed with that entry. A mailbox of many messages makes many of them.
  std::vector<int32_t> outcomes_;
  bool attributesReported_ = false;
  bool recordReported_ = false;

  // The session's message in progress (session thread only).
  std::unique_ptr<MailFile> current_;
  uint64_t currentSeq_ = 0;
  bool currentBegun_ = false;
  bool currentHandedFile_ = false;
  bool currentStopped_ = false;
  std::string part_;
};

#endif  // MAILTRAWL_FILER_H_
