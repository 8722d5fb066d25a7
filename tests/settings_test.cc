#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "test_util.h"

namespace {

const char kBeosPath[] = "/boot/home/config/settings/mailtrawl.settings";

// A string literal with every byte, zero bytes included.
// The six values in one line, so that a failure shows them all.
std::string describe(const Settings& settings) {
  return settings.getHostName() + "|" + std::to_string(settings.getPortNumber()) + "|" +
         settings.getUserId() + "|" + settings.getPasswd() + "|" + settings.getEmailDir() + "|" +
         (settings.getLeaveOnServer() ? "1" : "0");
}

const std::string kRecord =
    "\"pop.example.org\" 110\n\"alice\"\n\"s3cret\"\n\"/home/alice/mail/\"\n";
const std::string kOtherRecord = "\"other.example.org\" 995\n\"bob\"\n\"pw2\"\n\"/b/\"\n1\n";

struct FileCase {
  const char* name;
  std::string text;
  std::string output;  // everything the reading prints; "" for a usable file
  std::string values;  // describe() of a usable file
};

TEST(SettingsFile, Table) {
  const std::string h99(99, 'h');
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

      {"100-byte host name", settingsText(h99 + "h", 110, "u", "p", "/m/", false),
       "Error: mailtrawl.settings has a host name longer than 99 bytes.\n", ""},
      {"100-byte password", settingsText("h", 110, "u", std::string(100, 'p'), "/m/", false),
       "Error: mailtrawl.settings has a password longer than 99 bytes.\n", ""},
      // The separator after the port takes the blank, so the quote test meets the line end.
      {"blank after the port", "\"h\" 110 \n\"ab\"\n\"pw\"\n\"/m/\"\n0\n",
       "Error: mailtrawl.settings has no user ID.\n", ""},
      {"CR LF line ends", "\"h\" 110\r\n\"u\"\r\n\"pw\"\r\n\"/m/\"\r\n0\r\n",
       "Error: mailtrawl.settings has no user ID.\n", ""},
      {"leading blank", " " + kRecord + "0\n", "Error: mailtrawl.settings has no host name.\n", ""},
      {"no separator between two values", "\"h\" 110\n\"u\"\"pw\"\n\"/m/\"\n0\n",
       "Error: mailtrawl.settings has no password.\n", ""},
      {"missing port", "\"h\"\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       "Error: mailtrawl.settings has no port number.\n", ""},
      {"port out of range", "\"h\" 99999999999\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       "Error: mailtrawl.settings has a port number out of range.\n", ""},
      {"missing flag", kRecord, "Error: mailtrawl.settings has no leave-on-server flag.\n", ""},
      {"flag 2", kRecord + "2\n",
       "Error: mailtrawl.settings has a leave-on-server flag other than 0 or 1.\n", ""},
      {"file ends inside a quoted value", "\"h\" 110\n\"u\"\n\"pw\"\n\"/home/alice/ma",
       "Error: mailtrawl.settings ends inside the quoted mail folder.\n", ""},
      {"empty file", "", "Error: mailtrawl.settings is empty.\n", ""},
  };
  ScopedTempDir dir;
  const std::string path = dir.file("mailtrawl.settings");
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(path, c.text));
    CaptureStdout capture;
    Settings settings(path);
    EXPECT_EQ(capture.text() + settings.error().line(), c.output);
    EXPECT_EQ(settings.isValid(), c.output.empty());
    EXPECT_EQ(settings.getPath(), path);
    if (settings.isValid()) {
      EXPECT_EQ(describe(settings), c.values);
    }
    // The same bytes as a stream read the same.
    std::istringstream text(c.text);
    Settings fromText(text);
    EXPECT_EQ(fromText.error().line(), c.output);
    EXPECT_EQ(fromText.getPath(), "");
    if (fromText.isValid()) {
      EXPECT_EQ(describe(fromText), c.values);
    }
  }
}

TEST(SettingsFile, MissingFile) {
  ScopedTempDir dir;
  CaptureStdout capture;
  Settings settings(std::vector<std::string>{dir.file("a"), dir.file("b")});
  EXPECT_EQ(capture.text() + settings.error().line(), "Error: mailtrawl.settings file not found.\n");
  EXPECT_FALSE(settings.isValid());
  EXPECT_EQ(settings.getPath(), "");
}

TEST(SettingsFile, ReadsOnlyTheFirstCandidateThatOpens) {
  ScopedTempDir dir;
  const std::string folder = dir.file("folder");
  const std::string fifo = dir.file("fifo");
  const std::string good = dir.file("good");
  const std::string bad = dir.file("bad");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(writeFile(good, kRecord + "1\n"));
  ASSERT_TRUE(writeFile(bad, kRecord));
  {
    // Opening the FIFO would wait for a writer forever; it must count as missing.
    CaptureStdout capture;
    Settings settings(std::vector<std::string>{dir.file("missing"), folder, fifo, good, bad});
    EXPECT_EQ(capture.text() + settings.error().line(), "");
    EXPECT_TRUE(settings.isValid());
    EXPECT_EQ(settings.getPath(), good);
  }
  {
    CaptureStdout capture;
    Settings settings(std::vector<std::string>{bad, good});
    EXPECT_EQ(capture.text() + settings.error().line(), "Error: mailtrawl.settings has no leave-on-server flag.\n");
    EXPECT_FALSE(settings.isValid());
    EXPECT_EQ(settings.getPath(), bad);
  }
}

TEST(SettingsFile, ReadErrorIsReported) {
  // Reading a process's own memory file at offset 0 fails with EIO on Linux.
  CaptureStdout capture;
  Settings settings("/proc/self/mem");
  EXPECT_EQ(capture.text() + settings.error().line(),
            "Error: mailtrawl.settings could not be read: Input/output error.\n");
  EXPECT_FALSE(settings.isValid());
}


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
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::settingsFileCandidates(), c.paths);
  }
}

TEST(SettingsRun, BadFileStopsTheRunBeforeAnyConnection) {
  ScopedTempDir home;
  ASSERT_EQ(mkdir(home.file(".config").c_str(), 0700), 0);
  ASSERT_TRUE(writeFile(home.file(".config/mailtrawl.settings"),
                        "\"127.0.0.1\"\n\"u\"\n\"secret-pw\"\n\"/m/\"\n0\n"));
  RunResult run = runProgram(mailtrawlBinary(), {}, {"HOME=" + home.path()}, 30);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\nError: mailtrawl.settings has no port number.\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
