// The record of what an account's runs filed: which entries count for a message (by content and
// by the server's unique id), how a run's changes reach the file (added, and written anew only
// when most of it is out of date), records of the first form carried over, and how a record that
// is damaged or cannot be written is met.
#include "state_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "file_system.h"
#include "mail_folder.h"
#include "test_util.h"

namespace {

TextDigests digestsOf(const std::string& text, bool whole = false) {
  Fingerprint fingerprint(whole);
  fingerprint.update(text.data(), text.size());
  TextDigests digests;
  EXPECT_TRUE(fingerprint.finish(&digests));
  return digests;
}

// When the entries a test writes were filed.
const int64_t FILED = 1766394720;

RecordEntry entry(const std::string& text, bool durable, const std::string& uid,
                  const std::string& name) {
  RecordEntry made = recordEntryOf(text, uid, name, durable);
  made.filed = FILED;
  return made;
}

// The entry as `record` adds it: filed at its run's time.
RecordEntry filedNow(const StateRecord& record, RecordEntry made) {
  made.filed = record.now();
  return made;
}

// The text of a record that a run made by adding `lines` to a file that did not stand.
std::string madeWith(const std::string& lines) {
  return std::string(RECORD_HEADER) + "\n" + formatEndLine(0) + lines;
}

// What the first form kept of a text: the SHA-256 of all of it.
RecordEntry firstFormEntry(const std::string& text, bool durable, const std::string& name) {
  TextDigests digests = digestsOf(text, true);
  RecordEntry made = entry(text, durable, "", name);
  made.kind = RecordEntry::Kind::kWholeText;
  made.digest = digests.wholeText;
  made.size = digests.wholeSize;
  made.filed = 0;
  return made;
}

mode_t modeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

long matchText(StateRecord* record, const std::string& text, const std::string& uid = "",
               EarlierFile* file = nullptr) {
  EarlierFile ignored;
  long id = -1;
  Error error = record->match(digestsOf(text, record->wantsWholeText()), uid, &id,
                              file != nullptr ? file : &ignored);
  EXPECT_FALSE(error.failed()) << error.line();
  return id;
}

// Adds an entry and returns its id; a failure to write it fails the test.
long addText(StateRecord* record, const std::string& text, const std::string& name,
             const std::string& uid = "") {
  long id = -1;
  Error error = record->add(digestsOf(text), uid, name, &id);
  EXPECT_FALSE(error.failed()) << error.line();
  return id;
}

UniqueIdList listing(const std::vector<std::string>& uids) {
  UniqueIdList list;
  for (const std::string& uid : uids) list.add(uid.data(), uid.size());
  EXPECT_TRUE(list.index());
  return list;
}

// A record with a file in a temporary state folder.
class StateRecordTest : public ::testing::Test {
 protected:
  StateRecord load(Error* error = nullptr) {
    StateRecord record;
    Error loaded = StateRecord::load(path_, &record);
    record.setTextCheck(&MailFolder::holdsText);
    if (error != nullptr) *error = loaded;
    return record;
  }
  // The path of a message's file filed under `name` in the temporary folder.
  std::string fileText(const std::string& name, const std::string& text) {
    writeFile(dir_.file(name), text);
    return dir_.file(name);
  }
  std::vector<RecordEntry> onDisk() {
    std::vector<RecordEntry> read;
    Error error = readRecordText(readFile(path_), &read);
    EXPECT_FALSE(error.failed()) << error.line() << readFile(path_);
    return read;
  }

