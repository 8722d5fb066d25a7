#include "filer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform.h"

namespace {

// What became of a message, as outcomes_ holds it.
int32_t encode(const Filer::Outcome& outcome) {
  return !outcome.filed ? 0 : outcome.entry < 0 ? 1 : static_cast<int32_t>(outcome.entry + 2);
}

// How often a session that waits for room looks for a stop signal.
const std::chrono::milliseconds STOP_CHECK(50);

}  // namespace

Filer::Filer(MailFolder* folder) : folder_(folder) {}

Filer::~Filer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  committerWake_.notify_all();
  flusher_.wake.notify_all();
  namer_.wake.notify_all();
  for (auto& writer : writers_) writer->wake.notify_all();
  for (auto& writer : writers_) {
    if (writer->thread.joinable()) writer->thread.join();
  }
  if (committer_.joinable()) committer_.join();
  if (flusher_.thread.joinable()) flusher_.thread.join();
  if (namer_.thread.joinable()) namer_.thread.join();
  // The messages not done with are not filed, and say nothing: what comes after their places in
  // the transcript goes on.
  for (const Handed& handed : handed_) {
    if (handed.placed && !handed.done) transcript::settle(handed.place, "");
  }
}

void Filer::start() {
  if (started_) return;
  started_ = true;
  // The last look the session takes at the folder: from here on it is the committer's.
  limit_ = folder_->heldFilesLimit();
  usesTools_ = folder_->usesTools();
  fileOptions_ = folder_->fileOptions();
  size_t count = std::max<size_t>(1, std::min<size_t>(FILING_THREADS, std::thread::hardware_concurrency()));
  for (size_t i = 0; i < count; ++i) writers_.push_back(std::make_unique<Writer>());
  for (auto& writer : writers_) {
    Writer* w = writer.get();
    w->thread = std::thread([this, w] { runWriter(w); });
  }
  committer_ = std::thread([this] { runCommitter(); });
  flusher_.thread = std::thread([this] { runRoundWorker(&flusher_, false); });
  namer_.thread = std::thread([this] { runRoundWorker(&namer_, true); });
}

bool Filer::waitForRoom(std::unique_lock<std::mutex>* lock) {
  if (platform::stopSignal() != 0) return false;
  sessionWake_.wait_for(*lock, STOP_CHECK);
  return platform::stopSignal() == 0;
}

bool Filer::begin(long n, const std::string& emailDir, const std::string& uid, size_t sizeHint) {
  start();
  std::unique_lock<std::mutex> lock(mutex_);
  // Each message holds a file open until its round has named it.
  while (inFlight_ >= limit_) {
    if (!waitForRoom(&lock)) return false;
  }
  ++inFlight_;
  currentSeq_ = nextSeq_++;
  Handed handed;
  handed.n = n;
  handed_.push_back(handed);
  if (n >= 1 && outcomes_.size() < static_cast<size_t>(n)) outcomes_.resize(static_cast<size_t>(n));
  // A short message is gathered whole, without copies (the text without its stuffing is no
  // longer than the size the server gives, unless the server counts lines with bare LF); the
  // mail file writes longer ones in parts.
  part_ = takeBuffer(std::min(sizeHint + 64, SPOOL_WRITE_LENGTH));
  lock.unlock();
  current_ = std::make_unique<MailFile>(emailDir, fileOptions_, uid);
  current_->setTag(currentSeq_);
  currentBegun_ = true;
  currentPushed_ = false;
  currentStopped_ = false;
  return true;
}

std::string Filer::takeBuffer(size_t length) {
  std::string buffer;
  if (length >= SPOOL_WRITE_LENGTH && !spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  } else {
    buffer.reserve(length);
  }
  return buffer;
}

void Filer::append(const char* data, size_t length) {
  if (!currentBegun_ || currentStopped_) return;
  while (length > 0) {
    size_t take = std::min(length, SPOOL_WRITE_LENGTH - std::min(part_.size(), SPOOL_WRITE_LENGTH));
    part_.append(data, take);
    data += take;
    length -= take;
    if (part_.size() >= SPOOL_WRITE_LENGTH && !push(false, false)) return;
  }
}

