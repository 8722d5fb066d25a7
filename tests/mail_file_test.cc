#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faulty_file_system.h"
#include "header_scanner.h"
#include "mail_file.h"
#include "mail_folder.h"
#include "platform.h"
#include "test_util.h"

namespace {

using Attributes = std::map<std::string, std::string>;

// What one filing did, seen from outside.
struct Filed {
  bool filed = false;
  std::string name;
  std::string output;
};

// The "Error: " lines a filing would put in the transcript.
std::string errorLines(const FilingResult& result) {
  return result.error.line() + result.attributes.line() + result.record.line();
}

// Takes a mail file whose text is whole into the folder and files it in rounds (one, unless
// its name was taken meanwhile), the way the filing does: what it came to, and the "Error: "
// lines for it (the attribute tools' failure is known once it has its name).
Filed fileTaken(std::unique_ptr<MailFile> mailFile, MailFolder* folder) {
  mailFile->complete();
  FilingResult result = folder->take(std::move(mailFile));
  Filed filed{result.filed() && result.filedBefore, "", result.error.line()};
  Error attributes = result.attributes;
  while (folder->waiting() > 0) {
    for (const std::unique_ptr<MailFile>& done : folder->fileRound()) {
      filed.filed = !done->name().empty();
      filed.name = done->name();
      if (folder->usesTools()) attributes = done->attributeFailure();
    }
  }
  filed.output += attributes.line() + result.record.line() + folder->takeUnfiled().line();
  return filed;
}

// Files a whole text at once, the way a message that arrived in one part is filed.
Filed fileMessage(const std::string& message, const std::string& emailDir, MailFolder* folder) {
  auto mailFile = std::make_unique<MailFile>(emailDir, folder->fileOptions());
  mailFile->reserve(message.size());
  mailFile->append(message.data(), message.size());
  return fileTaken(std::move(mailFile), folder);
}

bool flushed(MailFolder* folder) { return !folder->flushFiled().failed(); }

// True when `name` is prefix + digits + "_" + counter with the digits a time in [from, to].
bool isNamed(const std::string& name, const std::string& prefix, time_t from, time_t to,
             int counter) {
  std::string suffix = "_" + std::to_string(counter);
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix)) {
    return false;
  }
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  long seconds = std::stol(digits);
  return seconds >= from && seconds <= to;
}

class FilingTest : public ::testing::Test {
 protected:
  FilingTest() : oldUmask_(umask(022)) {}
  ~FilingTest() override { umask(oldUmask_); }

  Filed file(const std::string& message) {
    return fileMessage(message, dir_.path() + "/", &context_);
  }

  ScopedTempDir dir_;
  MailFolder context_{"", ""};
  mode_t oldUmask_;
};

const char SAMPLE[] =
    "Return-Path: <a@x>\r\nFrom: Ann <ann@example.org>\r\nReply-To: r@example.org\r\n"
    "Subject: caf\xc3\xa9 \xff\r\n\r\nbinary \0 body \0\0\r\n.. dotted\r\n";

}  // namespace

// Both ways to write a file before it is filed: without a name (where the file system allows)
// and under a hidden temporary name.
TEST_F(FilingTest, FilesExactBytesWithTypeAndAttributes) {
  std::string message = bytes(SAMPLE);
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    ScopedTempDir dir;
    context_.setUnnamedFiles(unnamed);
    time_t before = time(nullptr);
    Filed result = fileMessage(message, dir.path() + "/", &context_);
    time_t after = time(nullptr);

    ASSERT_TRUE(result.filed);
    EXPECT_EQ("", result.output);
    ASSERT_EQ(1u, listDir(dir.path()).size()) << "a temporary file was left behind";
    EXPECT_TRUE(isNamed(result.name, dir.path() + "/Ann <ann@example.org>", before, after, 0))
        << result.name;
    EXPECT_EQ(message, readFile(result.name));
    struct stat info;
    ASSERT_EQ(0, stat(result.name.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777) << "mail is for its owner only";
    EXPECT_EQ((Attributes{{"mime_type", "text/x-email"},
                          {"MAIL:from", "Ann <ann@example.org>"},
                          {"MAIL:reply", "r@example.org"},
                          {"MAIL:subject", "caf\xc3\xa9 \xff"},
                          {"MAIL:status", "New"}}),
              getAttributes(result.name));
    EXPECT_TRUE(flushed(&context_));
  }
}

