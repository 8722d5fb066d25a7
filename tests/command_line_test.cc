// The command line, end to end: --help and --version answer on standard output, and any other
// argument but a lone --quiet or -q is refused with the usage on standard error. Neither
// reaches the server or writes a file, even with valid settings for a live server holding mail.
#include "command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_pop3_server.h"
#include "test_util.h"

namespace {

std::string helpText() {
  std::ostringstream out;
  printHelp(out);
  return out.str();
}

std::string versionText() {
  std::ostringstream out;
  printVersion(out);
  return out.str();
}

std::string usageText() {
  std::ostringstream out;
  printUsage(out);
  return out.str();
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mailDir_ = home_.file("mail");
    ASSERT_EQ(0, mkdir(mailDir_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(home_.file(".config").c_str(), 0755));
    FakePop3Server::Options options;
    options.mailbox = {"From: ada@example.org\r\nSubject: Notes\r\n\r\nHello.\r\n"};
    server_ = std::make_unique<FakePop3Server>(std::move(options));
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(writeSettingsFile(
        home_.file(".config/mailtrawl.settings"),
        settingsText("127.0.0.1", server_->port(), "alice", "secret", mailDir_ + "/", false)));
  }

  RunResult run(const std::vector<std::string>& args) {
    RunResult result =
        runProgram(mailtrawlBinary(), args, {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}, 30);
    EXPECT_FALSE(result.timedOut);
    return result;
  }

  ScopedTempDir home_;
  std::string mailDir_;
  std::unique_ptr<FakePop3Server> server_;
};

// Without it the checks below could pass against a program that never fetches: with no
// arguments the same setup does fetch, file and delete.
TEST_F(CommandLineTest, NoArgumentsFetchesAsBefore) {
  RunResult result = run({});
  EXPECT_EQ(1, result.status);
  const std::string start = "\n+OK fake POP3 server ready\r\nUSER alice\r\n";
  EXPECT_EQ(start, result.out.substr(0, start.size()));
  EXPECT_EQ("", result.err);
  EXPECT_EQ(1, server_->connections());
  EXPECT_EQ(1u, listDir(mailDir_).size());
  EXPECT_TRUE(server_->mailbox().empty());
}

struct ArgumentCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST_F(CommandLineTest, AnswersOrRefusesWithoutTouchingAnything) {
  const ArgumentCase cases[] = {
      {{"--help"}, 0, helpText(), ""},
      {{"--version"}, 0, versionText(), ""},
      {{"--dry-run"}, 2, "", usageText()},
      {{"-x"}, 2, "", usageText()},
      {{"fetch"}, 2, "", usageText()},
      {{""}, 2, "", usageText()},
      {{"-h"}, 2, "", usageText()},
      {{"--version=1"}, 2, "", usageText()},
      {{"--help", "--version"}, 2, "", usageText()},
      {{"--version", "extra"}, 2, "", usageText()},
      {{"-q", "--help"}, 2, "", usageText()},
      {{"--quiet", "-q"}, 2, "", usageText()},
      {{"-Q"}, 2, "", usageText()},
      {{"--quiet=yes"}, 2, "", usageText()},
  };
  const std::vector<std::string> homeBefore = listDir(home_.path());
  for (const ArgumentCase& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += " [" + arg + "]";
    RunResult result = run(c.args);
    EXPECT_EQ(c.status, result.status) << label;
    EXPECT_EQ(c.out, result.out) << label;
    EXPECT_EQ(c.err, result.err) << label;
    EXPECT_EQ(0, server_->connections()) << label;
    EXPECT_TRUE(listDir(mailDir_).empty()) << label;
    EXPECT_EQ(homeBefore, listDir(home_.path())) << label << ": no state folder or other file";
    EXPECT_EQ(std::vector<std::string>{"mailtrawl.settings"}, listDir(home_.file(".config")))
        << label;
  }
  EXPECT_EQ(1u, server_->mailbox().size());
}

TEST(CommandLineText, IsShapedAsDocumented) {
  EXPECT_TRUE(std::regex_match(versionText(), std::regex("mailtrawl [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << versionText();
  EXPECT_EQ("Usage: mailtrawl [-q | --quiet | --help | --version]\n", usageText());
  // The usage, what the program does, where the settings file is: one line each.
  std::string help = helpText();
  EXPECT_EQ(0u, help.find(usageText()));
  EXPECT_EQ(3, std::count(help.begin(), help.end(), '\n')) << help;
  EXPECT_NE(std::string::npos, help.find("~/.config/mailtrawl.settings")) << help;
}

}  // namespace