bool Filer::push(bool last, bool abandoned) {
  std::unique_lock<std::mutex> lock(mutex_);
  Writer& writer = *writers_[currentSeq_ % writers_.size()];
  // Parts that wait are memory: past the bound the session waits for the writers, but it never
  // waits to give up a text.
  while (!abandoned && queuedBytes_ > 0 && queuedBytes_ + part_.capacity() > MAX_QUEUED_BYTES) {
    if (!waitForRoom(&lock)) {
      currentStopped_ = true;
      lock.unlock();
      abandon();
      return false;
    }
  }
  Job job{currentSeq_, current_.get(), nullptr, std::move(part_), last, abandoned};
  // The next part of a long text is gathered without copies too.
  part_ = last ? std::string() : takeBuffer(SPOOL_WRITE_LENGTH);
  if (last) job.owned = std::move(current_);
  currentPushed_ = true;
  queuedBytes_ += job.data.capacity();
  writer.jobs.push_back(std::move(job));
  lock.unlock();
  writer.wake.notify_one();
  return true;
}

bool Filer::finish() {
  if (!currentBegun_) return false;
  if (currentStopped_) {
    currentBegun_ = false;
    return false;
  }
  // Its place in the transcript comes before it is handed over, so that its lines can never
  // come before it.
  transcript::Place place = transcript::hold();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Handed& handed = handed_[currentSeq_ - handedBase_];
    handed.place = place;
    handed.placed = true;
  }
  bool pushed = push(true, false);
  currentBegun_ = false;
  if (!pushed) transcript::settle(place, "");
  return pushed;
}

void Filer::abandon() {
  if (!currentBegun_) return;
  currentBegun_ = false;
  part_.clear();
  if (!currentPushed_) {
    // No writer has seen it: the committer only needs to know it is done with.
    current_.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(Ready{currentSeq_, nullptr});
    }
    committerWake_.notify_one();
    return;
  }
  // Behind the parts its writer has yet to write, so that they still find the file.
  push(true, true);
}

void Filer::runWriter(Writer* writer) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    writer->wake.wait(lock, [&] { return stopping_ || !writer->jobs.empty(); });
    if (stopping_) return;
    Job job = std::move(writer->jobs.front());
    writer->jobs.pop_front();
    lock.unlock();
    if (job.abandoned) {
      job.owned.reset();
    } else if (job.last) {
      job.file->complete(job.data.data(), job.data.size());
    } else {
      job.file->append(job.data.data(), job.data.size());
    }
    size_t length = job.data.capacity();
    // A part's buffer goes back to the session for its next part (the session is told there is
    // room only once it is free): a long text takes the same two or three buffers from start
    // to end, wherever they are let go. Any other text's memory goes here.
    bool reuse = length >= SPOOL_WRITE_LENGTH;
    if (!reuse) job.data = std::string();
    job.data.clear();
    lock.lock();
    queuedBytes_ -= length;
    if (reuse && spare_.size() < MAX_SPARE_PARTS) spare_.push_back(std::move(job.data));
    if (job.last) {
      ready_.push_back(Ready{job.seq, std::move(job.owned)});
      committerWake_.notify_one();
    }
    sessionWake_.notify_all();
  }
}

Filer::Lines Filer::linesOf(const FilingResult& result) {
  Lines lines;
  // After a stop signal every failure is its consequence: the session says what happened.
  if (platform::stopSignal() != 0) return lines;
  auto add = [&lines](const Error& error) {
    lines.text += error.line();
    lines.status.fail(error);
  };
  if (result.error.failed()) add(result.error);
  std::lock_guard<std::mutex> lock(mutex_);
  if (result.attributes.failed() && !attributesReported_) {
    attributesReported_ = true;
    add(result.attributes);
  }
  if (result.record.failed() && !recordReported_) {
    recordReported_ = true;
    add(result.record);
  }
  return lines;
}