// A long text goes into a file while it grows, never under a mail name: without a name at all,
// or under a hidden temporary one. It is filed from there whole, or removed when it is not filed.
TEST_F(FilingTest, GrowingTextNeverStandsUnderAMailName) {
  std::string full = bytes(SAMPLE);
  while (full.size() < 3 * SPOOL_WRITE_LENGTH) full += bytes("line \0 of body\r\n");
  for (bool unnamed : {true, false}) {
    for (bool fileIt : {true, false}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed, " : "named, ") + (fileIt ? "filed" : "abandoned"));
      context_.setUnnamedFiles(unnamed);
      ScopedTempDir dir;
      std::string tempName;
      {
        auto spool = std::make_unique<MailFile>(dir.path() + "/", context_.fileOptions());
        for (size_t at = 0; at < full.size(); at += 65521) {
          spool->append(full.data() + at, std::min<size_t>(65521, full.size() - at));
          std::vector<std::string> names = listDir(dir.path());
          ASSERT_LE(names.size(), unnamed ? 0u : 1u);
          if (names.empty()) continue;
          ASSERT_EQ(0u, names[0].find(".mailtrawl-")) << names[0];
          tempName = dir.file(names[0]);
        }
        if (!unnamed) {
          std::string early = readFile(tempName);
          EXPECT_GE(early.size(), 2 * SPOOL_WRITE_LENGTH);
          EXPECT_TRUE(early == full.substr(0, early.size()));
        }
        if (fileIt) {
          Filed result = fileTaken(std::move(spool), &context_);
          ASSERT_TRUE(result.filed);
          EXPECT_EQ("", result.output);
          EXPECT_EQ(std::vector<std::string>{result.name.substr(dir.path().size() + 1)},
                    listDir(dir.path()));
          EXPECT_TRUE(readFile(result.name) == full);
          EXPECT_EQ("Ann <ann@example.org>", getAttributes(result.name)["MAIL:from"]);
        }
      }
      if (!fileIt) {
        EXPECT_EQ(std::vector<std::string>{}, listDir(dir.path()));
      }
      EXPECT_TRUE(flushed(&context_));
    }
  }
}

TEST_F(FilingTest, NamesAndAttributesFollowTheHeaders) {
  struct Case {
    std::string message;
    std::string fromInName;
    Attributes attributes;
  };
  const Case cases[] = {
      {"",
       "Unknown fromAddress",
       {{"mime_type", "text/x-email"},
        {"MAIL:from", "Unknown fromAddress"},
        {"MAIL:reply", "Unknown replyToAddress"},
        {"MAIL:subject", "Unknown Subject"},
        {"MAIL:status", "New"}}},
      // An empty value leaves its attribute out and the name holds only time and counter.
      {"From: \r\nReply-To: \r\nSubject: \r\n",
       "",
       {{"mime_type", "text/x-email"}, {"MAIL:status", "New"}}},
      // "/", zero bytes and a leading "." change in the name only; the attribute keeps the value.
      {bytes("From: ../../x/\0y\r\nIn-Reply-To: <id@x>\r\n"),
       "_._.._x__y",
       {{"mime_type", "text/x-email"},
        {"MAIL:from", bytes("../../x/\0y")},
        {"MAIL:reply", "<id@x>"},
        {"MAIL:subject", "Unknown Subject"},
        {"MAIL:status", "New"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fromInName);
    ScopedTempDir dir;
    time_t before = time(nullptr);
    Filed result = fileMessage(c.message, dir.path() + "/", &context_);
    time_t after = time(nullptr);
    ASSERT_TRUE(result.filed);
    EXPECT_EQ(1u, listDir(dir.path()).size());
    EXPECT_TRUE(isNamed(result.name, dir.path() + "/" + c.fromInName, before, after, 0))
        << result.name;
    EXPECT_EQ(c.message, readFile(result.name));
    EXPECT_EQ(c.attributes, getAttributes(result.name));
  }
}

// Names that mail readers keep as they are: a Maildir reader cuts a name at its first ":" to add
// its flags, hides names that begin with ".", and a terminal runs control bytes. The From part
// of the name has none of them; MAIL:from keeps the value.
TEST_F(FilingTest, NamesMailReadersKeep) {
  struct Case {
    std::string from;
    std::string inName;
  } cases[] = {
      {"\"ACME: Alerts\" <alerts@acme.example>", "\"ACME_ Alerts\" <alerts@acme.example>"},
      {"\"ACME: Billing\" <billing@acme.example>", "\"ACME_ Billing\" <billing@acme.example>"},
      {"\"ACME: Support\" <support@acme.example>", "\"ACME_ Support\" <support@acme.example>"},
      {"\"Ops:2,T\" <ops@example.org>", "\"Ops_2,T\" <ops@example.org>"},
      {". <user@example.com>", "_ <user@example.com>"},
      {"a.b <a.b@example.com>", "a.b <a.b@example.com>"},
      {"\x1b[31mred\x07 \x01\x7f\t<x@example.com>", "_[31mred_ ___<x@example.com>"},
      {"a/b <a@example.com>", "a_b <a@example.com>"},
      {"caf\xc3\xa9 \xff <c@example.com>", "caf\xc3\xa9 \xff <c@example.com>"},
  };
  std::set<std::string> cutAtColon;
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.from));
    time_t before = time(nullptr);
    Filed result = file("From: " + c.from + "\r\n\r\nbody");
    ASSERT_TRUE(result.filed);
    EXPECT_TRUE(isNamed(result.name, dir_.path() + "/" + c.inName, before, time(nullptr), 0))
        << printable(result.name);
    EXPECT_EQ(c.from, getAttributes(result.name)["MAIL:from"]);
    std::string base = result.name.substr(dir_.path().size() + 1);
    cutAtColon.insert(base.substr(0, base.find(':')));
  }
  // What a Maildir reader makes of them when it moves them to cur/: a name each still.
  EXPECT_EQ(sizeof cases / sizeof cases[0], cutAtColon.size());
}

