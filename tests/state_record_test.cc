// The record of what an account's runs filed: its text form, which entries count for a message,
// how it changes over a run, how it is read, damaged and written, and the account's lock.
#include "state_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform.h"
#include "test_util.h"

namespace {

std::string sha256(const std::string& text) {
  Fingerprint digest;
  digest.update(text.data(), text.size());
  return digest.hex();
}

RecordEntry entry(const std::string& text, bool durable, const std::string& name) {
  return RecordEntry{sha256(text), text.size(), durable, name};
}

mode_t modeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(Fingerprint, IsSha256OfTheWholeTextInAnyParts) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", sha256(""));
  Fingerprint parts;
  parts.update("a", 1);
  parts.update("bc", 2);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", parts.hex());
}

TEST(RecordText, ReadsAsWrittenWithAnyBytesInNames) {
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
  const std::vector<RecordEntry> entries = {
      entry("one", true, "/home/a/mail/Ada <ada@x.org>1766394720_0"),
      entry("two", false, "/home/a/mail/" + everyByte + "1766394720_1"),
      entry("", true, "% %25 100%"),
      {std::string(64, 'f'), UINT64_MAX, false, bytes("caf\xc3\xa9\xff\r\n")},
  };
  std::string text = formatRecord(entries);
  std::vector<RecordEntry> read;
  size_t badLine = 0;
  ASSERT_TRUE(parseRecord(text, &read, &badLine)) << "line " << badLine;
  EXPECT_EQ(entries, read);

  // What a person sees.
  EXPECT_EQ(
      "mailtrawl record 1\n" + sha256("one") +
          " 3 durable /home/a/mail/Ada%20<ada@x.org>1766394720_0\n" + sha256("") +
          " 0 durable %25%20%2525%20100%25\n",
      formatRecord({entries[0], entries[2]}));
}