void Filer::done(uint64_t seq, const Outcome& outcome) {
  Handed& handed = handed_[seq - handedBase_];
  handed.done = true;
  if (handed.n >= 1) outcomes_[static_cast<size_t>(handed.n) - 1] = encode(outcome);
  while (!handed_.empty() && handed_.front().done) {
    handed_.pop_front();
    ++handedBase_;
  }
  --inFlight_;
  sessionWake_.notify_all();
}

void Filer::take(Ready ready) {
  Handed handed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed = handed_[ready.seq - handedBase_];
  }
  if (ready.file == nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    done(ready.seq, Outcome());
    return;
  }
  FilingResult result = folder_->take(std::move(ready.file));
  if (folder_->withholding()) withholding_ = true;
  bool waits = result.filed() && !result.filedBefore;
  // With the attribute tools, whether the attributes could be set is known only once the file
  // has its name: its lines wait for its round.
  bool later = waits && usesTools_;
  FilingResult known = result;
  if (later) known.attributes = Error();
  Lines lines = linesOf(known);
  if (!later && handed.placed) transcript::settle(handed.place, lines.text, lines.status);
  std::lock_guard<std::mutex> lock(mutex_);
  if (later) {
    handed_[ready.seq - handedBase_].lines = lines.text;
    handed_[ready.seq - handedBase_].status = lines.status;
  }
  if (!waits) done(ready.seq, Outcome{result.filed(), result.entry});
}

void Filer::finishRound(std::unique_ptr<MailFolder::Round> round) {
  std::vector<std::unique_ptr<MailFile>> filed = folder_->finishRound(std::move(*round));
  round.reset();
  for (std::unique_ptr<MailFile>& file : filed) {
    uint64_t seq = file->tag();
    Outcome outcome{!file->name().empty(), file->recordEntry()};
    if (usesTools_) {
      Handed handed;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handed = handed_[seq - handedBase_];
      }
      FilingResult tools;
      tools.attributes = file->attributeFailure();
      Lines lines = linesOf(tools);
      handed.status.fail(lines.status);
      if (handed.placed) transcript::settle(handed.place, handed.lines + lines.text, handed.status);
    }
    file.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    done(seq, outcome);
  }
}

void Filer::give(RoundWorker* worker, std::unique_ptr<MailFolder::Round> round) {
  worker->rounds.push_back(std::move(round));
  ++worker->busy;
  worker->wake.notify_one();
}

bool Filer::roundWanted() const {
  bool draining = flushWanted_ && committerNext_ == nextSeq_;
  return flusher_.busy == 0 && folder_->waiting() > 0 &&
         (draining || folder_->roundDue(platform::nowMs()));
}

void Filer::startRound() {
  give(&flusher_, std::make_unique<MailFolder::Round>(folder_->beginRound()));
}

void Filer::runRoundWorker(RoundWorker* worker, bool names) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    worker->wake.wait(lock, [&] { return stopping_ || !worker->rounds.empty(); });
    if (stopping_) return;
    std::unique_ptr<MailFolder::Round> round = std::move(worker->rounds.front());
    worker->rounds.pop_front();
    lock.unlock();
    if (names) {
      MailFolder::nameRound(round.get());
    } else {
      MailFolder::syncRound(round.get());
    }
    lock.lock();
    --worker->busy;
    returned_.push_back(Returned{std::move(round), names});
    committerWake_.notify_one();
  }
}

Filer::Flushed Filer::flushAll(bool downloadComplete) {
  Flushed flushed;
  flushed.error = folder_->flushFiled();
  if (folder_->withholding()) withholding_ = true;
  flushed.unfiled = folder_->takeUnfiled();
  flushed.record = folder_->takeRecordFailure();
  StateRecord* record = folder_->record();
  if (record != nullptr) {
    if (downloadComplete) record->keepOnlyThisRun();
    // The entries of files that the flush covered count as durable from now on.
    record->flushed(!flushed.error.failed());
    Error saved = record->save();
    if (!flushed.record.failed()) flushed.record = saved;
  }
  return flushed;
}