TEST_F(FilingTest, SameFromInOneSecondCountsUp) {
  // The clock may tick between the filings; try again until they all fall in one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ScopedTempDir dir;
    time_t before = time(nullptr);
    Filed first = fileMessage("From: a\r\n\r\none", dir.path() + "/", &context_);
    Filed second = fileMessage("From: a\r\n\r\ntwo", dir.path() + "/", &context_);
    Filed elsewhere = fileMessage("From: a\r\n", dir.path() + "/b", &context_);
    if (time(nullptr) != before) continue;
    EXPECT_TRUE(isNamed(elsewhere.name, dir.path() + "/ba", before, before, 0)) << elsewhere.name;
    EXPECT_TRUE(isNamed(first.name, dir.path() + "/a", before, before, 0)) << first.name;
    EXPECT_TRUE(isNamed(second.name, dir.path() + "/a", before, before, 1)) << second.name;
    EXPECT_EQ("From: a\r\n\r\none", readFile(first.name));
    EXPECT_EQ("From: a\r\n\r\ntwo", readFile(second.name));
    return;
  }
  FAIL() << "the clock never stood still for two filings";
}

TEST_F(FilingTest, LongFromIsCutToFitOneNameComponent) {
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string label, from, folderTail;
    bool utf8;
  };
  const Case cases[] = {
      {"ascii", std::string(300, 'a'), "", true},
      {"two-byte characters", accents, "", true},
      {"not UTF-8", std::string(300, '\xe9'), "", false},
      {"folder without slash", std::string(300, 'a'), "box", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    std::string emailDir = dir.path() + "/" + c.folderTail;
    Filed result = fileMessage("From: " + c.from + "\r\n", emailDir, &context_);
    ASSERT_TRUE(result.filed);
    std::string last = result.name.substr(dir.path().size() + 1);
    EXPECT_LE(last.size(), 200u);
    EXPECT_GE(last.size(), 197u) << "cut more than a character's worth";
    std::string kept = last.substr(c.folderTail.size(),
                                   last.find_last_not_of("0123456789_") + 1 - c.folderTail.size());
    EXPECT_EQ(c.from.substr(0, kept.size()), kept);
    if (c.utf8) {
      EXPECT_NE(0x80, static_cast<unsigned char>(c.from[kept.size()]) & 0xC0);
    }
    bool found = false;
    EXPECT_EQ(c.from, getAttribute(result.name, "MAIL:from", &found));
  }
}

TEST_F(FilingTest, FolderWithoutSlashIsANamePrefix) {
  ASSERT_EQ(0, mkdir(dir_.file("inbox").c_str(), 0755));
  time_t before = time(nullptr);
  Filed result = fileMessage("From: a@x\r\n", dir_.file("inbox"), &context_);
  ASSERT_TRUE(result.filed);
  EXPECT_TRUE(isNamed(result.name, dir_.file("inboxa@x"), before, time(nullptr), 0));
  EXPECT_EQ(2u, listDir(dir_.path()).size());
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_.file("inbox")));
}

TEST_F(FilingTest, ExistingNamesAreNeverTouched) {
  // Every name the next few seconds could give with counters 0 and 1: a mail file, and a link
  // pointing nowhere, which cannot be opened for reading but is taken all the same.
  time_t now = time(nullptr);
  std::vector<std::string> taken;
  for (time_t t = now; t < now + 4; ++t) {
    std::string base = dir_.file("a") + std::to_string(t);
    ASSERT_TRUE(writeFile(base + "_0", "old mail"));
    ASSERT_EQ(0, symlink(dir_.file("target").c_str(), (base + "_1").c_str()));
    taken.push_back(base + "_0");
    taken.push_back(base + "_1");
  }
  Filed result = file("From: a\r\n\r\nnew");
  ASSERT_TRUE(result.filed);
  EXPECT_TRUE(isNamed(result.name, dir_.file("a"), now, now + 3, 2)) << result.name;
  EXPECT_EQ("From: a\r\n\r\nnew", readFile(result.name));
  for (size_t i = 0; i < taken.size(); i += 2) EXPECT_EQ("old mail", readFile(taken[i]));
  EXPECT_NE(0, access(dir_.file("target").c_str(), F_OK)) << "written through a link";
  EXPECT_EQ(taken.size() + 1, listDir(dir_.path()).size());
}