  ScopedTempDir dir_;
  std::string path_ = dir_.file("account.record");
};

TEST_F(StateRecordTest, WhichEntriesCountForAMessage) {
  std::string standing = fileText("standing", "pending text");
  fileText("changed", "pending teXt");
  ASSERT_TRUE(writeFile(path_, formatRecord({
                                   entry("durable text", true, "", dir_.file("moved-away")),
                                   entry("pending text", false, "", dir_.file("gone")),
                                   entry("pending text", false, "", dir_.file("changed")),
                                   entry("pending text", false, "", standing),
                                   entry("twice", true, "", "/m/1"),
                                   entry("twice", true, "", "/m/2"),
                               })));
  StateRecord record = load();
  EXPECT_FALSE(record.wantsWholeText());
  EarlierFile file;
  // Known durable: counts though its file is gone (a mail reader moved it).
  EXPECT_EQ(0, matchText(&record, "durable text", "", &file));
  EXPECT_FALSE(file.fd.valid());
  // Matched once per run only.
  EXPECT_EQ(-1, matchText(&record, "durable text"));
  // Not durable: only the entry whose file stands with that very content counts, and its file
  // comes back open for the flush.
  EXPECT_EQ(3, matchText(&record, "pending text", "", &file));
  ASSERT_TRUE(file.fd.valid());
  EXPECT_EQ(standing, file.name);
  struct stat opened, named;
  ASSERT_EQ(0, fstat(file.fd.get(), &opened));
  ASSERT_EQ(0, stat(standing.c_str(), &named));
  EXPECT_EQ(named.st_ino, opened.st_ino);
  EXPECT_EQ(-1, matchText(&record, "pending text"));
  // Two identical messages, two entries, each matched once.
  EXPECT_EQ(4, matchText(&record, "twice"));
  EXPECT_EQ(5, matchText(&record, "twice"));
  EXPECT_EQ(-1, matchText(&record, "twice"));
  // An entry added in this run is its own message's.
  EXPECT_EQ(6, addText(&record, "new", "/m/new"));
  EXPECT_EQ(-1, matchText(&record, "new"));
  EXPECT_EQ(-1, matchText(&record, "nothing like it"));

  // Whether a file still holds its text is the mail folder's to say: a record that cannot ask
  // counts only what is known durable.
  StateRecord unchecked;
  ASSERT_FALSE(StateRecord::load(path_, &unchecked).failed());
  EXPECT_EQ(0, matchText(&unchecked, "durable text"));
  EXPECT_EQ(-1, matchText(&unchecked, "pending text"));
}

// With the session's listing, an entry with a unique id counts for the message of that id alone;
// entries without one (filed where the server listed none) are still found by content, and
// take the id of the message they match.
TEST_F(StateRecordTest, UniqueIdsDecideWhereTheServerListsThem) {
  std::string standing = fileText("standing", "pending text");
  ASSERT_TRUE(writeFile(path_, formatRecord({
                                   entry("a", true, "u1", "/m/a"),
                                   entry("b", false, "u2", dir_.file("gone")),
                                   entry("pending text", false, "u3", standing),
                                   entry("d", true, "u4", "/m/d"),
                                   entry("no id", true, "", "/m/no-id"),
                               })));
  StateRecord record = load();
  std::vector<long> entries;
  std::vector<EarlierFile> files;
  ASSERT_FALSE(record.matchUniqueIds(listing({"u1", "u2", "u3", "u5"}), &entries, &files).failed());
  EXPECT_EQ((std::vector<long>{0, -1, 2, -1}), entries);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(standing, files[0].name);
  // u4 is not on the server: its entry is no other message's, even one with its very bytes.
  EXPECT_EQ(-1, matchText(&record, "d", "u5"));
  EXPECT_EQ(4, matchText(&record, "no id", "u5"));
  long added = addText(&record, "b", "/m/b-again", "u2");
  record.flushed(true);
  record.keepOnlyThisRun();
  ASSERT_FALSE(record.save().failed());

  RecordEntry gained = entry("no id", true, "u5", "/m/no-id");
  RecordEntry b = filedNow(record, entry("b", true, "u2", "/m/b-again"));
  std::vector<RecordEntry> expected = {entry("a", true, "u1", "/m/a"),
                                       entry("pending text", true, "u3", standing), gained, b};
  EXPECT_EQ(expected, onDisk());
  EXPECT_EQ(expected, record.entries());
  EXPECT_EQ(5, added);

  // The next run knows the message by its id.
  record = load();
  ASSERT_FALSE(record.matchUniqueIds(listing({"u5", "u2"}), &entries, &files).failed());
  EXPECT_EQ(2u, entries.size());
  EXPECT_GE(entries[0], 0);
  EXPECT_GE(entries[1], 0);
}

// A run adds lines for what changed, nothing else: entries as they are filed, a new name, the
// durable and gone lines with the flush. When most of the file is out of date, it is written
// anew with only what stands.
TEST_F(StateRecordTest, ARunsChangesAreAddedToTheFile) {
  const std::vector<RecordEntry> before = {entry("kept", true, "", "/m/kept"),
                                           entry("no longer on the server", true, "", "/m/old"),
                                           entry("deleted", true, "", "/m/deleted")};
  const std::string start = formatRecord(before);
  ASSERT_TRUE(writeFile(path_, start));
  StateRecord record = load();
  long kept = matchText(&record, "kept");
  long deleted = matchText(&record, "deleted");
  ASSERT_GE(kept, 0);
  ASSERT_GE(deleted, 0);
  EXPECT_EQ(start, readFile(path_)) << "matching writes nothing";

  // An entry is in the file as soon as it is added, before its message has its name, and a
  // new name is a line of its own after it.
  long added = addText(&record, "new", "/m/new_0");
  EXPECT_FALSE(record.rename(added, "/m/new_1").failed());
  long failed = addText(&record, "not filed", "/m/nf");
  record.remove(failed);
  const std::string lines =
      formatEntryLine(4, filedNow(record, entry("new", false, "", "/m/new_0"))) +
      formatEntryLine(4, filedNow(record, entry("new", false, "", "/m/new_1"))) +
      formatEntryLine(5, filedNow(record, entry("not filed", false, "", "/m/nf")));
  EXPECT_EQ(start + lines, readFile(path_));

  record.flushed(false);
  EXPECT_FALSE(record.save().failed());
  EXPECT_EQ(start + lines + formatGoneLine(5), readFile(path_))
      << "a failed flush makes nothing durable";

  // Nor does a later one: the files of the failed flush are not in it.
  addText(&record, "later", "/m/later");
  record.keepOnlyThisRun();
  record.flushed(true);
  record.noteDeleted(deleted);
  EXPECT_FALSE(record.save().failed());
  const std::string more = formatEntryLine(6, filedNow(record, entry("later", false, "", "/m/later"))) +
                           formatGoneLine(2) + formatDurableLine(6);
  EXPECT_EQ(start + lines + formatGoneLine(5) + more, readFile(path_));
  std::vector<RecordEntry> expected = {entry("kept", true, "", "/m/kept"),
                                       entry("deleted", true, "", "/m/deleted"),
                                       filedNow(record, entry("new", false, "", "/m/new_1")),
                                       filedNow(record, entry("later", true, "", "/m/later"))};
  EXPECT_EQ(expected, onDisk());
  EXPECT_EQ(expected, record.entries());

  record.dropDeleted();
  EXPECT_FALSE(record.save().failed());
  expected = {entry("kept", true, "", "/m/kept"),
              filedNow(record, entry("new", false, "", "/m/new_1")),
              filedNow(record, entry("later", true, "", "/m/later"))};
  EXPECT_EQ(expected, onDisk());
  EXPECT_EQ((std::vector<std::string>{"account.record"}), listDir(dir_.path()));

  // The next run reads what this one wrote.
  record = load();
  EXPECT_EQ(expected, record.entries());
}

TEST_F(StateRecordTest, MostlyOutOfDateIsWrittenAnew) {
  std::vector<RecordEntry> many;
  for (int i = 0; i < 2000; ++i) {
    many.push_back(entry("message " + std::to_string(i), true, "u" + std::to_string(i),
                         "/m/message " + std::to_string(i)));
  }
  ASSERT_TRUE(writeFile(path_, formatRecord(many)));
  StateRecord record = load();
  std::vector<long> entries;
  std::vector<EarlierFile> files;
  ASSERT_FALSE(record.matchUniqueIds(listing({"u7", "new"}), &entries, &files).failed());
  addText(&record, "new message", "/m/new", "new");
  record.flushed(true);
  record.keepOnlyThisRun();
  ASSERT_FALSE(record.save().failed());
  const std::vector<RecordEntry> expected = {
      many[7], filedNow(record, entry("new message", true, "new", "/m/new"))};
  EXPECT_EQ(formatRecord(expected), readFile(path_));
  EXPECT_EQ(expected, record.entries());
  // It goes on from the new file.
  record.noteDeleted(entries[0]);
  record.dropDeleted();
  ASSERT_FALSE(record.save().failed());
  EXPECT_EQ(formatRecord(expected) + formatGoneLine(1), readFile(path_));
  EXPECT_EQ((std::vector<std::string>{"account.record"}), listDir(dir_.path()));
}

TEST_F(StateRecordTest, TornLineOfAKilledRunIsCutOff) {
  std::string whole = formatRecord({entry("a", true, "", "/m/a")});
  std::string torn = formatEntryLine(2, entry("b", false, "", "/m/b")).substr(0, 75);
  ASSERT_TRUE(writeFile(path_, whole + torn));
  Error error;
  StateRecord record = load(&error);
  EXPECT_FALSE(error.failed());
  EXPECT_EQ(std::vector<RecordEntry>{entry("a", true, "", "/m/a")}, record.entries());
  addText(&record, "c", "/m/c");
  EXPECT_EQ(whole + formatEntryLine(2, filedNow(record, entry("c", false, "", "/m/c"))),
            readFile(path_));

  // A file a run was killed while making: an empty record.
  for (const std::string& begun : {std::string(""), std::string("mailtrawl rec")}) {
    ASSERT_TRUE(writeFile(path_, begun));
    record = load(&error);
    EXPECT_FALSE(error.failed()) << error.line();
    addText(&record, "c", "/m/c");
    EXPECT_EQ(madeWith(formatEntryLine(1, filedNow(record, entry("c", false, "", "/m/c")))),
              readFile(path_));
  }
  // One it makes itself is its owner's alone.
  unlink(path_.c_str());
  record = load();
  addText(&record, "c", "/m/c");
  EXPECT_EQ(0600u, modeOf(path_));
}

// The first form is read and written anew in this one: its entries match what they matched (the
// whole text, byte for byte), and one that matches takes the fingerprint and the session's id.
TEST_F(StateRecordTest, FirstFormIsCarriedOver) {
  const std::string served = "From: a\r\nSubject: s\r\n\r\nbody\r\n";
  const std::string rewritten = "From: a\r\nSubject: s\r\nStatus: O\r\n\r\nbody\r\n";
  const std::string pending = "From: p\r\n\r\npending body\r\n";
  std::string pendingFile = fileText("pending", pending);
  ASSERT_TRUE(writeFile(path_, formatFirstFormRecord({firstFormEntry(served, true, "/m/served"),
                                                      firstFormEntry(rewritten, true, "/m/rw"),
                                                      firstFormEntry(pending, false, pendingFile)})));
  Error error;
  StateRecord record = load(&error);
  EXPECT_FALSE(error.failed()) << error.line();
  EXPECT_TRUE(record.wantsWholeText());
  // The first form kept no filing times: its entries count as filed by the run that carries
  // them over.
  const std::vector<RecordEntry> carried = {
      filedNow(record, firstFormEntry(served, true, "/m/served")),
      filedNow(record, firstFormEntry(rewritten, true, "/m/rw")),
      filedNow(record, firstFormEntry(pending, false, pendingFile))};
  EXPECT_EQ(formatRecord(carried), readFile(path_));

  EarlierFile file;
  EXPECT_EQ(0, matchText(&record, served, "u1"));
  EXPECT_EQ(2, matchText(&record, pending, "", &file));
  EXPECT_TRUE(file.fd.valid());
  // A text whose bytes the server changed since does not match the whole text it had.
  EXPECT_EQ(-1, matchText(&record, "From: a\r\nSubject: s\r\nStatus: RO\r\n\r\nbody\r\n"));
  EXPECT_TRUE(record.wantsWholeText());
  RecordEntry upgraded = filedNow(record, entry(served, true, "u1", "/m/served"));
  RecordEntry upgradedPending = filedNow(record, entry(pending, false, "", pendingFile));
  EXPECT_EQ(formatRecord(carried) + formatEntryLine(1, upgraded) +
                formatEntryLine(3, upgradedPending),
            readFile(path_));
  record = load();
  EXPECT_EQ((std::vector<RecordEntry>{upgraded, carried[1], upgradedPending}), record.entries());
}

TEST_F(StateRecordTest, DamagedOrUnreadableRecordIsKeptAside) {
  struct Case {
    const char* label;
    std::string text;
    bool folder;  // a folder where the record should be: it cannot be read
    std::string problem;
  } cases[] = {
      {"damaged first form", std::string(FIRST_FORM_HEADER) + "\nnot an entry\n", false,
       "is damaged at line 2"},
      {"another program's", "hello\n", false, "is damaged at line 1"},
      {"unreadable", "", true, "cannot be read: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.folder) {
      ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
    } else {
      ASSERT_TRUE(writeFile(path_, c.text));
    }
    time_t before = time(nullptr);
    Error error;
    StateRecord record = load(&error);
    time_t after = time(nullptr);
    EXPECT_TRUE(record.entries().empty());
    std::vector<std::string> names = listDir(dir_.path());
    ASSERT_EQ(1u, names.size());
    std::string aside = dir_.file(names[0]);
    std::string stamp = names[0].substr(strlen("account.record.damaged-"));
    EXPECT_EQ(0u, names[0].find("account.record.damaged-"));
    EXPECT_GE(std::stol(stamp), before);
    EXPECT_LE(std::stol(stamp), after);
    EXPECT_EQ("Error: the record " + path_ + " " + c.problem + "; it was moved to " + aside +
                  ".\n",
              error.line());
    if (!c.folder) {
      EXPECT_EQ(c.text, readFile(aside));
    }

    // The run goes on with an empty record; what was set aside is never written over.
    addText(&record, "m", "/m/m");
    EXPECT_EQ(std::vector<RecordEntry>{filedNow(record, entry("m", false, "", "/m/m"))}, onDisk());
    if (!c.folder) {
      EXPECT_EQ(c.text, readFile(aside));
    }
    unlink(path_.c_str());
    unlink(aside.c_str());
    rmdir(aside.c_str());
  }
}

TEST_F(StateRecordTest, RecordThatCannotBeWrittenSaysWhy) {
  ASSERT_TRUE(writeFile(path_, formatRecord({entry("a", true, "", "/m/a")})));
  StateRecord record = load();
  // A file size limit makes the next line fail to go out (as a full disk would).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldAction {};
  sigaction(SIGXFSZ, &ignore, &oldAction);
  struct rlimit oldLimit {};
  getrlimit(RLIMIT_FSIZE, &oldLimit);
  struct rlimit limit = oldLimit;
  limit.rlim_cur = static_cast<rlim_t>(readFile(path_).size() + 10);
  setrlimit(RLIMIT_FSIZE, &limit);
  long id = -1;
  Error error = record.add(digestsOf("b"), "", "/m/b", &id);
  Error saved = record.save();
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &oldAction, nullptr);