void Filer::runCommitter() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!earlier_.empty()) {
      std::vector<EarlierFile> files = std::move(earlier_);
      earlier_.clear();
      lock.unlock();
      for (EarlierFile& file : files) folder_->filedBefore(std::move(file));
      lock.lock();
      continue;
    }
    // Rounds further on come first, so that files keep moving towards their names.
    if (!returned_.empty()) {
      Returned returned = std::move(returned_.front());
      returned_.pop_front();
      if (returned.named) {
        lock.unlock();
        finishRound(std::move(returned.round));
        lock.lock();
        continue;
      }
      // The next round's texts go to the disk while this one gets its names.
      if (roundWanted()) startRound();
      lock.unlock();
      // Texts (the flusher), then the record's entries, then the names (the namer).
      folder_->readyNames(returned.round.get());
      if (folder_->withholding()) withholding_ = true;
      lock.lock();
      give(&namer_, std::move(returned.round));
      continue;
    }
    // The flusher never waits while a round is due, however fast files come in.
    if (roundWanted()) {
      startRound();
      continue;
    }
    auto next = std::find_if(ready_.begin(), ready_.end(),
                             [this](const Ready& ready) { return ready.seq == committerNext_; });
    if (next != ready_.end()) {
      Ready ready = std::move(*next);
      ready_.erase(next);
      ++committerNext_;
      lock.unlock();
      take(std::move(ready));
      lock.lock();
      continue;
    }
    // Everything handed over was taken and filed: the flush.
    bool draining = flushWanted_ && committerNext_ == nextSeq_;
    if (draining && flusher_.busy == 0 && namer_.busy == 0 && folder_->waiting() == 0) {
      bool downloadComplete = flushDownloadComplete_;
      lock.unlock();
      Flushed flushed = flushAll(downloadComplete);
      lock.lock();
      flushed_ = flushed;
      flushWanted_ = false;
      flushDone_ = true;
      sessionWake_.notify_all();
      continue;
    }
    if (folder_->waiting() > 0 && flusher_.busy == 0) {
      long long wait = folder_->roundDueAtMs() - platform::nowMs();
      committerWake_.wait_for(lock, std::chrono::milliseconds(std::max(1LL, wait)));
    } else {
      committerWake_.wait(lock);
    }
  }
}

Filer::Flushed Filer::flush(bool downloadComplete) {
  abandon();
  if (!started_) return flushAll(downloadComplete);
  std::unique_lock<std::mutex> lock(mutex_);
  flushWanted_ = true;
  flushDownloadComplete_ = downloadComplete;
  flushDone_ = false;
  committerWake_.notify_one();
  // The flush must be whole before anything is deleted, a stop signal or not; the filing holds
  // only a bounded number of messages.
  sessionWake_.wait(lock, [this] { return flushDone_; });
  return flushed_;
}

void Filer::expect(long count) {
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_.assign(count > 0 ? static_cast<size_t>(count) : 0, 0);
}

void Filer::noteFiledBefore(long n, long entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n < 1) return;
  if (outcomes_.size() < static_cast<size_t>(n)) outcomes_.resize(static_cast<size_t>(n), 0);
  outcomes_[static_cast<size_t>(n) - 1] = encode(Outcome{true, entry});
}

void Filer::holdEarlier(EarlierFile file) {
  if (!started_) {
    folder_->filedBefore(std::move(file));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    earlier_.push_back(std::move(file));
  }
  committerWake_.notify_one();
}

Filer::Outcome Filer::outcome(long n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n < 1 || static_cast<size_t>(n) > outcomes_.size()) return Outcome();
  int32_t coded = outcomes_[static_cast<size_t>(n) - 1];
  return Outcome{coded > 0, coded > 1 ? static_cast<long>(coded) - 2 : -1};
}

bool Filer::claimRecordReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (recordReported_) return false;
  recordReported_ = true;
  return true;
}