TEST_F(FilingTest, UnwritableFoldersAreReported) {
  ASSERT_TRUE(writeFile(dir_.file("plain"), "x"));
  std::string longPath;
  while (longPath.size() < 4200) longPath += std::string(200, 'p') + "/";
  const std::string failed = "Error: this message is not filed and stays on the server: ";
  struct Case {
    std::string label, emailDir, output;
  };
  const Case cases[] = {
      {"missing", dir_.file("missing/"),
       failed + "creating the temporary file in " + dir_.file("missing/") +
           ": No such file or directory.\n"},
      {"under a regular file", dir_.file("plain/"),
       failed + "creating the temporary file in " + dir_.file("plain/") + ": Not a directory.\n"},
      {"name too long even without From", dir_.path() + "/" + std::string(250, 'f'),
       failed + "making a file name in " + dir_.path() + "/: File name too long.\n"},
      {"path too long", dir_.path() + "/" + longPath,
       failed + "creating the temporary file in " + dir_.path() + "/" + longPath +
           ": File name too long.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Filed result = fileMessage("From: a\r\n\r\nbody", c.emailDir, &context_);
    EXPECT_FALSE(result.filed);
    EXPECT_EQ("", result.name);
    EXPECT_EQ(c.output, result.output);
    EXPECT_EQ(std::vector<std::string>{"plain"}, listDir(dir_.path()));
  }
  // The From value gives way to a long folder name, which is kept whole up to 255 bytes.
  Filed result = fileMessage("From: a\r\n\r\nbody", dir_.path() + "/" + std::string(230, 'f'),
                             &context_);
  ASSERT_TRUE(result.filed);
  EXPECT_EQ(std::string::npos, result.name.find('a', dir_.path().size())) << result.name;
  EXPECT_LE(result.name.size() - dir_.path().size() - 1, 255u);
}

// The check a run makes before it connects: the folder part of the mail folder must exist, be a
// folder and take new files; a prefix without a trailing "/" names the folder before it.
TEST_F(FilingTest, MailFolderCheckedBeforeAnyMail) {
  ASSERT_TRUE(writeFile(dir_.file("plain"), "x"));
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir_.file("locked").c_str(), 0555));
  ASSERT_EQ(0, symlink(dir_.path().c_str(), dir_.file("link").c_str()));
  const std::string cannot = "Error: the mail folder ";
  struct Case {
    std::string emailDir;
    bool asUser;       // as a user other than the folder's owner, even when the test runs as root
    std::string line;  // "" when it can take mail
  } cases[] = {
      {dir_.path() + "/", false, ""},
      {dir_.file("inbox-"), false, ""},
      {dir_.file("link/"), false, ""},
      {dir_.file("missing/"), false,
       cannot + dir_.file("missing/") + " cannot take mail: No such file or directory.\n"},
      {dir_.file("missing/inbox-"), false,
       cannot + dir_.file("missing/") + " cannot take mail: No such file or directory.\n"},
      {dir_.file("plain/"), false,
       cannot + dir_.file("plain/") + " cannot take mail: Not a directory.\n"},
      {dir_.file("locked/"), true,
       cannot + dir_.file("locked/") + " cannot take mail: Permission denied.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emailDir);
    // Root writes into any folder; with the file system user of nobody, on a thread of its own
    // (setfsuid is per thread), the permissions hold for it as for a user.
    Error error;
    std::thread checker([&] {
      if (c.asUser && geteuid() == 0) setfsuid(65534);
      error = checkMailFolder(c.emailDir);
    });
    checker.join();
    EXPECT_EQ(c.line, error.line());
    EXPECT_EQ(error.failed() ? Error::Kind::kMailFolder : Error::Kind::kSystem, error.kind());
  }
  chmod(dir_.file("locked").c_str(), 0755);
}

TEST_F(FilingTest, ReadOnlyFolderIsReported) {
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0555));
  // Root writes into any folder; with the file system user of nobody, on a thread of its own
  // (setfsuid is per thread), the permissions hold for it as for a user.
  Filed result;
  std::thread filer([&] {
    if (geteuid() == 0) setfsuid(65534);
    result = file("From: a\r\n");
  });
  filer.join();
  chmod(dir_.path().c_str(), 0755);
  EXPECT_FALSE(result.filed);
  EXPECT_EQ(
      "Error: this message is not filed and stays on the server: creating the temporary file in " +
          dir_.path() + "/: Permission denied.\n",
      result.output);
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_.path()));
}

TEST_F(FilingTest, FailedWriteLeavesNothingBehind) {
  // A file size limit makes the write fail part way, as a full disk would.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit oldLimit;
  getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit limit = oldLimit;
  limit.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);
  Filed result = file("From: a\r\n\r\n" + std::string(100000, 'x'));
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(result.filed);
  EXPECT_EQ(
      "Error: this message is not filed and stays on the server: writing the temporary file in " +
          dir_.path() + "/: File too large.\n",
      result.output);
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_.path()));
}

TEST_F(FilingTest, AttributeFailureLeavesTheMailFiled) {
  // A Subject of 64 KiB, as far as a header value is kept: ext4 and btrfs refuse an attribute
  // that size, while XFS and tmpfs take it.
  std::string subject(MAX_HEADER_VALUE_LENGTH, 's');
  ASSERT_TRUE(writeFile(dir_.file(".probe"), ""));
  bool refused = setxattr(dir_.file(".probe").c_str(), "user.probe", subject.data(),
                          subject.size(), 0) != 0;
  int err = errno;
  ASSERT_EQ(0, unlink(dir_.file(".probe").c_str()));
  if (!refused) GTEST_SKIP() << "this file system takes attributes of 64 KiB";

  std::string message = "From: a\r\nSubject: " + subject + "tail\r\n\r\nbody";
  const std::string line =
      "Error: a message is filed without its type or a mail attribute: setting "
      "user.MAIL:subject: " +
      platform::errorText(err) + ".\n";
  Filed result = file(message);
  ASSERT_TRUE(result.filed);
  EXPECT_EQ(line, result.output);
  EXPECT_EQ(message, readFile(result.name));
  EXPECT_EQ((Attributes{{"mime_type", "text/x-email"},
                        {"MAIL:from", "a"},
                        {"MAIL:reply", "Unknown replyToAddress"},
                        {"MAIL:status", "New"}}),
            getAttributes(result.name));
}

TEST_F(FilingTest, ConcurrentFilersNeverShareAName) {
  const int perThread = 150;
  auto run = [this](int id) {
    MailFolder context("", "");
    for (int i = 0; i < perThread; ++i) {
      Filed result = fileMessage("From: same\r\n\r\n" + std::to_string(id * perThread + i),
                                 dir_.path() + "/", &context);
      if (!result.filed) ADD_FAILURE() << "message " << i << " of filer " << id;
    }
  };
  std::thread one(run, 0), two(run, 1);
  one.join();
  two.join();
  std::set<std::string> bodies;
  for (const std::string& name : listDir(dir_.path())) {
    bodies.insert(readFile(dir_.file(name)).substr(strlen("From: same\r\n\r\n")));
  }
  EXPECT_EQ(2u * perThread, bodies.size());
  EXPECT_EQ(2u * perThread, listDir(dir_.path()).size());
}