TEST(RecordText, DamageIsFoundAtItsLine) {
  const std::string header = "mailtrawl record 1\n";
  const std::string good = formatRecordLine(entry("x", true, "/m/a"));
  const std::string digest = sha256("x");
  struct Case {
    const char* label;
    std::string text;
    size_t badLine;
  } cases[] = {
      {"empty file", "", 1},
      {"another program's file", "hello\n", 1},
      {"a later version", "mailtrawl record 2\n", 1},
      {"header cut short", "mailtrawl rec", 1},
      {"an empty line", header + good + "\n", 3},
      {"CR LF line ends", header + digest + " 1 durable /m/a\r\n", 2},
      {"short fingerprint", header + digest.substr(1) + " 1 durable /m/a\n", 2},
      {"upper-case fingerprint", header + std::string(64, 'A') + " 1 durable /m/a\n", 2},
      {"size with a sign", header + digest + " +1 durable /m/a\n", 2},
      {"size with a leading zero", header + digest + " 01 durable /m/a\n", 2},
      {"size past 64 bits", header + digest + " 18446744073709551616 durable /m/a\n", 2},
      {"unknown state", header + good + digest + " 1 flushed /m/a\n", 3},
      {"no name", header + digest + " 1 durable\n", 2},
      {"empty name", header + digest + " 1 durable \n", 2},
      {"blank in the name", header + digest + " 1 durable /m/a b\n", 2},
      {"bad escape", header + digest + " 1 durable /m/%G0\n", 2},
      {"escape cut short", header + digest + " 1 durable /m/%4\n", 2},
      {"NUL in the name", header + digest + " 1 durable /m/%00\n", 2},
      {"two blanks", header + digest + "  1 durable /m/a\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RecordEntry> read;
    size_t badLine = 0;
    EXPECT_FALSE(parseRecord(c.text, &read, &badLine));
    EXPECT_EQ(c.badLine, badLine);
  }

  // A last line without its line feed is a line a killed run was adding: left out.
  std::vector<RecordEntry> read;
  size_t badLine = 0;
  ASSERT_TRUE(parseRecord(header + good + good.substr(0, 70), &read, &badLine));
  EXPECT_EQ(1u, read.size());
  ASSERT_TRUE(parseRecord(header, &read, &badLine));
  EXPECT_TRUE(read.empty());
}

TEST(RecordText, AccountNames) {
  EXPECT_EQ("pop.example.org,995,alice@example.org",
            accountName("pop.example.org", 995, "alice@example.org"));
  EXPECT_EQ("127.0.0.1,110,a%20b%2Fc%2C%25%3A+_-%C3%A9%0A",
            accountName("127.0.0.1", 110, "a b/c,%:+_-\xc3\xa9\n"));
  EXPECT_EQ("%2F..%2Fx,-1,", accountName("/../x", -1, ""));
}

// Adds an entry and returns its id; a failure to write it fails the test.
long addEntry(StateRecord* record, const std::string& fingerprint, uint64_t size,
              const std::string& name) {
  long id = -1;
  Error error = record->add(fingerprint, size, name, &id);
  EXPECT_FALSE(error.failed()) << error.line();
  return id;
}

// A record with a file in a temporary state folder.
class StateRecordTest : public ::testing::Test {
 protected:
  StateRecord load(Error* error = nullptr) {
    StateRecord record;
    Error loaded = StateRecord::load(path_, true, &record);
    if (error != nullptr) *error = loaded;
    return record;
  }
  // The text of a message filed under `name` in the temporary folder.
  std::string fileText(const std::string& name, const std::string& text) {
    writeFile(dir_.file(name), text);
    return dir_.file(name);
  }
  std::vector<RecordEntry> onDisk() {
    std::vector<RecordEntry> read;
    size_t badLine = 0;
    EXPECT_TRUE(parseRecord(readFile(path_), &read, &badLine)) << readFile(path_);
    return read;
  }

  ScopedTempDir dir_;
  std::string path_ = dir_.file("account.record");
};

TEST_F(StateRecordTest, WhichEntriesCountForAMessage) {
  std::string standing = fileText("standing", "pending text");
  fileText("changed", "pending teXt");
  std::string durableGone = dir_.file("moved-away");
  ASSERT_TRUE(writeFile(path_, formatRecord({
                                   entry("durable text", true, durableGone),
                                   entry("pending text", false, dir_.file("gone")),
                                   entry("pending text", false, dir_.file("changed")),
                                   entry("pending text", false, standing),
                                   entry("twice", true, "/m/1"),
                                   entry("twice", true, "/m/2"),
                               })));
  StateRecord record = load();
  UniqueFd file;
  // Known durable: counts though its file is gone (a mail reader moved it).
  EXPECT_EQ(0, record.match(sha256("durable text"), 12, &file));
  EXPECT_FALSE(file.valid());
  // Matched once per run only.
  EXPECT_EQ(-1, record.match(sha256("durable text"), 12, &file));
  // Not durable: only the entry whose file stands with that very content counts, and its file
  // comes back open for the flush.
  EXPECT_EQ(3, record.match(sha256("pending text"), 12, &file));
  ASSERT_TRUE(file.valid());
  struct stat opened, named;
  ASSERT_EQ(0, fstat(file.get(), &opened));
  ASSERT_EQ(0, stat(standing.c_str(), &named));
  EXPECT_EQ(named.st_ino, opened.st_ino);
  EXPECT_EQ(-1, record.match(sha256("pending text"), 12, &file));
  // The size must match too.
  EXPECT_EQ(-1, record.match(sha256("twice"), 6, &file));
  // Two identical messages, two entries, each matched once.
  EXPECT_EQ(4, record.match(sha256("twice"), 5, &file));
  EXPECT_EQ(5, record.match(sha256("twice"), 5, &file));
  EXPECT_EQ(-1, record.match(sha256("twice"), 5, &file));
  // An entry added in this run is its own message's.
  long added = addEntry(&record, sha256("new"), 3, "/m/new");
  EXPECT_EQ(6, added);
  EXPECT_EQ(-1, record.match(sha256("new"), 3, &file));
}

TEST_F(StateRecordTest, ARunsChangesReachTheFile) {
  ASSERT_TRUE(writeFile(path_, formatRecord({entry("kept", true, "/m/kept"),
                                             entry("no longer on the server", true, "/m/old"),
                                             entry("deleted", true, "/m/deleted")})));
  StateRecord record = load();
  UniqueFd file;
  long kept = record.match(sha256("kept"), 4, &file);
  long deleted = record.match(sha256("deleted"), 7, &file);
  ASSERT_GE(kept, 0);
  ASSERT_GE(deleted, 0);
  EXPECT_EQ("", readFile(path_ + ".new"));

  // An entry is in the file as soon as it is added, before its message has its name, and a
  // new name is added after it.
  long added = addEntry(&record, sha256("new"), 3, "/m/new_0");
  std::vector<RecordEntry> expected = {entry("kept", true, "/m/kept"),
                                       entry("no longer on the server", true, "/m/old"),
                                       entry("deleted", true, "/m/deleted"),
                                       entry("new", false, "/m/new_0")};
  EXPECT_EQ(expected, onDisk());
  EXPECT_EQ(0600u, modeOf(path_));
  EXPECT_FALSE(record.rename(added, "/m/new_1").failed());
  expected.push_back(entry("new", false, "/m/new_1"));
  EXPECT_EQ(expected, onDisk());
  long failed = addEntry(&record, sha256("not filed"), 9, "/m/nf");
  record.remove(failed);

  record.flushed(false);
  EXPECT_FALSE(record.save().failed());
  expected = {entry("kept", true, "/m/kept"), entry("no longer on the server", true, "/m/old"),
              entry("deleted", true, "/m/deleted"), entry("new", false, "/m/new_1")};
  EXPECT_EQ(expected, onDisk()) << "a failed flush makes nothing durable";

  // Nor does a later one: the files of the failed flush are not in it.
  addEntry(&record, sha256("later"), 5, "/m/later");
  record.keepOnlyThisRun();
  record.flushed(true);
  record.noteDeleted(deleted);
  EXPECT_FALSE(record.save().failed());
  expected = {entry("kept", true, "/m/kept"), entry("deleted", true, "/m/deleted"),
              entry("new", false, "/m/new_1"), entry("later", true, "/m/later")};
  EXPECT_EQ(expected, onDisk());
  EXPECT_EQ(expected, record.entries());

  record.dropDeleted();
  EXPECT_FALSE(record.save().failed());
  expected = {entry("kept", true, "/m/kept"), entry("new", false, "/m/new_1"),
              entry("later", true, "/m/later")};
  EXPECT_EQ(expected, onDisk());
  EXPECT_EQ((std::vector<std::string>{"account.record"}), listDir(dir_.path()));

  // The next run reads what this one wrote.
  record = load();
  EXPECT_EQ(expected, record.entries());
}

TEST_F(StateRecordTest, TornLineOfAKilledRunIsDroppedAndNeverFollowed) {
  std::string whole = formatRecord({entry("a", true, "/m/a")});
  ASSERT_TRUE(writeFile(path_, whole + formatRecordLine(entry("b", false, "/m/b")).substr(0, 75)));
  Error error;
  StateRecord record = load(&error);
  EXPECT_FALSE(error.failed());
  EXPECT_EQ(std::vector<RecordEntry>{entry("a", true, "/m/a")}, record.entries());
  addEntry(&record, sha256("c"), 1, "/m/c");
  EXPECT_EQ(whole + formatRecordLine(entry("c", false, "/m/c")), readFile(path_));
}

TEST_F(StateRecordTest, DamagedOrUnreadableRecordIsKeptAside) {
  struct Case {
    const char* label;
    bool folder;  // a folder where the record should be: it cannot be read
    std::string problem;
  } cases[] = {
      {"damaged", false, "is damaged at line 2"},
      {"unreadable", true, "cannot be read: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string damaged = "mailtrawl record 1\nnot an entry\n";
    if (c.folder) {
      ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
    } else {
      ASSERT_TRUE(writeFile(path_, damaged));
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
      EXPECT_EQ(damaged, readFile(aside));
    }

    // The run goes on with an empty record; what was set aside is never written over.
    addEntry(&record, sha256("m"), 1, "/m/m");
    EXPECT_EQ(std::vector<RecordEntry>{entry("m", false, "/m/m")}, onDisk());
    if (!c.folder) {
      EXPECT_EQ(damaged, readFile(aside));
    }
    unlink(path_.c_str());
    unlink(aside.c_str());
    rmdir(aside.c_str());
  }
}

TEST_F(StateRecordTest, RecordThatCannotBeWrittenSaysWhy) {
  // A folder where the record is written first: nobody, root included, can write there.
  ASSERT_EQ(0, mkdir((path_ + ".new").c_str(), 0700));
  StateRecord record = load();
  const std::string line = "Error: the record " + path_ + " cannot be written: creating " +
                           path_ + ".new: Is a directory.\n";
  long id = -1;
  EXPECT_EQ(line, record.add(sha256("a"), 1, "/m/a", &id).line());
  EXPECT_EQ(0, id) << "the entry stands in memory all the same";
  EXPECT_EQ(line, record.add(sha256("b"), 1, "/m/b", &id).line());
  EXPECT_EQ("", readFile(path_));
  ASSERT_EQ(0, rmdir((path_ + ".new").c_str()));
  EXPECT_FALSE(record.save().failed());
  EXPECT_EQ(2u, onDisk().size());
}

TEST(AccountStateTest, FolderLockAndRecord) {
  ScopedTempDir dir;
  std::string folder = dir.file("state/deep/mailtrawl");
  AccountState first;
  EXPECT_EQ("", openAccountState(folder, "host,110,user", &first).line());
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(0700u, modeOf(folder));
  EXPECT_EQ(0700u, modeOf(dir.file("state")));
  EXPECT_EQ(0600u, modeOf(folder + "/host,110,user.lock"));
  EXPECT_EQ(std::vector<std::string>{"host,110,user.lock"}, listDir(folder));

  AccountState second;
  Error busy = openAccountState(folder, "host,110,user", &second);
  EXPECT_EQ(Error::Kind::kBusy, busy.kind());
  EXPECT_EQ("Error: another run of this account is in progress.\n", busy.line());
  AccountState otherAccount;
  EXPECT_EQ("", openAccountState(folder, "host,110,other", &otherAccount).line());

  first = AccountState();
  EXPECT_EQ("", openAccountState(folder, "host,110,user", &second).line());

  // A folder that cannot be made: the run goes on with a record in memory only.
  ASSERT_TRUE(writeFile(dir.file("file"), ""));
  AccountState none;
  EXPECT_EQ("Error: the state folder " + dir.file("file/mailtrawl") +
                " cannot be made: Not a directory.\n",
            openAccountState(dir.file("file/mailtrawl"), "a", &none).line());
  EXPECT_FALSE(none.lock.held());
  addEntry(&none.record, sha256("x"), 1, "/m/x");
  EXPECT_EQ(1u, none.record.entries().size());
}

TEST(StateFolderTest, FollowsXdgStateHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string folder;
  } cases[] = {
      {"/x/state", "/home/a", "/x/state/mailtrawl"},
      {"relative", "/home/a", "/home/a/.local/state/mailtrawl"},
      {"", "/home/a", "/home/a/.local/state/mailtrawl"},
      {nullptr, "/home/a", "/home/a/.local/state/mailtrawl"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(c.folder, platform::stateFolder());
  }
}

}  // namespace
