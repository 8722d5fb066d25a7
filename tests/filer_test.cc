// The filer on its own, against a file system that counts, watches and fails its calls: the
// order on disk per round, a stop signal at each stage, a failure at each call, shutdown with
// work in flight, and messages that outrun the writers.
#include "filer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faulty_file_system.h"
#include "mail_folder.h"
#include "platform.h"
#include "state_record.h"
#include "test_util.h"

namespace {

using Call = FileSystem::Call;

// Holds the calls that reach it until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until a call is held (at most 10 s).
  bool reached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int reached_ = 0;
};

std::string textOf(int i, size_t bodyBytes = 0) {
  std::string text = "From: sender" + std::to_string(i) + "\r\nSubject: message " +
                     std::to_string(i) + "\r\n\r\nbody of " + std::to_string(i) + "\r\n";
  while (text.size() < bodyBytes) text += std::string(70, static_cast<char>('a' + i % 26)) + "\r\n";
  return text;
}

// A filer over a folder of its own, on a faulty file system, with a record.
class FilerTest : public ::testing::Test {
 protected:
  FilerTest() {
    EXPECT_FALSE(StateRecord::load(state_.file("record"), &record_, &disk_).failed());
    folder_.useRecord(&record_);
    folder_.setFileSystem(&disk_);
  }

  Filer& filer() {
    if (filer_ == nullptr) filer_ = std::make_unique<Filer>(&folder_);
    return *filer_;
  }
  std::string emailDir() const { return mail_.path() + "/"; }

  // Hands message n over in parts of `part` bytes (0: whole).
  bool hand(long n, const std::string& text, size_t part = 0) {
    if (!filer().begin(n, emailDir(), "", text.size())) return false;
    if (part == 0) part = text.size() + 1;
    for (size_t at = 0; at < text.size(); at += part) {
      filer().append(text.data() + at, std::min(part, text.size() - at));
    }
    return filer().finish();
  }

  // The mail files in the folder (hidden temporaries left out) and their texts.
  std::vector<std::string> filedTexts() const {
    std::vector<std::string> texts;
    for (const std::string& name : listDir(mail_.path())) {
      if (name[0] != '.') texts.push_back(readFile(mail_.file(name)));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  // Anything the filing left behind that is not a mail file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : listDir(mail_.path())) {
      if (name[0] == '.') found.push_back(name);
    }
    return found;
  }

  ScopedTempDir mail_, state_;
  FaultyFileSystem disk_;
  StateRecord record_;
  MailFolder folder_{"", ""};
  std::unique_ptr<Filer> filer_;
};