// The order on disk, seen from the file system: a round makes the texts (and attributes) of its
// files durable while none of them has a name, each file or the file system once; the record
// holds their entries before the first of them is named; and only then do the files get their
// names. The flush makes the names durable, each folder or the file system. Many files go in
// one round.
struct DiskEvent {
  FileSystem::Call call;
  std::string what;
  bool folder;      // the descriptor synced is of a folder
  bool unnamed;     // the descriptor synced is of a file without a name
  size_t named;     // mail files under a name in the folder watched
  size_t entries;   // entry lines in the record watched, as written so far
};

// Logs every sync and every naming of `fileSystem` as seen in `mail` and `record`.
class DiskLog {
 public:
  DiskLog(FaultyFileSystem* fileSystem, const std::string& mail, const std::string& record)
      : mail_(mail), record_(record) {
    fileSystem->watch([this](const FaultyFileSystem::Seen& seen) { see(seen); });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<DiskEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void see(const FaultyFileSystem::Seen& seen) {
    using Call = FileSystem::Call;
    if (seen.call != Call::kSyncFile && seen.call != Call::kSyncFileSystem &&
        seen.call != Call::kNameUnnamed) {
      return;
    }
    DiskEvent event{seen.call, seen.what, false, false, 0, 0};
    struct stat info;
    if (seen.call != Call::kNameUnnamed && seen.fd >= 0 && fstat(seen.fd, &info) == 0) {
      event.folder = S_ISDIR(info.st_mode);
      event.unnamed = info.st_nlink == 0;
    }
    for (const std::string& name : listDir(mail_)) event.named += name[0] != '.';
    std::string record = readFile(record_);
    event.entries = record.empty() ? 0 : std::count(record.begin(), record.end(), '\n') - 1;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }

  std::string mail_;
  std::string record_;
  std::mutex mutex_;
  std::vector<DiskEvent> events_;
};

TEST_F(FilingTest, NamesComeOnlyAfterTheTextAndTheRecordAreDurable) {
  using Way = MailFolder::FlushWay;
  using Call = FileSystem::Call;
  struct Case {
    const char* name;
    Way way;
    size_t heldLimit;  // a round is half of it
    int rounds;
  } cases[] = {
      {"each file, one round", Way::EACH_FILE, 256, 1},
      {"file system, one round", Way::FILE_SYSTEM, 256, 1},
      {"each file, rounds of 4", Way::EACH_FILE, 8, 3},
      {"file system, rounds of 4", Way::FILE_SYSTEM, 8, 3},
      {"as the files need, one round", Way::CHEAPER, 256, 1},
  };
  const int messages = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir mail, state;
    FaultyFileSystem disk;
    DiskLog log(&disk, mail.path(), state.file("record"));
    StateRecord record;
    ASSERT_FALSE(StateRecord::load(state.file("record"), &record).failed());
    MailFolder context("", "");
    context.useRecord(&record);
    context.setFlushWay(c.way);
    context.setHeldFilesLimit(c.heldLimit);
    context.setFileSystem(&disk);
    for (int i = 0; i < messages; ++i) {
      std::string text = "From: a\r\n\r\n" + std::to_string(i);
      auto mailFile = std::make_unique<MailFile>(mail.path() + "/", context.fileOptions());
      mailFile->append(text.data(), text.size());
      mailFile->complete();
      ASSERT_TRUE(context.take(std::move(mailFile)).filed());
    }
    EXPECT_EQ(std::vector<std::string>{}, listDir(mail.path())) << "named before its round";
    size_t named = 0;
    int rounds = 0;
    for (; context.waiting() > 0; ++rounds) {
      size_t size = std::min(context.waiting(), context.roundFiles());
      log.clear();
      std::vector<std::unique_ptr<MailFile>> done = context.fileRound();
      ASSERT_EQ(size, done.size());
      for (const auto& file : done) EXPECT_NE("", file->name());
      // A local file system: a round of a dozen files is flushed whole.
      bool whole = c.way != Way::EACH_FILE;
      int texts = 0;
      size_t names = 0;
      for (const DiskEvent& event : log.events()) {
        if (event.call == Call::kNameUnnamed) {
          EXPECT_EQ(static_cast<int>(whole ? 1 : size), texts) << "a name before the texts";
          EXPECT_GE(event.entries, named + size) << "a name before the record's entries";
          ++names;
          continue;
        }
        ++texts;
        EXPECT_EQ(whole ? Call::kSyncFileSystem : Call::kSyncFile, event.call);
        EXPECT_EQ(0u, names) << "a text flushed after a name";
        EXPECT_EQ(named, event.named);
        EXPECT_TRUE(event.unnamed) << event.what;
      }
      EXPECT_EQ(size, names);
      named += size;
      EXPECT_EQ(named, listDir(mail.path()).size());
    }
    EXPECT_EQ(c.rounds, rounds);
    EXPECT_EQ(static_cast<size_t>(messages), named);
    log.clear();
    EXPECT_TRUE(flushed(&context));
    std::vector<DiskEvent> events = log.events();
    ASSERT_EQ(1u, events.size()) << "the names, once";
    EXPECT_EQ(c.way == Way::FILE_SYSTEM ? Call::kSyncFileSystem : Call::kSyncFile, events[0].call);
    EXPECT_EQ(named, events[0].named);
    EXPECT_TRUE(c.way == Way::FILE_SYSTEM || events[0].folder);
    log.clear();
    EXPECT_TRUE(flushed(&context));
    EXPECT_EQ(0u, log.events().size()) << "nothing new to flush";
  }
}

