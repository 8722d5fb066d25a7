// The record's text form: lines that read back as written whatever the names and ids hold, what
// a person sees, which lines are damage (read as a run reads its record), and the first form that
// older records are in.
#include "record_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "record_first_form.h"
#include "test_util.h"

namespace {

// Feeds the whole text in one update and hands back only the fingerprint, not the whole-text
// digest. Entries of kind kWholeText made by entry() carry this value too, which is enough here
// because these tests look at how a digest is written, not at how it was computed.
Digest digestOf(const std::string& text) {
  Fingerprint fingerprint;
  fingerprint.update(text.data(), text.size());
  TextDigests digests;
  fingerprint.finish(&digests);
  return digests.fingerprint;
}

// The size comes from the text, so entry("one", ...) has size 3; a test that needs another size
// sets it afterwards. An entry holds no number of its own: formatRecord() numbers the entries from
// 1 in list order.
RecordEntry entry(const std::string& text, bool durable, const std::string& uid,
                  const std::string& name,
                  RecordEntry::Kind kind = RecordEntry::Kind::kFingerprint) {
  RecordEntry made;
  made.kind = kind;
  made.digest = digestOf(text);
  made.size = text.size();
  made.durable = durable;
  made.uid = uid;
  made.name = name;
  return made;
}

TEST(RecordText, ReadsAsWrittenWithAnyBytesInNamesAndIds) {
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
  std::string everyIdByte;
  for (int c = 0x21; c < 0x7F; ++c) everyIdByte.push_back(static_cast<char>(c));
  RecordEntry huge = entry("x", false, "-", bytes("caf\xc3\xa9\xff\r\n"));
  huge.size = UINT64_MAX;
  const std::vector<RecordEntry> entries = {
      entry("one", true, "00000001502c1f2e", "/home/a/mail/Ada <ada@x.org>1766394720_0"),
      entry("two", false, everyIdByte, "/home/a/mail/" + everyByte + "1766394720_1"),
      entry("", true, "", "% %25 100%", RecordEntry::Kind::kWholeText),
      huge,
  };
  std::string text = formatRecord(entries);
  std::vector<RecordEntry> read;
  Error error = readRecordText(text, &read);
  ASSERT_FALSE(error.failed()) << error.line();
  EXPECT_EQ(entries, read);

  // What a person sees.
  EXPECT_EQ("mailtrawl record 2\n"
            "entry 1 durable 3 " + digestOf("one").hex() +
                " 00000001502c1f2e /home/a/mail/Ada%20<ada@x.org>1766394720_0\n"
                "entry 2 pending 0 sha256:" + digestOf("").hex() + " - %25%20%2525%20100%25\n",
            formatRecord({entries[0], entry("", false, "", "% %25 100%",
                                            RecordEntry::Kind::kWholeText)}));
  EXPECT_EQ("durable 7\n", formatDurableLine(7));
  EXPECT_EQ("gone 7\n", formatGoneLine(7));
}

// Later lines change what earlier ones said; a line that refers to no entry is damage.
TEST(RecordText, LaterLinesChangeEntries) {
  const RecordEntry a = entry("a", false, "u1", "/m/a_0");
  RecordEntry renamed = a;
  renamed.name = "/m/a_1";
  const RecordEntry b = entry("b", false, "", "/m/b");
  std::string text = std::string(RECORD_HEADER) + "\n" + formatEntryLine(1, a) +
                     formatEntryLine(2, b) + formatEntryLine(1, renamed) + formatDurableLine(1) +
                     formatGoneLine(2);
  std::vector<RecordEntry> read;
  Error error = readRecordText(text, &read);
  ASSERT_FALSE(error.failed()) << error.line();
  renamed.durable = true;
  EXPECT_EQ(std::vector<RecordEntry>{renamed}, read);
  error = readRecordText(text + formatDurableLine(2), &read);
  EXPECT_NE(std::string::npos, error.line().find(" is damaged at line 7;")) << error.line();
}

// Damage in a line's form, its id or its digest's start is found as the record is read, at its
// line (the record is then not used); damage in a uid or a name only once that line is read back
// (badLine 0): that entry counts for nothing, and the others stand.
TEST(RecordText, DamageIsFoundAtItsLine) {
  const std::string header = std::string(RECORD_HEADER) + "\n";
  const std::string good = formatEntryLine(1, entry("x", true, "u", "/m/a"));
  const std::string digest = digestOf("x").hex();
  struct Case {
    const char* label;
    std::string text;
    size_t badLine;
  } cases[] = {
      {"another program's file", "hello\n", 1},
      {"a later version", "mailtrawl record 3\n", 1},
      {"an empty line", header + good + "\n", 3},
      {"CR LF line ends", header + "entry 1 durable 1 " + digest + " u /m/a\r\n", 0},
      {"unknown word", header + good + "renamed 1\n", 3},
      {"id 0", header + "entry 0 durable 1 " + digest + " u /m/a\n", 2},
      {"id past 32 bits", header + "entry 4294967296 durable 1 " + digest + " u /m/a\n", 2},
      {"an id out of order", header + "entry 2 durable 1 " + digest + " u /m/a\n", 2},
      {"short digest", header + "entry 1 durable 1 " + digest.substr(1) + " u /m/a\n", 2},
      {"upper-case digest", header + "entry 1 durable 1 " + std::string(64, 'A') + " u /m/a\n",
       2},
      {"unknown digest", header + "entry 1 durable 1 md5:" + digest + " u /m/a\n", 2},
      {"size with a sign", header + "entry 1 durable +1 " + digest + " u /m/a\n", 2},
      {"size past 64 bits",
       header + "entry 1 durable 18446744073709551616 " + digest + " u /m/a\n", 2},
      {"unknown state", header + "entry 1 flushed 1 " + digest + " u /m/a\n", 2},
      {"no uid", header + "entry 1 durable 1 " + digest + " /m/a\n", 2},
      {"a uid with a byte no uid holds", header + "entry 1 durable 1 " + digest + " %20 /m/a\n",
       0},
      {"blank in the name", header + "entry 1 durable 1 " + digest + " u /m/a b\n", 0},
      {"bad escape", header + "entry 1 durable 1 " + digest + " u /m/%G0\n", 0},
      {"NUL in the name", header + "entry 1 durable 1 " + digest + " u /m/%00\n", 0},
      {"durable without an id", header + good + "durable\n", 3},
      {"gone of an id never added", header + good + "gone 2\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RecordEntry> read;
    Error error = readRecordText(c.text, &read);
    EXPECT_TRUE(read.empty());
    if (c.badLine == 0) {
      EXPECT_FALSE(error.failed()) << error.line();
    } else {
      EXPECT_NE(std::string::npos,
                error.line().find(" is damaged at line " + std::to_string(c.badLine) + ";"))
          << error.line();
    }
  }

  // A last line without its line feed is a line a killed run was adding: left out.
  std::vector<RecordEntry> read;
  ASSERT_FALSE(readRecordText(header + good + good.substr(0, 70), &read).failed());
  EXPECT_EQ(1u, read.size());
  ASSERT_FALSE(readRecordText(header, &read).failed());
  EXPECT_TRUE(read.empty());
}

// Records of the first form hold the SHA-256 of the whole text and no uid.
TEST(RecordText, FirstFormLines) {
  const std::string digest = digestOf("x").hex();
  RecordEntry read;
  // The fields are digest, size, state and name, with no id number. The line is passed without its
  // line feed.
  const std::string line = digest + " 2048 durable /m/Ada%20<a@x>1_0";
  ASSERT_TRUE(parseFirstFormLine(line.data(), line.size(), &read));
  // Only the digest is compared, since entry("x", ...) has size 1 and the line says 2048; the
  // other fields are checked one by one.
  EXPECT_EQ(entry("x", true, "", "/m/Ada <a@x>1_0", RecordEntry::Kind::kWholeText).digest,
            read.digest);
  EXPECT_EQ(RecordEntry::Kind::kWholeText, read.kind);
  EXPECT_EQ(2048u, read.size);
  EXPECT_TRUE(read.durable);
  EXPECT_EQ("/m/Ada <a@x>1_0", read.name);
  // In turn: no name, a size with a leading zero, an unknown state, and two blanks where one
  // belongs.
  for (const std::string& bad : {digest + " 1 durable", digest + " 01 durable /m/a",
                                 digest + " 1 flushed /m/a", digest + "  1 durable /m/a"}) {
    EXPECT_FALSE(parseFirstFormLine(bad.data(), bad.size(), &read)) << bad;
  }
  // The first form has no place for a unique id, so "dropped" does not appear in the output.
  EXPECT_EQ(std::string(FIRST_FORM_HEADER) + "\n" + digest + " 1 pending %25\n",
            formatFirstFormRecord({entry("x", false, "dropped", "%")}));
}

TEST(RecordText, UniqueIds) {
  // "!" is 0x21 and "~" is 0x7E, the two ends of the accepted range.
  EXPECT_TRUE(isUniqueId("!", 1));
  EXPECT_TRUE(isUniqueId("~", 1));
  // The temporary string lives until the end of the full expression, so the pointer from data() is
  // still valid during the call.
  EXPECT_TRUE(isUniqueId(std::string(MAX_UID_LENGTH, 'a').data(), MAX_UID_LENGTH));
  EXPECT_FALSE(isUniqueId("", 0));
  EXPECT_FALSE(isUniqueId("a b", 3));
  EXPECT_FALSE(isUniqueId("\x7f", 1));
  EXPECT_FALSE(isUniqueId(std::string(MAX_UID_LENGTH + 1, 'a').data(), MAX_UID_LENGTH + 1));
}

}  // namespace