  EXPECT_EQ("Error: the record " + path_ + " cannot be written: adding to " + path_ +
                ": File too large.\n",
            error.line());
  EXPECT_TRUE(saved.failed());
  EXPECT_EQ(1, id) << "the entry stands in memory all the same";
  EXPECT_EQ(formatRecord({entry("a", true, "", "/m/a")}), readFile(path_)) << "no line cut short";
  // Once it can be written, it is written whole.
  record.flushed(true);
  EXPECT_FALSE(record.save().failed());
  EXPECT_EQ((std::vector<RecordEntry>{entry("a", true, "", "/m/a"),
                                       filedNow(record, entry("b", true, "", "/m/b"))}),
            onDisk());
}

// A record that cannot be read is left as it is where the run is to end without it (mail left
// on the server), and is not used.
TEST_F(StateRecordTest, UnreadableRecordCanBeLeftAsItIs) {
  const std::string text = formatRecord({entry("a", true, "u1", "/m/a")});
  ASSERT_TRUE(writeFile(path_, text));
  FaultyFileSystem faulty;
  faulty.failFrom(FileSystem::Call::kReadAt, 1, EIO);
  size_t slash = path_.rfind('/');
  UniqueFd folder(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  StateRecord record;
  Error error = StateRecord::load(std::move(folder), dir_.path(), path_.substr(slash + 1), {},
                                  &record, &faulty, /*setAsideUnreadable=*/false);
  EXPECT_EQ("Error: the record " + path_ +
                " cannot be read: Input/output error; it is not used in this run.\n",
            error.line());
  EXPECT_FALSE(record.usable());
  EXPECT_EQ(text, readFile(path_));
  EXPECT_EQ((std::vector<std::string>{"account.record"}), listDir(dir_.path()));
}

// Damage costs only what it hit: the lines that cannot be used are skipped and said once, with
// where and how many; every other entry stands, and the record is written anew without the
// damage, so that the next run reads it clean.
TEST_F(StateRecordTest, DamageCostsOnlyTheDamagedLines) {
  std::vector<RecordEntry> five;
  for (int i = 1; i <= 5; ++i) {
    five.push_back(entry("message " + std::to_string(i), true, "u" + std::to_string(i),
                         "/m/" + std::to_string(i)));
  }
  const std::string whole = formatRecord(five);
  // Line 1 is the header, entry n is line n + 1, the end line is line 7.
  auto lineStart = [&](int n) {
    size_t at = 0;
    for (int i = 1; i < n; ++i) at = whole.find('\n', at) + 1;
    return at;
  };
  auto flipped = [&] {
    std::string text = whole;
    text[lineStart(4) + 30] ^= 0x20;
    return text;
  };
  auto overwritten = [&](const std::string& bytes) {
    std::string text = whole;
    text.replace(lineStart(4) + 5, bytes.size(), bytes);
    return text;
  };
  auto inserted = [&](const std::string& bytes) {
    std::string text = whole;
    text.insert(lineStart(4), bytes);
    return text;
  };
  const std::string added = formatEntryLine(6, entry("message 6", false, "u6", "/m/6"));
  struct Case {
    const char* label;
    std::string text;
    std::string said;           // "" for nothing
    std::vector<int> standing;  // the entries that stand, by number
  } cases[] = {
      {"a flipped byte in one line", flipped(), " is damaged at line 4: 1 line skipped;",
       {1, 2, 4, 5}},
      {"a garbage line", inserted("garbage\n"), " is damaged at line 4: 1 line skipped;",
       {1, 2, 3, 4, 5}},
      {"a run of NUL bytes in a line", overwritten(std::string(40, '\0')),
       " is damaged at line 4: 1 line skipped;", {1, 2, 4, 5}},
      {"a line of 1 MB", inserted(std::string(1 << 20, 'x') + "\n"),
       " is damaged at line 4: 1 line skipped;", {1, 2, 3, 4, 5}},
      {"three garbage lines", inserted("a\nb\nc\n"), " is damaged at line 4: 3 lines skipped;",
       {1, 2, 3, 4, 5}},
      {"cut in the middle", whole.substr(0, lineStart(5) + 20), " was cut short after line 4;",
       {1, 2, 3}},
      {"cut in its last line", whole + added.substr(0, 40), "", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(writeFile(path_, c.text));
    Error error;
    StateRecord record = load(&error);
    if (c.said.empty()) {
      EXPECT_FALSE(error.failed()) << error.line();
    } else {
      EXPECT_EQ(Error::Kind::kRecord, error.kind());
      const std::string line = error.line();
      EXPECT_EQ(0u, line.find("Error: the record " + path_ + c.said)) << line;
      EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
    }
    std::vector<RecordEntry> standing;
    for (int n : c.standing) standing.push_back(five[static_cast<size_t>(n - 1)]);
    EXPECT_EQ(standing, record.entries());
    // Nothing is moved aside, and the next save leaves a record without the damage.
    EXPECT_EQ((std::vector<std::string>{"account.record"}), listDir(dir_.path()));
    ASSERT_FALSE(record.save().failed());
    record = load(&error);
    EXPECT_FALSE(error.failed()) << error.line();
    EXPECT_EQ(standing, record.entries());
  }
}

// A record of the second form is read as it is and written anew in today's form, its entries
// counted as filed by the run that reads it.
TEST_F(StateRecordTest, SecondFormIsWrittenAnew) {
  std::vector<RecordEntry> entries = {entry("a", true, "u1", "/m/a"), entry("b", true, "", "/m/b")};
  ASSERT_TRUE(writeFile(path_, formatSecondFormRecord(entries)));
  Error error;
  StateRecord record = load(&error);
  EXPECT_FALSE(error.failed()) << error.line();
  EXPECT_EQ(record.now(), record.filedAt(0)) << "an entry without a filing time counts from now";
  ASSERT_FALSE(record.save().failed());
  for (RecordEntry& made : entries) made.filed = record.now();
  EXPECT_EQ(formatRecord(entries), readFile(path_));
  record = load(&error);
  EXPECT_FALSE(error.failed()) << error.line();
  EXPECT_EQ(entries, record.entries());
}

// Whatever call on the disk fails, the record says so where it failed: loading it, adding an
// entry, or making the entries durable; it never reports a save that did not reach the disk, and
// it leaves the file on disk whole (no temporary file stays behind).
TEST_F(StateRecordTest, EachFailingCallOnTheDiskIsReported) {
  using Call = FileSystem::Call;
  enum class Start { kRecord, kNone, kFirstForm };
  const std::string dotNew = path_ + ".new";
  struct Case {
    const char* label;
    Start start;
    Call call;
    int from;
    std::string loadFailure;  // the line load() gives; "" for none
    std::string addFailure;   // what add() says after "cannot be written: "; "" for none
    std::string saveFailure;  // the same for save()
  } cases[] = {
      {"reading the record", Start::kRecord, Call::kReadAt, 1,
       "the record " + path_ + " cannot be read: Input/output error; it was moved to", "", ""},
      {"adding an entry", Start::kRecord, Call::kWrite, 1, "", "adding to " + path_,
       "writing " + dotNew},
      {"flushing the entries", Start::kRecord, Call::kSyncFile, 1, "", "",
       "flushing " + path_},
      {"making the record", Start::kNone, Call::kOpen, 3, "", "creating " + path_,
       "creating " + dotNew},
      {"flushing the folder of a record made now", Start::kNone, Call::kSyncFile, 2, "", "",
       "flushing " + dir_.path()},
      {"writing a carried record anew", Start::kFirstForm, Call::kWrite, 1,
       "cannot be written: writing " + dotNew, "", ""},
      {"flushing a carried record written anew", Start::kFirstForm, Call::kSyncFile, 1,
       "cannot be written: flushing " + dotNew, "", ""},
      {"moving a carried record into place", Start::kFirstForm, Call::kRename, 1,
       "cannot be written: moving " + dotNew + " into place", "", ""},
      {"flushing the folder after the move", Start::kFirstForm, Call::kSyncFile, 2,
       "cannot be written: flushing " + dir_.path(), "", ""},
  };
  const std::string recordText = formatRecord({entry("a", true, "", "/m/a")});
  const std::string firstForm = formatFirstFormRecord({firstFormEntry("a", true, "/m/a")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(path_.c_str());
    for (const std::string& name : listDir(dir_.path())) unlink(dir_.file(name).c_str());
    const std::string before = c.start == Start::kRecord      ? recordText
                               : c.start == Start::kFirstForm ? firstForm
                                                              : "";
    if (c.start != Start::kNone) {
      ASSERT_TRUE(writeFile(path_, before));
    }
    FaultyFileSystem faulty;
    faulty.failFrom(c.call, static_cast<size_t>(c.from), EIO);
    StateRecord record;
    Error loaded = StateRecord::load(path_, &record, &faulty);
    if (c.loadFailure.empty()) {
      EXPECT_FALSE(loaded.failed()) << loaded.line();
    } else {
      EXPECT_NE(std::string::npos, loaded.line().find(c.loadFailure)) << loaded.line();
      // Until it is moved into place; after, the new one stands (whole, but its name may not be
      // durable).
      if (c.start == Start::kFirstForm && !(c.call == Call::kSyncFile && c.from == 2)) {
        EXPECT_EQ(before, readFile(path_)) << "the carried record stays as it was";
      }
      EXPECT_EQ(std::string::npos, loaded.line().find(": Success")) << loaded.line();
      continue;
    }
    long id = -1;
    Error added = record.add(digestsOf("b"), "", "/m/b", &id);
    const std::string cannot = "Error: the record " + path_ + " cannot be written: ";
    if (c.addFailure.empty()) {
      EXPECT_FALSE(added.failed()) << added.line();
    } else {
      EXPECT_EQ(cannot + c.addFailure + ": Input/output error.\n", added.line());
    }
    record.flushed(true);
    Error saved = record.save();
    EXPECT_EQ(cannot + c.saveFailure + ": Input/output error.\n", saved.line());
    if (c.start == Start::kRecord) {
      std::vector<RecordEntry> onDisk;
      ASSERT_FALSE(readRecordText(readFile(path_), &onDisk).failed());
      EXPECT_EQ(std::vector<RecordEntry>{entry("a", true, "", "/m/a")},
                std::vector<RecordEntry>(onDisk.begin(), onDisk.begin() + 1));
    }
    std::vector<std::string> left = listDir(dir_.path());
    EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), "account.record.new"));
  }
}