// A text that may not be on the disk never gets its name: the message is not filed, its record
// entry goes, and the flush says which. A record that cannot be flushed does not keep the mail
// from its names (as when there is no record); its failure is kept for the run to report.
TEST_F(FilingTest, FailedSyncsAtARound) {
  using Way = MailFolder::FlushWay;
  using Call = FileSystem::Call;
  struct Case {
    const char* name;
    Way way;
    Call failing;
    std::string naming;   // what the failing sync names
    size_t named;
    std::string unfiled;  // the line, after "Error: a message is not filed and stays on the server:
                          // flushing "
    bool recordFails;
  } cases[] = {
      {"one text", Way::EACH_FILE, Call::kSyncFile, "second", 2, "second", false},
      {"the file system", Way::FILE_SYSTEM, Call::kSyncFileSystem, "", 0,
       "the file system of first", false},
      {"the record", Way::EACH_FILE, Call::kSyncFile, "record", 3, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir mail, state;
    FaultyFileSystem disk;
    StateRecord record;
    ASSERT_FALSE(StateRecord::load(state.file("record"), &record, &disk).failed());
    MailFolder context("", "");
    context.useRecord(&record);
    context.setFlushWay(c.way);
    context.setFileSystem(&disk);
    disk.failAt(c.failing, FaultyFileSystem::EVERY, EIO, c.naming);
    for (const char* from : {"first", "second", "third"}) {
      std::string text = std::string("From: ") + from + "\r\n\r\nbody";
      auto mailFile = std::make_unique<MailFile>(mail.path() + "/", context.fileOptions());
      mailFile->append(text.data(), text.size());
      mailFile->complete();
      ASSERT_TRUE(context.take(std::move(mailFile)).filed());
    }
    std::vector<std::unique_ptr<MailFile>> done = context.fileRound();
    disk.clearFailures();
    size_t named = 0;
    std::string unfiledName;
    for (const auto& file : done) {
      named += !file->name().empty();
      if (file->name().empty() && unfiledName.empty()) unfiledName = file->chosenName();
    }
    EXPECT_EQ(c.named, named);
    EXPECT_EQ(c.named, listDir(mail.path()).size());
    EXPECT_EQ(c.named, record.entries().size()) << "entries of files that were not named";
    std::string line = context.takeUnfiled().line();
    if (c.unfiled.empty()) {
      EXPECT_EQ("", line);
    } else {
      std::string text = c.unfiled.substr(0, c.unfiled.rfind(' ') + 1);
      EXPECT_EQ("Error: a message is not filed and stays on the server: flushing " + text +
                    unfiledName + ": Input/output error.\n",
                line);
    }
    EXPECT_EQ(c.recordFails, context.takeRecordFailure().failed());
    EXPECT_TRUE(flushed(&context));
  }
}

// With a record, a text an earlier run filed is not filed again (also when an mbox server has
// since added its status fields); any other text is filed and added to the record under its name
// and its unique id, durable once a flush covered it.
TEST_F(FilingTest, RecordDecidesWhatIsFiledAgain) {
  const std::string earlier = "From: a\r\n\r\nfiled by an earlier run";
  const std::string served = "From: a\r\nStatus: O\r\nX-UID: 3\r\n\r\nfiled by an earlier run";
  const std::string pending = "From: a\r\n\r\nfiled before a flush";
  const std::string pendingFile = dir_.file("pending file");
  ASSERT_TRUE(writeFile(pendingFile, pending));
  auto entryOf = [](const std::string& text, bool durable, const std::string& uid,
                    const std::string& name) { return recordEntryOf(text, uid, name, durable); };
  ScopedTempDir state;
  std::string path = state.file("record");
  ASSERT_TRUE(writeFile(path, formatRecord({entryOf(earlier, true, "", dir_.file("moved away")),
                                            entryOf(pending, false, "", pendingFile)})));
  StateRecord record;
  ASSERT_FALSE(StateRecord::load(path, &record).failed());
  context_.useRecord(&record);
  std::string big = earlier;
  while (big.size() < 2 * SPOOL_WRITE_LENGTH) big += "a long body line\r\n";

  for (const std::string& text : {served, pending, big}) {
    auto mailFile =
        std::make_unique<MailFile>(dir_.path() + "/", context_.fileOptions(), text == big ? "uid-of-big" : "");
    mailFile->append(text.data(), text.size());
    mailFile->complete();
    FilingResult result = context_.take(std::move(mailFile));
    ASSERT_TRUE(result.filed());
    EXPECT_EQ("", errorLines(result));
    EXPECT_EQ(text != big, result.filedBefore);
    EXPECT_EQ(text == big ? 2 : text == served ? 0 : 1, result.entry);
  }
  // Only the new text waits for a round, which gives it its name.
  ASSERT_EQ(1u, context_.waiting());
  std::vector<std::unique_ptr<MailFile>> done = context_.fileRound();
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(big, readFile(done[0]->name()));
  RecordEntry bigEntry = entryOf(big, false, "uid-of-big", done[0]->name());
  bigEntry.filed = record.now();
  EXPECT_EQ(bigEntry, record.entries()[2]);
  EXPECT_EQ(2u, listDir(dir_.path()).size()) << "the pending file and the big one only";
  EXPECT_TRUE(flushed(&context_));
  record.flushed(true);
  EXPECT_FALSE(record.save().failed());
  std::vector<RecordEntry> entries;
  ASSERT_FALSE(readRecordText(readFile(path), &entries).failed());
  ASSERT_EQ(3u, entries.size());
  for (const RecordEntry& entry : entries) EXPECT_TRUE(entry.durable) << entry.name;
}

TEST_F(FilingTest, LeftoversOfDeadRunsAreRemoved) {
  // A pid that is surely dead: a child that has ended and been waited for.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string dead = ".mailtrawl-" + std::to_string(child) + "-3.tmp";
  const std::string self = ".mailtrawl-" + std::to_string(getpid()) + "-0.tmp";
  const std::vector<std::string> kept = {".mailtrawl-1-0.tmp", ".mailtrawl-x-0.tmp",
                                         ".mailtrawl-" + std::to_string(child) + "-3.tmpx",
                                         "mail" + std::to_string(child) + "_0"};
  for (const std::string& name : kept) ASSERT_TRUE(writeFile(dir_.file(name), "x"));
  ASSERT_TRUE(writeFile(dir_.file(dead), "x"));
  ASSERT_TRUE(writeFile(dir_.file(self), "x"));
  removeDeadTemporaries(dir_.path() + "/");
  std::vector<std::string> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, listDir(dir_.path()));
}