// Per round: the texts of its files are flushed while none of them has a name, the record is
// flushed with their entries (by then, or at a round before), and the names come last; the flush then makes the
// names durable, after every name. Every message is filed whole, in rounds of at most half
// of the held files.
TEST_F(FilerTest, RoundsPutTextsThenRecordThenNamesOnDisk) {
  struct Event {
    Call call;
    std::string what;
    bool recorded;       // the record on disk names the file being named
    bool folder;         // a sync of the folder
    std::string record;  // what a sync of the record makes durable
  };
  std::mutex mutex;
  std::vector<Event> events;
  const std::string recordPath = state_.file("record");
  const std::string recordFlush = "flushing " + recordPath;
  const std::string mailPath = emailDir();
  disk_.watch([&](const FaultyFileSystem::Seen& seen) {
    if (seen.call != Call::kSyncFile && seen.call != Call::kNameUnnamed) return;
    Event event{seen.call, seen.what, false, false, ""};
    if (seen.call == Call::kNameUnnamed) {
      std::string base = seen.what.substr(seen.what.rfind('/') + 1);
      event.recorded = readFile(recordPath).find(base) != std::string::npos;
    } else if (seen.what == recordFlush) {
      event.record = readFile(recordPath);
    } else {
      event.folder = seen.what == "flushing " + mailPath;
    }
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  });
  folder_.setFlushWay(MailFolder::FlushWay::EACH_FILE);
  folder_.setHeldFilesLimit(16);
  const int count = 30;
  std::vector<std::string> texts;
  CaptureStdout capture;
  for (int i = 1; i <= count; ++i) {
    texts.push_back(textOf(i));
    ASSERT_TRUE(hand(i, texts.back()));
  }
  Filer::Flushed flushed = filer().flush();
  EXPECT_FALSE(flushed.error.failed());
  EXPECT_FALSE(flushed.unfiled.failed());
  EXPECT_FALSE(flushed.record.failed());
  EXPECT_EQ("", capture.text());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, filedTexts());
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
  for (int i = 1; i <= count; ++i) {
    EXPECT_TRUE(filer().outcome(i).filed) << i;
    EXPECT_GE(filer().outcome(i).entry, 0) << i;
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(events.empty());
  size_t names = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.call == Call::kNameUnnamed) {
      ++names;
      EXPECT_TRUE(event.recorded) << event.what << " named before the record held it";
      auto text = std::find_if(events.begin(), events.begin() + static_cast<long>(i),
                               [&](const Event& e) { return e.what == "flushing " + event.what; });
      EXPECT_NE(events.begin() + static_cast<long>(i), text)
          << event.what << " named before its text was flushed";
      std::string base = event.what.substr(event.what.rfind('/') + 1);
      bool recordFlushed = std::any_of(
          events.begin(), events.begin() + static_cast<long>(i), [&](const Event& e) {
            return e.what == recordFlush && e.record.find(base) != std::string::npos;
          });
      EXPECT_TRUE(recordFlushed) << event.what << " named before the record was flushed";
    } else if (!event.folder && event.what != recordFlush) {
      std::string name = event.what.substr(std::string("flushing ").size());
      bool namedBefore = std::any_of(events.begin(), events.begin() + static_cast<long>(i),
                                     [&](const Event& e) { return e.what == name; });
      EXPECT_FALSE(namedBefore) << name << " flushed after its name";
    }
  }
  EXPECT_EQ(static_cast<size_t>(count), names);
  auto last = std::find_if(events.rbegin(), events.rend(),
                           [&](const Event& e) { return e.what != recordFlush; });
  ASSERT_NE(events.rend(), last);
  EXPECT_TRUE(last->folder) << "the names are flushed after the last name";
  EXPECT_EQ(1, std::count_if(events.begin(), events.end(), [](const Event& e) { return e.folder; }));
  EXPECT_GE(disk_.count(Call::kSyncFile), static_cast<size_t>(count) + 1);
}

