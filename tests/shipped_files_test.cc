// The files that ship beside the program: the example settings file must be one that the program
// reads as valid (the format has no comments to explain it in place), and the manual and the
// README show the same example.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "settings.h"
#include "test_util.h"

namespace {

const std::string kSourceDir = MAILTRAWL_SOURCE_DIR;
const std::string kExamplePath = kSourceDir + "/doc/mailtrawl.settings.example";

TEST(ShippedFiles, ExampleSettingsAreValid) {
  // Its text, that is: the copy a user makes is private (mode 0600), the shipped file is not.
  std::istringstream text(readFile(kExamplePath));
  Settings settings(text);
  ASSERT_TRUE(settings.isValid()) << settings.error().line();
  EXPECT_EQ(995, settings.getPortNumber());
  const std::string& folder = settings.getEmailDir();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ('/', folder.back()) << "the mail folder is a prefix: " << folder;
}

TEST(ShippedFiles, ManualAndReadmeShowTheExample) {
  const std::string example = readFile(kExamplePath);
  ASSERT_FALSE(example.empty());
  // In the manual as it is, inside an example block; in the README as a code block.
  EXPECT_NE(std::string::npos, readFile(kSourceDir + "/doc/mailtrawl.1").find(".EX\n" + example));
  std::string indented;
  for (size_t start = 0; start < example.size();) {
    size_t end = example.find('\n', start) + 1;
    indented += "    " + example.substr(start, end - start);
    start = end;
  }
  EXPECT_NE(std::string::npos, readFile(kSourceDir + "/README.md").find(indented));
}

}  // namespace