// The descriptor table is grown to hold every file the filing may hold before its threads
// start: grown later, while they share it, each doubling stalls every thread that opens a file
// (about 15 ms each, several times a run). A child starts with a small table of its own.
TEST_F(FilingTest, DescriptorTableHoldsTheHeldFilesFromTheStart) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MailFolder context("", "");
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr) _exit(2);
    char line[256];
    unsigned long size = 0;
    while (fgets(line, sizeof line, status) != nullptr && sscanf(line, "FDSize: %lu", &size) != 1) {
    }
    fclose(status);
    _exit(size >= 2 * context.heldFilesLimit() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(RenameNoReplace, RefusesATakenName) {
  ScopedTempDir dir;
  ASSERT_TRUE(writeFile(dir.file("new"), "new"));
  ASSERT_TRUE(writeFile(dir.file("old"), "old"));
  Error error = platform::renameNoReplace(dir.file("new"), dir.file("old"));
  EXPECT_EQ(EEXIST, error.errnoValue());
  EXPECT_EQ("Error: moving " + dir.file("new") + " to " + dir.file("old") + ": File exists.\n",
            error.line());
  EXPECT_EQ("old", readFile(dir.file("old")));
  EXPECT_EQ("new", readFile(dir.file("new")));
}

// The platform's own attribute tools, stood in for by scripts that log how they were run.
class AttributeToolsTest : public FilingTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(tools_.file("bin").c_str(), 0755));
    for (const char* tool : {"settype", "addattr"}) {
      std::string script = std::string("#!/bin/sh\nprintf '%s' ") + tool + " >> '" + log() +
                           "'\n"
                           "for arg in \"$@\"; do printf ' [%s]' \"$arg\" >> '" +
                           log() +
                           "'; done\n"
                           "for file; do :; done\n"
                           "[ -f \"$file\" ] || printf ' (no such file)' >> '" +
                           log() +
                           "'\n"
                           "printf '\\n' >> '" +
                           log() + "'\n";
      std::string path = tools_.file("bin/") + tool;
      ASSERT_TRUE(writeFile(path, script));
      ASSERT_EQ(0, chmod(path.c_str(), 0755));
    }
  }
  std::string log() const { return tools_.file("log"); }

  ScopedTempDir tools_;
};

TEST_F(AttributeToolsTest, RunsTheToolsFoundOnPathInOrder) {
  const char* oldPath = getenv("PATH");
  std::string savedPath = oldPath != nullptr ? oldPath : "";
  setenv("PATH", (tools_.file("none") + ":" + tools_.file("bin")).c_str(), 1);
  MailFolder context = MailFolder::Create();
  setenv("PATH", savedPath.c_str(), 1);

  // Quotes, blanks and shell syntax must reach the tools as they are.
  std::string from = "\"Ann O'Neil\" <a@x> $(false) `x` *";
  Filed result = fileMessage("From: " + from + "\r\nSubject: \r\n", dir_.path() + "/", &context);
  ASSERT_TRUE(result.filed);
  EXPECT_EQ("", result.output);
  std::string name = result.name;
  EXPECT_EQ("settype [-t] [text/x-email] [" + name + "]\n" + "addattr [--] [MAIL:from] [" + from +
                "] [" + name + "]\n" + "addattr [--] [MAIL:reply] [Unknown replyToAddress] [" +
                name + "]\n" + "addattr [--] [MAIL:status] [New] [" + name + "]\n",
            readFile(log()));
  EXPECT_EQ(Attributes{}, getAttributes(name));
  EXPECT_EQ(1u, listDir(dir_.path()).size());
}