// A failure at each kind of call costs the message it struck (message 2, unless every call
// fails), and says so in its place or at the flush; the other messages are filed. What a failed
// message leaves is removed. Each message is flushed before the next, so that the count of calls
// belongs to one message.
TEST_F(FilerTest, FailureAtEachCall) {
  using Way = MailFolder::FlushWay;
  const size_t EVERY = FaultyFileSystem::EVERY;
  struct Case {
    const char* name;
    Call call;
    size_t nth;  // from message 2 on; EVERY: every call from the start
    int err;
    Way way;
    size_t filed;         // of the three messages
    std::string line;     // in the transcript, at message 2's place; "" for none
    std::string unfiled;  // a flush's line for a message a round could not file
    std::string error;    // a flush's own failure
  };
  const std::string dir = emailDir();
  const Case cases[] = {
      {"no unnamed files: hidden temporaries", Call::kCreateUnnamed, EVERY, EOPNOTSUPP,
       Way::CHEAPER, 3, "", "", ""},
      {"no file at all", Call::kOpen, EVERY, EACCES, Way::CHEAPER, 0,
       "Error: this message is not filed and stays on the server: creating the temporary file in " +
           dir + ": Permission denied.\n",
       "", ""},
      {"a write", Call::kWrite, 1, ENOSPC, Way::CHEAPER, 2,
       "Error: this message is not filed and stays on the server: writing the temporary file in " +
           dir + ": No space left on device.\n",
       "", ""},
      {"an attribute", Call::kSetAttribute, 1, ENOTSUP, Way::CHEAPER, 3,
       "Error: a message is filed without its type or a mail attribute: setting user.mime_type: "
       "Operation not supported.\n",
       "", ""},
      {"a text's flush", Call::kSyncFile, 1, EIO, Way::EACH_FILE, 2, "",
       "Error: a message is not filed and stays on the server: flushing " + dir + "sender2", ""},
      {"the file system's flush", Call::kSyncFileSystem, EVERY, EIO, Way::FILE_SYSTEM, 0, "",
       "Error: a message is not filed and stays on the server: flushing the file system of " + dir +
           "sender1",
       ""},
      {"a name", Call::kNameUnnamed, 1, EIO, Way::CHEAPER, 2, "",
       "Error: a message is not filed and stays on the server: naming the mail file " + dir +
           "sender2",
       ""},
      {"a name taken meanwhile", Call::kNameUnnamed, 1, EEXIST, Way::CHEAPER, 3, "", "", ""},
      {"the folder's flush", Call::kSyncFile, 2, EIO, Way::EACH_FILE, 3, "", "",
       "Error: the filed mail may not be on the disk yet, so it stays on the server: flushing " +
           dir + ": Input/output error.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir mail, state;
    FaultyFileSystem disk;
    StateRecord record;
    ASSERT_FALSE(StateRecord::load(state.file("record"), &record).failed());
    MailFolder folder("", "");
    folder.useRecord(&record);
    folder.setFileSystem(&disk);
    folder.setFlushWay(c.way);
    const std::string thisDir = mail.path() + "/";
    auto here = [&](std::string text) {
      size_t at = text.find(dir);
      if (at != std::string::npos) text.replace(at, dir.size(), thisDir);
      return text;
    };
    if (c.call == Call::kOpen) disk.failAt(Call::kCreateUnnamed, EVERY, EOPNOTSUPP);
    if (c.nth == EVERY) disk.failAt(c.call, EVERY, c.err);
    CaptureStdout capture;
    Error unfiled, error;
    size_t filed = 0;
    {
      Filer filer(&folder);
      for (int n = 1; n <= 3; ++n) {
        if (n == 2 && c.nth != EVERY) disk.failAt(c.call, c.nth, c.err);
        std::string text = textOf(n);
        ASSERT_TRUE(filer.begin(n, thisDir, "", 0));
        filer.append(text.data(), text.size());
        ASSERT_TRUE(filer.finish());
        Filer::Flushed flushed = filer.flush();
        if (!unfiled.failed()) unfiled = flushed.unfiled;
        if (!error.failed()) error = flushed.error;
        EXPECT_FALSE(flushed.record.failed());
        bool lost = c.filed == 0 || (c.filed == 2 && n == 2);
        EXPECT_EQ(!lost, filer.outcome(n).filed) << n;
        filed += filer.outcome(n).filed;
      }
    }
    EXPECT_EQ(c.filed, filed);
    size_t onDisk = 0;
    for (const std::string& name : listDir(mail.path())) {
      EXPECT_NE('.', name[0]) << "left behind: " << name;
      onDisk += name[0] != '.';
    }
    EXPECT_EQ(c.filed, onDisk);
    EXPECT_EQ(c.filed, record.entries().size()) << "entries of messages not filed";
    // Lines in their places, once a run.
    std::string transcript = capture.text();
    EXPECT_EQ(here(c.line), c.filed == 0 ? transcript.substr(0, here(c.line).size()) : transcript);
    EXPECT_EQ(c.line.empty(), transcript::finish() == STATUS_DONE);
    EXPECT_EQ(0u, unfiled.line().find(here(c.unfiled))) << unfiled.line();
    EXPECT_EQ(!c.unfiled.empty(), unfiled.failed());
    EXPECT_EQ(0u, error.line().find(here(c.error))) << error.line();
    EXPECT_EQ(!c.error.empty(), error.failed());
  }
}

// A stop signal at any stage: what was handed over is filed or removed whole, the flush is whole
// all the same (nothing may be deleted from the server before it), the filing says nothing more
// after it, and a session that waits for room gives up waiting. Each stage runs in a child
// process of its own, since the signal cannot be taken back.
// A stage of the filing at which a stop signal comes.
enum class Stage { kWaitingForFiles, kWaitingForWriters, kWriting, kFlushingTexts, kNaming,
                   kFlushingNames };

class FilerStopTest : public FilerTest {
 protected:
  // Hands messages over with the signal coming at `stage`, and checks what the filing did: in a
  // child process (it ends it, with status 0 when every check held).
  void stopAt(Stage stage) {
    // The children share the fixture's folder: each starts with it empty.
    for (const std::string& name : listDir(mail_.path())) unlink(mail_.file(name).c_str());
    platform::installStopHandlers();
    auto check = [](bool ok, const char* what) {
      if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        _exit(1);
      }
    };
    std::atomic<bool> stopped{false};
    auto stopOnce = [&] {
      if (!stopped.exchange(true)) raise(SIGTERM);
    };
    Gate gate;
    bool holds = stage == Stage::kWaitingForFiles || stage == Stage::kWaitingForWriters;
    const std::string folderFlush = "flushing " + emailDir();
    // The call at which the signal comes (or, for a waiting session, the filing is held).
    auto at = [stage, folderFlush](const FaultyFileSystem::Seen& seen) {
      switch (stage) {
        case Stage::kWaitingForFiles:
        case Stage::kFlushingTexts:
          return seen.call == Call::kSyncFileSystem;
        case Stage::kWaitingForWriters:
        case Stage::kWriting:
          return seen.call == Call::kWrite;
        case Stage::kNaming:
          return seen.call == Call::kNameUnnamed;
        case Stage::kFlushingNames:
          return seen.call == Call::kSyncFile && seen.what == folderFlush;
      }
      return false;
    };
    disk_.watch([&, holds](const FaultyFileSystem::Seen& seen) {
      if (!at(seen)) return;
      if (holds) {
        gate.pass();
      } else {
        stopOnce();
      }
    });
    folder_.setFlushWay(stage == Stage::kFlushingNames ? MailFolder::FlushWay::EACH_FILE
                                                       : MailFolder::FlushWay::FILE_SYSTEM);
    folder_.setHeldFilesLimit(4);
    CaptureStdout capture;
    std::vector<std::string> texts;
    std::thread stopper;
    if (holds) {
      // Once the filing is held, the session runs into its bound; then the signal.
      stopper = std::thread([&] {
        gate.reached();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.open();
      });
    }
    bool refused = false;
    size_t part = stage == Stage::kWaitingForWriters ? 64 * 1024 : 0;
    for (int i = 1; i <= 12 && !refused; ++i) {
      std::string text = textOf(i, stage == Stage::kWaitingForWriters ? 3 * 1024 * 1024 : 0);
      if (hand(i, text, part)) {
        texts.push_back(text);
      } else {
        refused = true;
      }
    }
    if (stopper.joinable()) stopper.join();
    check(!holds || refused, "the waiting session gave up");
    Filer::Flushed flushed = filer().flush();
    (void)flushed;
    check(platform::stopSignal() == SIGTERM, "the signal came");
    // Every message filed is whole; no other is there, nor anything half-made.
    std::vector<std::string> filed = filedTexts();
    size_t counted = 0;
    for (long n = 1; n <= static_cast<long>(texts.size()); ++n) {
      if (!filer().outcome(n).filed) continue;
      ++counted;
      check(std::find(filed.begin(), filed.end(), texts[static_cast<size_t>(n) - 1]) !=
                filed.end(),
            "a message said filed is in the folder, whole");
    }
    if (counted != filed.size()) {
      fprintf(stderr, "%zu said filed, %zu in the folder, %zu handed over\n", counted,
              filed.size(), texts.size());
    }
    check(counted == filed.size(), "only the messages said filed are in the folder");
    filer_.reset();
    check(leftovers().empty(), "nothing half-made is left");
    check(capture.text().find("Error: ") == std::string::npos,
          "the filing says nothing after the signal");
    _exit(0);
  }
};