// Writing the record anew fails at each of its steps in turn: before the new file is moved into
// place the old one stays the record, whole and as it was; once it is moved, the new one is the
// record, and a failed flush of the folder is made good by the next save. Either way the next
// save puts every entry into the file that bears the record's name: none is ever written into
// a file that no name holds any more.
TEST_F(StateRecordTest, WritingAnewIsSoundWhereverItFails) {
  using Call = FileSystem::Call;
  struct Case {
    const char* label;
    Call call;
    int nth;
    const char* failure;  // what the line says after "cannot be written: "
    bool movedIn;         // the new file is the record after the failure
  } cases[] = {
      {"creating the new file", Call::kOpen, 1, "creating ", false},
      {"writing it", Call::kWrite, 1, "writing ", false},
      {"flushing it", Call::kSyncFile, 1, "flushing ", false},
      {"moving it into place", Call::kRename, 1, "moving ", false},
      {"flushing the folder after the move", Call::kSyncFile, 2, "flushing ", true},
  };
  const RecordEntry a = entry("a", true, "u1", "/m/a");
  // A record of the second form is written anew at the first save.
  const std::string old = formatSecondFormRecord({a});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : listDir(dir_.path())) unlink(dir_.file(name).c_str());
    ASSERT_TRUE(writeFile(path_, old));
    FaultyFileSystem faulty;
    StateRecord record;
    ASSERT_FALSE(StateRecord::load(path_, &record, &faulty).failed());
    addText(&record, "b", "/m/b", "u2");
    record.flushed(true);
    faulty.failAt(c.call, static_cast<size_t>(c.nth), EIO);
    Error saved = record.save();
    EXPECT_EQ(0u, saved.line().find("Error: the record " + path_ + " cannot be written: " +
                                    c.failure))
        << saved.line();
    std::vector<std::string> left = listDir(dir_.path());
    EXPECT_EQ((std::vector<std::string>{"account.record"}), left) << "no new file left behind";
    RecordEntry aNow = a;
    aNow.filed = record.now();
    RecordEntry b = filedNow(record, entry("b", true, "u2", "/m/b"));
    if (c.movedIn) {
      EXPECT_EQ(formatRecord({aNow, b}), readFile(path_));
    } else {
      EXPECT_EQ(old, readFile(path_)) << "the old record stays whole";
    }

    // The next save, and the one after, reach the file of the record's name.
    addText(&record, "c", "/m/c", "u3");
    record.flushed(true);
    ASSERT_FALSE(record.save().failed());
    addText(&record, "d", "/m/d", "u4");
    record.flushed(true);
    ASSERT_FALSE(record.save().failed());
    RecordEntry c3 = filedNow(record, entry("c", true, "u3", "/m/c"));
    RecordEntry d4 = filedNow(record, entry("d", true, "u4", "/m/d"));
    Error error;
    record = load(&error);
    EXPECT_FALSE(error.failed()) << error.line();
    EXPECT_EQ((std::vector<RecordEntry>{aNow, b, c3, d4}), record.entries());
  }
}

TEST(UniqueIdListTest, FindsEachIdAndRefusesTwins) {
  UniqueIdList list;
  for (int i = 0; i < 1000; ++i) {
    std::string uid = "id-" + std::to_string(i);
    list.add(uid.data(), uid.size());
  }
  ASSERT_TRUE(list.index());
  EXPECT_EQ(1000u, list.size());
  EXPECT_EQ("id-999", list.at(999));
  EXPECT_EQ(417, list.messageOf("id-417", 6));
  EXPECT_EQ(-1, list.messageOf("id-1000", 7));
  list.add("id-3", 4);
  EXPECT_FALSE(list.index());
}

}  // namespace