TEST_F(AttributeToolsTest, ToolsAreUsedOnlyWhenBothAreFound) {
  ASSERT_EQ(0, unlink(tools_.file("bin/settype").c_str()));
  const char* oldPath = getenv("PATH");
  std::string savedPath = oldPath != nullptr ? oldPath : "";
  setenv("PATH", tools_.file("bin").c_str(), 1);
  MailFolder context = MailFolder::Create();
  setenv("PATH", savedPath.c_str(), 1);

  Filed result = fileMessage("From: a\r\n", dir_.path() + "/", &context);
  ASSERT_TRUE(result.filed);
  EXPECT_EQ("", readFile(log()));
  EXPECT_EQ("text/x-email", getAttributes(result.name)["mime_type"]);
}

// Each filing says why its attributes are missing; the session prints it once per run.
TEST_F(AttributeToolsTest, ToolThatCannotRunIsReported) {
  MailFolder context(tools_.file("bin/missing"), tools_.file("bin/addattr"));
  Filed first = fileMessage("From: a\r\n", dir_.path() + "/", &context);
  Filed second = fileMessage("From: b\r\n", dir_.path() + "/", &context);
  ASSERT_TRUE(first.filed);
  ASSERT_TRUE(second.filed);
  const std::string line =
      "Error: a message is filed without its type or a mail attribute: running " +
      tools_.file("bin/missing") + ": No such file or directory.\n";
  EXPECT_EQ(line, first.output);
  EXPECT_EQ(line, second.output);
  EXPECT_EQ(2u, listDir(dir_.path()).size());
}

// A From, a folder or a value that begins with "-" is never taken for an option, and a long
// value reaches addattr cut as the attribute would be.
TEST_F(AttributeToolsTest, ArgumentsCannotPassForOptions) {
  MailFolder context(tools_.file("bin/settype"), tools_.file("bin/addattr"));
  char* old = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, old);
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  ASSERT_EQ(0, mkdir("-mail", 0755));
  std::string subject = "-";
  while (subject.size() < MAX_HEADER_VALUE_LENGTH + 100) subject += "\xc3\xa9";
  Filed result = fileMessage("From: -t x\r\nSubject: " + subject + "\r\n", "-mail/", &context);
  ASSERT_EQ(0, chdir(old));
  free(old);
  ASSERT_TRUE(result.filed);
  EXPECT_EQ("", result.output);
  EXPECT_EQ(0u, result.name.find("-mail/-t x")) << result.name;
  std::string file = "./" + result.name;
  // The cut falls in the middle of a character, so the value stops just before it.
  EXPECT_EQ("settype [-t] [text/x-email] [" + file + "]\n" + "addattr [--] [MAIL:from] [-t x] [" +
                file + "]\n" + "addattr [--] [MAIL:reply] [Unknown replyToAddress] [" + file +
                "]\n" + "addattr [--] [MAIL:subject] [" +
                subject.substr(0, MAX_HEADER_VALUE_LENGTH - 1) + "] [" + file + "]\n" +
                "addattr [--] [MAIL:status] [New] [" + file + "]\n",
            readFile(log()));
}

// A tool that does not end is killed at the bound with what it started, and not run again; the
// mail files stand all the same.
TEST_F(AttributeToolsTest, HangingToolIsKilledAtTheBound) {
  std::string hanging = tools_.file("bin/hanging");
  ASSERT_TRUE(writeFile(hanging, "#!/bin/sh\necho started >> '" + log() +
                                     "'\nsleep 30 &\necho $! > '" + tools_.file("sleeper") +
                                     "'\nwait\n"));
  ASSERT_EQ(0, chmod(hanging.c_str(), 0755));
  MailFolder context(hanging, tools_.file("bin/addattr"));
  context.setToolTimeout(300);

  auto start = std::chrono::steady_clock::now();
  Filed first = fileMessage("From: a\r\n\r\none", dir_.path() + "/", &context);
  auto firstTook = std::chrono::steady_clock::now() - start;
  Filed second = fileMessage("From: b\r\n\r\ntwo", dir_.path() + "/", &context);
  auto bothTook = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(first.filed);
  ASSERT_TRUE(second.filed);
  EXPECT_GE(firstTook, std::chrono::milliseconds(300));
  EXPECT_LT(bothTook, std::chrono::milliseconds(300) + kTimingSlack);
  EXPECT_EQ("Error: a message is filed without its type or a mail attribute: " + hanging +
                " did not finish within 0.3 seconds and is not run again in this run.\n",
            first.output);
  EXPECT_EQ("Error: a message is filed without its type or a mail attribute: " + hanging +
                " was killed earlier in this run and is not run again.\n",
            second.output);
  EXPECT_EQ("From: a\r\n\r\none", readFile(first.name));
  EXPECT_EQ("From: b\r\n\r\ntwo", readFile(second.name));
  // Started once; addattr still ran for both files.
  std::string logText = readFile(log());
  EXPECT_EQ(0u, logText.find("started\n")) << logText;
  EXPECT_EQ(std::string::npos, logText.find("started", 1)) << logText;
  EXPECT_NE(std::string::npos, logText.find("addattr [--] [MAIL:from] [a] [" + first.name + "]"));
  EXPECT_NE(std::string::npos, logText.find("addattr [--] [MAIL:from] [b] [" + second.name + "]"));
  // What the tool started went with it (gone, or a zombie its new parent has yet to reap).
  std::string sleeper = readFile(tools_.file("sleeper"));
  ASSERT_FALSE(sleeper.empty());
  std::string stat = readFile("/proc/" + sleeper.substr(0, sleeper.find('\n')) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}
