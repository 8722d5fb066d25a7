// An account's state: the name it goes by (one for every spelling of one mailbox), the folder,
// lock and record opened for a run, what is not trusted, and the records of older names carried
// over.
#include "account_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "test_util.h"

namespace {

// Gives the permission, set-ID and sticky bits without the file type. A path that stat() cannot
// reach gives 0, so a missing file or folder fails a comparison with 0700 or 0600 instead of
// passing it.
mode_t modeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Makes a whole-text entry by running the text through Fingerprint, so the digest and size agree
// with each other. Callers pass the same string as text and name, which gives entries with
// different names different texts to digest.
RecordEntry entry(const std::string& text, const std::string& name) {
  Fingerprint fingerprint(true);
  fingerprint.update(text.data(), text.size());
  TextDigests digests;
  fingerprint.finish(&digests);
  RecordEntry made;
  made.kind = RecordEntry::Kind::kWholeText;
  made.digest = digests.wholeText;
  made.size = digests.wholeSize;
  made.durable = true;
  made.name = name;
  return made;
}

// Sorted, so that comparisons do not depend on the order in which a record holds its entries.
// Duplicates are kept: an entry carried over twice would show.
std::vector<std::string> names(const std::vector<RecordEntry>& entries) {
  std::vector<std::string> found;
  for (const RecordEntry& entry : entries) found.push_back(entry.name);
  std::sort(found.begin(), found.end());
  return found;
}

// The host is lower-cased, port 995 becomes 110, and the user keeps its case. Bytes such as space,
// slash, comma and percent become %XX in upper-case hex, one escape per byte, so a two-byte UTF-8
// letter gives %C3%A9. With commas escaped, a user cannot imitate the separators; with slashes
// escaped, the host "/../X" stays within one file name.
TEST(AccountNameTest, OneNameForEverySpellingOfOneMailbox) {
  struct Case {
    std::string host;
    int port;
    std::string user;
    std::string name;
  } cases[] = {
      {"pop.example.org", 110, "alice@example.org", "pop.example.org,110,alice@example.org"},
      {"POP.Example.ORG", 110, "alice@example.org", "pop.example.org,110,alice@example.org"},
      {"pop.example.org", 995, "alice@example.org", "pop.example.org,110,alice@example.org"},
      // Other ports are other servers; the user is the server's to compare.
      {"pop.example.org", 1110, "alice@example.org", "pop.example.org,1110,alice@example.org"},
      {"pop.example.org", 110, "Alice@example.org", "pop.example.org,110,Alice@example.org"},
      {"127.0.0.1", 110, "a b/c,%:+_-\xc3\xa9\n", "127.0.0.1,110,a%20b%2Fc%2C%25%3A+_-%C3%A9%0A"},
      {"/../X", -1, "", "%2F..%2Fx,-1,"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, accountName(c.host, c.port, c.user)) << c.host;
}

TEST(AccountStateTest, FolderLockAndRecord) {
  ScopedTempDir dir;
  // None of the three levels exists yet, so opening has to create the parents as well; the
  // outermost is checked for mode 0700 along with the innermost.
  std::string folder = dir.file("state/deep/mailtrawl");
  AccountState first;
  EXPECT_EQ("", openAccountState(folder, "host", 110, "user", &first).line());
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(0700u, modeOf(folder));
  EXPECT_EQ(0700u, modeOf(dir.file("state")));
  EXPECT_EQ(0600u, modeOf(folder + "/host,110,user.lock"));
  // Opening creates the lock file but no record file while there is nothing to record.
  EXPECT_EQ(std::vector<std::string>{"host,110,user.lock"}, listDir(folder));

  // Port 995 of the same host, spelt in capitals, is the same account.
  AccountState second;
  // The first state still holds the lock, so it has to exclude a second holder within the same
  // process too.
  Error busy = openAccountState(folder, "HOST", 995, "user", &second);
  EXPECT_EQ(Error::Kind::kBusy, busy.kind());
  EXPECT_EQ("Error: another run of this account is in progress.\n", busy.line());
  AccountState otherAccount;
  EXPECT_EQ("", openAccountState(folder, "host", 110, "other", &otherAccount).line());

  // Replacing the state with an empty one lets go of its lock. The second state, refused above,
  // can then be used for a successful open.
  first = AccountState();
  EXPECT_EQ("", openAccountState(folder, "host", 110, "user", &second).line());

  // A folder that cannot be made: the run goes on with a record in memory only.
  ASSERT_TRUE(writeFile(dir.file("file"), ""));
  // The parent is a regular file, so creating the folder fails with ENOTDIR whoever runs the test,
  // root included.
  AccountState none;
  EXPECT_EQ("Error: the state folder " + dir.file("file/mailtrawl") +
                " cannot be made: Not a directory.\n",
            openAccountState(dir.file("file/mailtrawl"), "a", 110, "b", &none).line());
  EXPECT_FALSE(none.lock.held());
  long id = -1;
  EXPECT_FALSE(none.record.add(TextDigests(), "", "/m/x", &id).failed());
  EXPECT_EQ(1u, none.record.entries().size());
}

// A folder or file that another user owns or can write to could hold a planted record: a
// message it names would be deleted from the server without a file. Nothing there is used.
TEST(AccountStateTest, ForeignFolderOrFilesAreNotTrusted) {
  // Giving a file to another user takes root, so the cases that need it are skipped for ordinary
  // users.
  const bool root = geteuid() == 0;
  struct Case {
    const char* label;
    bool needsRoot;
    // Runs once the folder and its record are in place. An ASSERT that fails inside it leaves only
    // the lambda: the test is marked as failed, but the loop body goes on.
    std::function<void(const std::string& folder)> spoil;
    std::string problem;
  } cases[] = {
      {"a folder anyone can write to", false,
       [](const std::string& folder) { chmod(folder.c_str(), 0777); },
       "it can be written by others than its owner (mode 0777)"},
      {"a folder its group can write to", false,
       [](const std::string& folder) { chmod(folder.c_str(), 0770); },
       "it can be written by others than its owner (mode 0770)"},
      {"another user's folder", true,
       [](const std::string& folder) { ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534)); },
       "it belongs to another user (uid 65534)"},
      {"another user's record", true,
       [](const std::string& folder) {
         ASSERT_EQ(0, chown((folder + "/host,110,user.record").c_str(), 65534, 65534));
       },
       "its file host,110,user.record belongs to another user (uid 65534)"},
      {"a lock anyone can write to", false,
       [](const std::string& folder) {
         // No lock file exists at this point, so the case makes one. The mode is set by chmod()
         // because, unlike the mode given at creation, it is not cut down by the umask.
         ASSERT_TRUE(writeFile(folder + "/host,110,user.lock", ""));
         chmod((folder + "/host,110,user.lock").c_str(), 0666);
       },
       "its file host,110,user.lock can be written by others than its owner (mode 0666)"},
      {"a record that is a link", false,
       [](const std::string& folder) {
         std::string record = folder + "/host,110,user.record";
         // The relative link leads to the same record with its owner and contents unchanged, so
         // being a link is the only thing left to object to.
         ASSERT_EQ(0, rename(record.c_str(), (folder + "/elsewhere").c_str()));
         ASSERT_EQ(0, symlink("elsewhere", record.c_str()));
       },
       "its file host,110,user.record is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsRoot && !root) continue;
    ScopedTempDir dir;
    std::string folder = dir.file("mailtrawl");
    // Starts out private, so that the one thing spoil() changes is what the error must name.
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // A well-formed entry has to be there: without it, the check for no entries below would pass
    // even if the record had been read.
    ASSERT_TRUE(writeFile(folder + "/host,110,user.record",
                          formatRecord({entry("planted", "/m/planted")})));
    c.spoil(folder);
    AccountState state;
    Error error = openAccountState(folder, "host", 110, "user", &state);
    EXPECT_EQ(Error::Kind::kRecord, error.kind());
    EXPECT_EQ("Error: the state folder " + folder + " is not used in this run: " + c.problem +
                  ".\n",
              error.line());
    EXPECT_FALSE(state.lock.held());
    EXPECT_TRUE(state.record.entries().empty());
    EXPECT_FALSE(state.record.wantsWholeText());
  }
}

// Records of the first form under the names older versions gave this account (the host as
// spelt, port 995 apart from 110) are carried over into one, and go; other accounts' stay.
TEST(AccountStateTest, RecordsUnderOlderNamesAreCarriedOver) {
  ScopedTempDir dir;
  std::string folder = dir.file("mailtrawl");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  const std::vector<std::pair<std::string, std::string>> records = {
      {"LocalHost,995,alice.record", "/m/over TLS"},
      {"LOCALHOST,110,alice.record", "/m/in capitals"},
      {"localhost,110,alice.record", "/m/as it is"},
      {"localhost,110,bob.record", "/m/another user"},
      {"localhost,1110,alice.record", "/m/another port"},
      {"localhost,995,Alice.record", "/m/another user"},
  };
  for (const auto& record : records) {
    ASSERT_TRUE(writeFile(folder + "/" + record.first,
                          formatFirstFormRecord({entry(record.second, record.second)})));
  }
  AccountState state;
  EXPECT_EQ("", openAccountState(folder, "localhost", 995, "alice", &state).line());
  EXPECT_EQ((std::vector<std::string>{"/m/as it is", "/m/in capitals", "/m/over TLS"}),
            names(state.record.entries()));
  std::vector<RecordEntry> onDisk;
  ASSERT_FALSE(readRecordText(readFile(folder + "/localhost,110,alice.record"), &onDisk).failed());
  EXPECT_EQ(names(state.record.entries()), names(onDisk));
  std::vector<std::string> left = {"localhost,110,alice.lock", "localhost,110,alice.record",
                                    "localhost,110,bob.record", "localhost,1110,alice.record",
                                    "localhost,995,Alice.record"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, listDir(folder));
  // Carried over once: the next run finds the one record.
  state = AccountState();
  EXPECT_EQ("", openAccountState(folder, "LOCALHOST", 110, "alice", &state).line());
  EXPECT_EQ(3u, state.record.entries().size());
}

// Only an absolute XDG_STATE_HOME counts; a relative, empty or unset one falls back to
// .local/state under HOME. With neither variable set the result is an empty string.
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
    // A null pointer in the table means an unset variable, and it must be replaced here because a
    // std::string cannot be built from null.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(c.folder, platform::stateFolder());
  }
}

}  // namespace