TEST_F(FilerStopTest, StopSignalAtEachStage) {
  const struct {
    const char* name;
    Stage stage;
  } stages[] = {
      {"while the session waits for held files", Stage::kWaitingForFiles},
      {"while the session waits for the writers", Stage::kWaitingForWriters},
      {"while a text is written", Stage::kWriting},
      {"while a round's texts are flushed", Stage::kFlushingTexts},
      {"while a round is named", Stage::kNaming},
      {"while the names are flushed", Stage::kFlushingNames},
  };
  for (const auto& s : stages) {
    SCOPED_TRACE(s.name);
    EXPECT_EXIT(stopAt(s.stage), ::testing::ExitedWithCode(0), "");
  }
}

// The filer may go with work in flight (a run that ends at a fault): its threads end, what was
// not named yet is removed, and whatever has a name is whole.
TEST_F(FilerTest, ShutdownWithWorkInFlight) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "a round held in its flush" : "at once");
    ScopedTempDir mail, state;
    FaultyFileSystem disk;
    StateRecord record;
    ASSERT_FALSE(StateRecord::load(state.file("record"), &record).failed());
    MailFolder folder("", "");
    folder.useRecord(&record);
    folder.setFileSystem(&disk);
    folder.setFlushWay(MailFolder::FlushWay::FILE_SYSTEM);
    folder.setHeldFilesLimit(32);
    Gate gate;
    if (held) {
      disk.watch([&](const FaultyFileSystem::Seen& seen) {
        if (seen.call == Call::kSyncFileSystem) gate.pass();
      });
    } else {
      gate.open();
    }
    std::vector<std::string> texts;
    std::thread opener;
    {
      Filer filer(&folder);
      std::string dir = mail.path() + "/";
      for (int i = 1; i <= 20; ++i) {
        texts.push_back(textOf(i));
        ASSERT_TRUE(filer.begin(i, dir, "", 0));
        filer.append(texts.back().data(), texts.back().size());
        ASSERT_TRUE(filer.finish());
      }
      // And one whose text is still arriving, part of it written.
      std::string longText = textOf(21, 2 * SPOOL_WRITE_LENGTH);
      ASSERT_TRUE(filer.begin(21, dir, "", 0));
      filer.append(longText.data(), SPOOL_WRITE_LENGTH + 10);
      if (held) {
        ASSERT_TRUE(gate.reached());
        opener = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          gate.open();
        });
      }
    }
    if (opener.joinable()) opener.join();
    for (const std::string& name : listDir(mail.path())) {
      ASSERT_NE('.', name[0]) << "left behind: " << name;
      std::string text = readFile(mail.file(name));
      EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), text)) << name << " is not whole";
    }
  }
}

