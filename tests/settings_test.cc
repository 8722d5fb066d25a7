/*
 * Checks how a settings record is read, from a file or a stream, and where its file is looked for.
 * Table tests write each text to a temporary file, build a Settings from it and compare the error
 * line and the values, which describe() joins into one string. Further tests give Settings a list
 * of candidate paths to pin down which file it settles on, and when it refuses one. The candidate
 * list itself is checked against the environment variables it is built from. The last test runs
 * the whole program on a bad file and checks its exit status and its output.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "test_util.h"

namespace {

// Stands last in each row of the candidates table and is the only entry left when neither variable
// gives a usable folder, so it depends on no environment variable.
const char kBeosPath[] = "/boot/home/config/settings/mailtrawl.settings";

// The six values in one line, so that a failure shows them all.
std::string describe(const Settings& settings) {
  // Values are joined without escaping, so a test value that held a "|" could make two different
  // settings look alike.
  return settings.getHostName() + "|" + std::to_string(settings.getPortNumber()) + "|" +
         settings.getUserId() + "|" + settings.getPasswd() + "|" + settings.getEmailDir() + "|" +
         (settings.getLeaveOnServer() ? "1" : "0");
}

// Stops before the fifth line, the leave-on-server flag. Cases append the flag with the ending
// they need, and the bare text serves as the record whose flag is missing.
const std::string kRecord =
    "\"pop.example.org\" 110\n\"alice\"\n\"s3cret\"\n\"/home/alice/mail/\"\n";
// Differs from kRecord in every value and carries its own flag, so the result shows which record
// won. After "0\n" it is ignored; directly after "0", with no line end between, it replaces the
// first.
const std::string kOtherRecord = "\"other.example.org\" 995\n\"bob\"\n\"pw2\"\n\"/b/\"\n1\n";

struct FileCase {
  const char* name;
  // A std::string can hold zero bytes. A plain literal converted to one would stop at the first
  // zero byte, which is why the case with "\0" passes both its text and its values through
  // bytes().
  std::string text;
  std::string output;  // everything the reading prints; "" for a usable file
  std::string values;  // describe() of a usable file
};

TEST(SettingsFile, Table) {
  // Sits on the limit for a host name: these 99 bytes are accepted, and the case that appends one
  // more "h" is refused at 100.
  const std::string h99(99, 'h');
  const std::string bom = "\xEF\xBB\xBF";
  const std::string crlfRecord =
      "\"pop.example.org\" 110\r\n\"alice\"\r\n\"s3cret\"\r\n\"/home/alice/mail/\"\r\n";
  const std::string prefix = "Error: mailtrawl.settings ";
  const FileCase cases[] = {
      {"well-formed", kRecord + "0\n", "", "pop.example.org|110|alice|s3cret|/home/alice/mail/|0"},
      {"no final line end", kRecord + "1", "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|1"},
      {"several line ends after the flag", kRecord + "1\n\n\n", "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|1"},
      {"second record on the next line is ignored", kRecord + "0\n" + kOtherRecord, "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|0"},
      {"second record right after the flag replaces", kRecord + "0" + kOtherRecord, "",
       "other.example.org|995|bob|pw2|/b/|1"},
      {"empty value; blanks, line breaks and zero bytes kept",
       bytes("\"h\" 110\n\"\"\n\"a b\nc\0d\"\n\"/m/\"\n1\n"), "", bytes("h|110||a b\nc\0d|/m/|1")},
      {"99-byte value", settingsText(h99, 110, "u", "p", "/m/", false), "", h99 + "|110|u|p|/m/|0"},
      {"port on a line of its own", "\"h\"\n110\n\"u\"\n\"pw\"\n\"/m/\"\n0\n", "",
       "h|110|u|pw|/m/|0"},
      {"lone CR line ends", "\"h\" 110\r\"u\"\r\"pw\"\r\"/m/\"\r0\r", "", "h|110|u|pw|/m/|0"},
      // CR LF and a byte order mark read as the file means; inside quotes a CR stays a byte.
      {"CR LF line ends", crlfRecord + "0\r\n", "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|0"},
      {"CR LF, no final line end", crlfRecord + "1", "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|1"},
      {"CR LF, second record on the next line is ignored", crlfRecord + "0\r\n" + kOtherRecord, "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|0"},
      {"byte order mark", bom + kRecord + "0\n", "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|0"},
      {"byte order mark and CR LF", bom + crlfRecord + "1\r\n", "",
       "pop.example.org|110|alice|s3cret|/home/alice/mail/|1"},
      {"CR LF inside a value", "\"h\" 110\r\n\"u\"\r\n\"a\r\nb\"\r\n\"/m/\"\r\n0\r\n", "",
       "h|110|u|a\r\nb|/m/|0"},

      {"100-byte host name", settingsText(h99 + "h", 110, "u", "p", "/m/", false),
       prefix + "has a host name longer than 99 bytes: line 1.\n", ""},
      // The password may be an access token: 4,096 bytes.
      {"4096-byte password", settingsText("h", 110, "u", std::string(4096, 'p'), "/m/", false), "",
       "h|110|u|" + std::string(4096, 'p') + "|/m/|0"},
      {"4097-byte password", settingsText("h", 110, "u", std::string(4097, 'p'), "/m/", false),
       prefix + "has a password longer than 4096 bytes: line 3.\n", ""},
      // The separator after the port takes the blank, so the quote test meets the line end.
      {"blank after the port", "\"h\" 110 \n\"ab\"\n\"pw\"\n\"/m/\"\n0\n",
       prefix + "has no user ID: line 1, a blank follows the port number.\n", ""},
      {"blank after the port, CR LF", "\"h\" 110 \r\n\"ab\"\r\n\"pw\"\r\n\"/m/\"\r\n0\r\n",
       prefix + "has no user ID: line 1, a blank follows the port number.\n", ""},
      {"blank after a closing quote", "\"h\" 110\n\"u\" \n\"pw\"\n\"/m/\"\n0\n",
       prefix + "has no password: line 2, a blank follows the user ID's closing double quote.\n",
       ""},
      {"more after the port", "\"h\" 110/tcp\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       prefix +
           "has no user ID: line 1, something other than the line end follows the port number.\n",
       ""},
      {"leading blank", " " + kRecord + "0\n",
       prefix + "has no host name: line 1 begins with a blank; it must begin with the host "
                "name's double quote.\n",
       ""},
      {"leading empty line", "\n" + kRecord + "0\n",
       prefix + "has no host name: line 1 is empty; it must begin with the host name's double "
                "quote.\n",
       ""},
      {"comment before the record", "# work account\n" + kRecord + "0\n",
       prefix + "has no host name: line 1 is a comment, but the format has none; it must begin "
                "with the host name's double quote.\n",
       ""},
      {"comment inside the record", "\"h\" 110\n# login\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       prefix + "has no user ID: line 2 is a comment, but the format has none; it must begin "
                "with the user ID's double quote.\n",
       ""},
      {"empty line inside the record, CR LF",
       "\"h\" 110\r\n\"u\"\r\n\"pw\"\r\n\r\n\"/m/\"\r\n0\r\n",
       prefix + "has no mail folder: line 4 is empty; it must begin with the mail folder's "
                "double quote.\n",
       ""},
      {"missing opening quote", "\"h\" 110\nalice\"\n\"pw\"\n\"/m/\"\n0\n",
       prefix + "has no user ID: line 2 does not begin with the user ID's double quote.\n", ""},
      {"missing closing quote", "\"h\" 110\n\"alice\n\"pw\"\n\"/m/\"\n0\n",
       prefix + "has an unclosed double quote: line 2, the user ID has no closing double quote.\n",
       ""},
      {"host name without its closing quote", "\"h 110\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       prefix +
           "has an unclosed double quote: line 1, the host name has no closing double quote.\n",
       ""},
      // The text of the password never shows in the line.
      {"double quote in the password", "\"h\" 110\n\"u\"\n\"pa\"ss\"\n\"/m/\"\n0\n",
       prefix + "has no mail folder: line 3, the password ends at its second double quote.\n", ""},
      {"double quote in the password, CR LF",
       "\"h\" 110\r\n\"u\"\r\n\"pa\"ss\"\r\n\"/m/\"\r\n0\r\n",
       prefix + "has no mail folder: line 3, the password ends at its second double quote.\n", ""},
      // The quote after it opens a mail folder that runs to the next line; the password is still
      // to blame.
      {"one-letter rest after a double quote in the password",
       "\"h\" 110\n\"u\"\n\"p\"w\"\n\"/m/\"\n0\n",
       prefix + "has no leave-on-server flag: line 3, the password ends at its second double "
                "quote.\n",
       ""},
      {"double quote in the mail folder", "\"h\" 110\n\"u\"\n\"pw\"\n\"/home/a\"b/\"\n0\n",
       prefix + "has no leave-on-server flag: line 4, the mail folder ends at its second double "
                "quote.\n",
       ""},
      {"no separator between two values", "\"h\" 110\n\"u\"\"pw\"\n\"/m/\"\n0\n",
       prefix + "has no password: line 2, the user ID ends at its second double quote.\n", ""},
      {"missing port", "\"h\"\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       prefix + "has no port number: line 1, no port number follows the host name.\n", ""},
      {"port out of range", "\"h\" 99999999999\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       prefix + "has a port number out of range: line 1; a port number is 1 to 65535.\n", ""},
      {"file ends after the user ID", "\"h\" 110\n\"u\"\n",
       prefix + "has no password: the file ends after line 2.\n", ""},
      {"missing flag", kRecord,
       prefix + "has no leave-on-server flag: the file ends after line 4.\n", ""},
      {"flag that is no number", kRecord + "yes\n",
       prefix + "has no leave-on-server flag: line 5 is not 0 or 1.\n", ""},
      {"flag 2", kRecord + "2\n",
       prefix + "has a leave-on-server flag other than 0 or 1: line 5.\n", ""},
      {"file ends inside a quoted value", "\"h\" 110\n\"u\"\n\"pw\"\n\"/home/alice/ma",
       prefix + "ends inside the quoted mail folder: line 4, the mail folder has no closing double "
                "quote.\n",
       ""},
      {"empty file", "", prefix + "is empty.\n", ""},
      {"only a byte order mark", bom, prefix + "is empty.\n", ""},
  };
  ScopedTempDir dir;
  // The one path is used for every case, so each write has to replace the text of the case before.
  const std::string path = dir.file("mailtrawl.settings");
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file must come out private. Otherwise the check on its mode would refuse it before its
    // text mattered, and every case would show that error instead of its own.
    ASSERT_TRUE(writeSettingsFile(path, c.text));
    // Starts before the constructor runs, so that anything printed while reading is caught.
    CaptureStdout capture;
    Settings settings(path);
    // Joining printed text and error line makes the check cover both: for a usable file the two
    // must be empty, and for a refused one they must add up to exactly one expected message.
    EXPECT_EQ(capture.text() + settings.error().line(), c.output);
    // Validity has no column of its own in the table: an empty expected output is what marks a
    // case as usable.
    EXPECT_EQ(settings.isValid(), c.output.empty());
    // The path is kept for a refused file too, since the file was opened even though its text was
    // no use.
    EXPECT_EQ(settings.getPath(), path);
    if (settings.isValid()) {
      EXPECT_EQ(describe(settings), c.values);
    }
    // The same bytes as a stream read the same.
    std::istringstream text(c.text);
    // A stream has no path, so getPath() stays empty. The error lines can still be the same as for
    // the file, because they say "mailtrawl.settings" and not the full path.
    Settings fromText(text);
    EXPECT_EQ(fromText.error().line(), c.output);
    EXPECT_EQ(fromText.getPath(), "");
    if (fromText.isValid()) {
      EXPECT_EQ(describe(fromText), c.values);
    }
  }
}

// When no candidate opens, the message lists the paths in the order they were tried, and getPath()
// stays empty because no file was chosen.
TEST(SettingsFile, MissingFile) {
  ScopedTempDir dir;
  CaptureStdout capture;
  Settings settings(std::vector<std::string>{dir.file("a"), dir.file("b")});
  EXPECT_EQ(capture.text() + settings.error().line(),
            "Error: mailtrawl.settings file not found: tried " + dir.file("a") + " and " +
                dir.file("b") + ".\n");
  EXPECT_FALSE(settings.isValid());
  EXPECT_EQ(settings.getPath(), "");
}

// The file holds the password: one that group or others can read is refused before it is read,
// and the next candidate is not tried in its place.
TEST(SettingsFile, FileOthersCanReadIsRefused) {
  // The first two modes are private. The others set the group's read bit alone, both read bits,
  // and the others' read bit alone, so that a check that looked at just one of the bits would
  // fail.
  const mode_t modes[] = {0600, 0400, 0640, 0644, 0604};
  ScopedTempDir dir;
  const std::string path = dir.file("mailtrawl.settings");
  const std::string other = dir.file("other");
  // Usable and with flag 1, while the first candidate has flag 0. If the reader fell through to
  // this file, validity and path would both give it away.
  ASSERT_TRUE(writeSettingsFile(other, kRecord + "1\n"));
  for (mode_t mode : modes) {
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    SCOPED_TRACE(octal);
    // A mode given when a file is opened takes effect only if the file is created, and the one
    // left with mode 0400 cannot be opened for writing by an ordinary user. On the first pass
    // there is nothing to remove, and the failure is ignored.
    unlink(path.c_str());
    ASSERT_TRUE(writeSettingsFile(path, kRecord + "0\n", mode));
    Settings settings(std::vector<std::string>{path, other});
    // 044 is the group's read bit (040) plus the others' (004). 0640 & 044 gives 040, so the file
    // is refused; 0400 & 044 gives 0, so it is read.
    bool refused = (mode & 044) != 0;
    EXPECT_EQ(settings.error().line(),
              refused ? "Error: mailtrawl.settings file " + path +
                            " can be read by group or others (mode " + octal +
                            "), and it holds the password: make it private with chmod 600.\n"
                      : "");
    EXPECT_EQ(settings.isValid(), !refused);
    // Holds for refused files as well: the first candidate stays the chosen one, and the second is
    // not used in its place.
    EXPECT_EQ(settings.getPath(), path);
    if (!refused) {
      EXPECT_EQ(describe(settings), "pop.example.org|110|alice|s3cret|/home/alice/mail/|0");
    }
  }
}

TEST(SettingsFile, ReadsOnlyTheFirstCandidateThatOpens) {
  ScopedTempDir dir;
  const std::string folder = dir.file("folder");
  const std::string fifo = dir.file("fifo");
  const std::string good = dir.file("good");
  const std::string bad = dir.file("bad");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(writeSettingsFile(good, kRecord + "1\n"));
  // Lacks the flag, so reading it leaves an error. Placed after the good file it must go
  // unnoticed; placed before it, its error must stand.
  ASSERT_TRUE(writeSettingsFile(bad, kRecord));
  {
    // Opening the FIFO would wait for a writer forever; it must count as missing.
    CaptureStdout capture;
    // The first three entries have to be passed over without a message: one does not exist, and
    // two exist but are not regular files.
    Settings settings(std::vector<std::string>{dir.file("missing"), folder, fifo, good, bad});
    EXPECT_EQ(capture.text() + settings.error().line(), "");
    EXPECT_TRUE(settings.isValid());
    EXPECT_EQ(settings.getPath(), good);
  }
  {
    CaptureStdout capture;
    // A file that opens but cannot be used ends the search. Going on to the good one would hide
    // the mistake in the file that takes precedence.
    Settings settings(std::vector<std::string>{bad, good});
    EXPECT_EQ(
        capture.text() + settings.error().line(),
        "Error: mailtrawl.settings has no leave-on-server flag: the file ends after line 4.\n");
    EXPECT_FALSE(settings.isValid());
    EXPECT_EQ(settings.getPath(), bad);
  }
}

TEST(SettingsFile, ReadErrorIsReported) {
  // Reading a process's own memory file at offset 0 fails with EIO on Linux.
  CaptureStdout capture;
  // Shows up as a regular file of mode 0600, so it gets past the checks on type and access, and
  // the failure comes from the read itself.
  Settings settings("/proc/self/mem");
  EXPECT_EQ(capture.text() + settings.error().line(),
            "Error: mailtrawl.settings could not be read: Input/output error.\n");
  EXPECT_FALSE(settings.isValid());
}


// XDG_CONFIG_HOME counts only when it is an absolute path; relative, empty or unset, it gives way
// to .config under HOME. The two are alternatives: when the first is used, the folder under HOME
// is not listed.
TEST(SettingsCandidates, Table) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"/x/config", "/home/alice", {"/x/config/mailtrawl.settings", kBeosPath}},
      {"config", "/home/alice", {"/home/alice/.config/mailtrawl.settings", kBeosPath}},
      {"", "/home/alice", {"/home/alice/.config/mailtrawl.settings", kBeosPath}},
      {nullptr, "/home/alice", {"/home/alice/.config/mailtrawl.settings", kBeosPath}},
      {"/x/config", nullptr, {"/x/config/mailtrawl.settings", kBeosPath}},
      {nullptr, nullptr, {kBeosPath}},
      {nullptr, "", {kBeosPath}},
  };
  for (const Case& c : cases) {
    // A null pointer must not be turned into a std::string, and "(unset)" also tells an unset
    // variable from an empty one in a failure.
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    // Both objects need names: an unnamed temporary would be gone at the end of its own statement,
    // before the candidates are asked for.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // Comparing the vectors checks the order as well, which matters because the first candidate
    // that opens is the one used.
    EXPECT_EQ(platform::settingsFileCandidates(), c.paths);
  }
}

TEST(SettingsRun, BadFileStopsTheRunBeforeAnyConnection) {
  ScopedTempDir home;
  ASSERT_EQ(mkdir(home.file(".config").c_str(), 0700), 0);
  // The port number is left out, so the run has to end while reading its settings. The path is the
  // one the candidates table gives for HOME when XDG_CONFIG_HOME is not set.
  ASSERT_TRUE(writeSettingsFile(home.file(".config/mailtrawl.settings"),
                                "\"127.0.0.1\"\n\"u\"\n\"secret-pw\"\n\"/m/\"\n0\n"));
  RunResult run = runProgram(mailtrawlBinary(), {}, {"HOME=" + home.path()}, 30);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 78);
  // All of standard output is compared, so a progress message or the password appearing in it
  // would fail the test. The empty line in front comes from the program, as the error line itself
  // starts with "Error:".
  EXPECT_EQ(run.out,
            "\nError: mailtrawl.settings has no port number: line 1, no port number follows the "
            "host name.\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