// A disk slower than the download: the session waits for the writers and for held files, and
// never holds more than its bound; long texts go in parts beside short ones; every message is
// filed whole and its lines come in the order of hand-over.
TEST_F(FilerTest, MessagesThatOutrunTheWriters) {
  const size_t limit = 8;
  std::atomic<long> open{0};
  std::atomic<long> mostOpen{0};
  disk_.watch([&](const FaultyFileSystem::Seen& seen) {
    if (seen.call == Call::kCreateUnnamed) {
      long now = ++open;
      long most = mostOpen.load();
      while (now > most && !mostOpen.compare_exchange_weak(most, now)) {
      }
    } else if (seen.call == Call::kNameUnnamed) {
      --open;
    } else if (seen.call == Call::kWrite) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  folder_.setHeldFilesLimit(limit);
  std::vector<std::string> texts;
  CaptureStdout capture;
  for (int i = 1; i <= 60; ++i) {
    // Every tenth a long one, in odd-sized pieces.
    texts.push_back(textOf(i, i % 10 == 0 ? 3 * SPOOL_WRITE_LENGTH + 1000 : 0));
    transcript::echo("RETR " + std::to_string(i) + "\r\n");
    ASSERT_TRUE(hand(i, texts.back(), 100 * 1000 + 7));
  }
  Filer::Flushed flushed = filer().flush();
  EXPECT_FALSE(flushed.error.failed());
  EXPECT_FALSE(flushed.unfiled.failed());
  std::string expected;
  for (int i = 1; i <= 60; ++i) expected += "RETR " + std::to_string(i) + "\r\n";
  EXPECT_EQ(expected, capture.text());
  for (int i = 1; i <= 60; ++i) EXPECT_TRUE(filer().outcome(i).filed) << i;
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, filedTexts());
  EXPECT_LE(mostOpen.load(), static_cast<long>(limit)) << "held more files than the bound";
  EXPECT_EQ(0, open.load());
}

}  // namespace
