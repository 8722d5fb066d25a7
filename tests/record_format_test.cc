// The record's text form: lines that read back as written whatever the names and ids hold, what
// a person sees, which lines are damage (read as a run reads its record), and the first form that
// older records are in.
#include "record_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crc32c.h"
#include "record_first_form.h"
#include "test_util.h"

namespace {

Digest digestOf(const std::string& text) {
  Fingerprint fingerprint;
  fingerprint.update(text.data(), text.size());
  TextDigests digests;
  fingerprint.finish(&digests);
  return digests.fingerprint;
}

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

  // What a person sees: each line with its check, the CRC-32C of the rest of it.
  RecordEntry first = entries[0];
  first.filed = 1766394720;
  EXPECT_EQ("mailtrawl record 3\n"
            "74c8fc45 entry 1 durable 3 " + digestOf("one").hex() +
                " 00000001502c1f2e 1766394720 /home/a/mail/Ada%20<ada@x.org>1766394720_0\n"
                "975c9c91 entry 2 pending 0 sha256:" + digestOf("").hex() +
                " - 0 %25%20%2525%20100%25\n"
                "e9f147bb end 2\n",
            formatRecord({first, entry("", false, "", "% %25 100%",
                                       RecordEntry::Kind::kWholeText)}));
  EXPECT_EQ("e1fb7751 durable 7\n", formatDurableLine(7));
  EXPECT_EQ("d3e5ae64 gone 7\n", formatGoneLine(7));
}

TEST(RecordText, Crc32cIsTheCastagnoliCheck) {
  // The check values of the CRC catalogue and RFC 3720's test patterns.
  EXPECT_EQ(0xE3069283u, crc32c("123456789", 9));
  EXPECT_EQ(0x8A9136AAu, crc32c(std::string(32, '\0').data(), 32));
  EXPECT_EQ(0x62A8AB43u, crc32c(std::string(32, '\xff').data(), 32));
  EXPECT_EQ(0u, crc32c("", 0));
  // Continued over parts, the same as over the whole.
  EXPECT_EQ(crc32c("123456789", 9), crc32c("6789", 4, crc32c("12345", 5)));
  // The tables and the processor's instruction agree, at every length and alignment.
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 131 + 7));
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length = 0; start + length <= bytes.size(); length += 7) {
      ASSERT_EQ(crc32cTables(bytes.data() + start, length, 5),
                crc32c(bytes.data() + start, length, 5))
          << start << " " << length;
    }
  }
  EXPECT_EQ(0xE3069283u, crc32cTables("123456789", 9));
}

// Later lines change what earlier ones said; a line that refers to no entry is damage, skipped.
TEST(RecordText, LaterLinesChangeEntries) {
  const RecordEntry a = entry("a", false, "u1", "/m/a_0");
  RecordEntry renamed = a;
  renamed.name = "/m/a_1";
  const RecordEntry b = entry("b", false, "", "/m/b");
  std::string text = std::string(RECORD_HEADER) + "\n" + formatEndLine(0) + formatEntryLine(1, a) +
                     formatEntryLine(2, b) + formatEntryLine(1, renamed) + formatDurableLine(1) +
                     formatGoneLine(2);
  std::vector<RecordEntry> read;
  Error error = readRecordText(text, &read);
  ASSERT_FALSE(error.failed()) << error.line();
  renamed.durable = true;
  EXPECT_EQ(std::vector<RecordEntry>{renamed}, read);
  error = readRecordText(text + formatDurableLine(2), &read);
  EXPECT_NE(std::string::npos, error.line().find(" is damaged at line 8: 1 line skipped;"))
      << error.line();
  EXPECT_EQ(std::vector<RecordEntry>{renamed}, read);
}

// A line that fails its check or its form, or does not follow from those before, is skipped and
// counted; every other line is used. Damage in a uid or a name of a line whose check holds (a
// line the record never writes) is found only once that line is read back: that entry counts
// for nothing, and the others stand.
TEST(RecordText, DamagedLinesAreSkipped) {
  const std::string header = std::string(RECORD_HEADER) + "\n";
  const RecordEntry x = entry("x", true, "u", "/m/a");
  const RecordEntry y = entry("y", true, "", "/m/y");
  const std::string good = formatEntryLine(1, x);
  const std::string digest = digestOf("x").hex();
  auto checked = [](const std::string& body) { return checkedLine(body); };
  std::string flipped = good;
  flipped[40] ^= 0x01;
  struct Case {
    const char* label;
    std::string lines;  // between the first good line and the last
    size_t badLine;     // 0: nothing skipped
    size_t skipped;
    size_t standing;    // entries read
  } cases[] = {
      {"nothing wrong", "", 0, 0, 2},
      {"a flipped byte", flipped, 3, 1, 2},
      {"another program's line", "hello\n", 3, 1, 2},
      {"an empty line", "\n", 3, 1, 2},
      {"a line without its check", good.substr(9), 3, 1, 2},
      {"a check in upper case", "6B51B461" + good.substr(8), 3, 1, 2},
      {"CR LF line ends", good.substr(0, good.size() - 1) + "\r\n", 3, 1, 2},
      {"unknown word", checked("renamed 1"), 3, 1, 2},
      {"id 0", checked("entry 0 durable 1 " + digest + " u 0 /m/a"), 3, 1, 2},
      {"id past 32 bits", checked("entry 4294967296 durable 1 " + digest + " u 0 /m/a"), 3, 1, 2},
      {"an id out of order", checked("entry 3 durable 1 " + digest + " u 0 /m/a"), 3, 1, 2},
      {"short digest", checked("entry 2 durable 1 " + digest.substr(1) + " u 0 /m/a"), 3, 1, 2},
      {"size with a sign", checked("entry 2 durable +1 " + digest + " u 0 /m/a"), 3, 1, 2},
      {"no filing time", checked("entry 2 durable 1 " + digest + " u /m/a"), 3, 1, 2},
      {"durable without an id", checked("durable"), 3, 1, 2},
      {"gone of an id never added", checked("gone 7"), 3, 1, 2},
      {"a second end line", formatEndLine(1), 3, 1, 2},
      {"a run of NUL bytes", std::string(40, '\0') + "\n", 3, 1, 2},
      {"a line of 1 MB", std::string(1 << 20, 'e') + "\n", 3, 1, 2},
      {"three bad lines", "a\nb\nc\n", 3, 3, 2},
      {"a blank in the name", checked("entry 2 durable 1 " + digest + " - 0 /m/a b"), 0, 0, 2},
      {"bad escape", checked("entry 2 durable 1 " + digest + " - 0 /m/%G0"), 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The last line takes the id after the one the lines in between may have added.
    bool addsOne = c.badLine == 0 && !c.lines.empty();
    std::string text = header + formatEndLine(0) + good + c.lines +
                       formatEntryLine(addsOne ? 3 : 2, y);
    // Counted from the header as line 1, the end line as 2: the first line between is line 4.
    std::vector<RecordEntry> read;
    Error error = readRecordText(text, &read);
    if (c.badLine == 0) {
      EXPECT_FALSE(error.failed()) << error.line();
    } else {
      EXPECT_NE(std::string::npos,
                error.line().find(" is damaged at line " + std::to_string(c.badLine + 1) + ": " +
                                  std::to_string(c.skipped) +
                                  (c.skipped == 1 ? " line skipped;" : " lines skipped;")))
          << error.line();
    }
    EXPECT_EQ(c.standing, read.size());
    if (!read.empty()) {
      EXPECT_EQ(y, read.back());
    }
  }

  // A last line without its line feed is a line a killed run was adding: left out silently.
  std::vector<RecordEntry> read;
  ASSERT_FALSE(readRecordText(header + formatEndLine(0) + good + good.substr(0, 70), &read).failed());
  EXPECT_EQ(1u, read.size());
  ASSERT_FALSE(readRecordText(header, &read).failed()) << "a file cut short as it was made";
  EXPECT_TRUE(read.empty());
  // Not a record at all: nothing to use.
  Error error = readRecordText("hello\n", &read);
  EXPECT_NE(std::string::npos, error.line().find(" is damaged at line 1; it was moved to "))
      << error.line();
}

// A record written whole ends in its end line: one cut short by damage from outside is told
// from a line cut short by a killed run, and what stands of it is used.
TEST(RecordText, RecordCutShortIsToldApart) {
  std::vector<RecordEntry> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(entry("m" + std::to_string(i), true, "", "/m/" + std::to_string(i)));
  }
  const std::string whole = formatRecord(entries);
  const std::string header = std::string(RECORD_HEADER) + "\n";
  std::vector<RecordEntry> read;
  ASSERT_FALSE(readRecordText(whole, &read).failed());
  EXPECT_EQ(entries, read);
  // Cut after its third entry line, at the line's end and in the middle of the fourth.
  size_t third = whole.find('\n', whole.find(formatEntryLine(3, entries[2]))) + 1;
  for (size_t cut : {third, third + 30}) {
    Error error = readRecordText(whole.substr(0, cut), &read);
    EXPECT_NE(std::string::npos, error.line().find(" was cut short after line 4;")) << error.line();
    EXPECT_EQ(std::vector<RecordEntry>(entries.begin(), entries.begin() + 3), read);
  }
  // Lines taken out of the middle: the end line counts them.
  std::string holed = header + formatEntryLine(1, entries[0]) + formatEntryLine(4, entries[3]) +
                      formatEndLine(4);
  Error error = readRecordText(holed, &read);
  EXPECT_NE(std::string::npos, error.line().find(" lacks 2 lines before line 4;")) << error.line();
  // A torn line after the end line (one a killed run was adding) says nothing.
  ASSERT_FALSE(readRecordText(whole + formatEntryLine(6, entries[0]).substr(0, 20), &read).failed());
  EXPECT_EQ(entries, read);
}

// Records of the second form (no checks, no filing times) are read as they were written.
TEST(RecordText, SecondFormIsRead) {
  std::vector<RecordEntry> entries = {entry("a", true, "u1", "/m/a"), entry("b", false, "", "/m/b")};
  std::vector<RecordEntry> read;
  Error error = readRecordText(formatSecondFormRecord(entries), &read);
  ASSERT_FALSE(error.failed()) << error.line();
  EXPECT_EQ(entries, read);
  // A damaged line of one is skipped all the same.
  std::string damaged = formatSecondFormRecord(entries);
  damaged.insert(damaged.find("entry 2"), "garbage\n");
  error = readRecordText(damaged, &read);
  EXPECT_NE(std::string::npos, error.line().find(" is damaged at line 3: 1 line skipped;"))
      << error.line();
  EXPECT_EQ(entries, read);
}

// Records of the first form hold the SHA-256 of the whole text and no uid.
TEST(RecordText, FirstFormLines) {
  const std::string digest = digestOf("x").hex();
  RecordEntry read;
  const std::string line = digest + " 2048 durable /m/Ada%20<a@x>1_0";
  ASSERT_TRUE(parseFirstFormLine(line.data(), line.size(), &read));
  EXPECT_EQ(entry("x", true, "", "/m/Ada <a@x>1_0", RecordEntry::Kind::kWholeText).digest,
            read.digest);
  EXPECT_EQ(RecordEntry::Kind::kWholeText, read.kind);
  EXPECT_EQ(2048u, read.size);
  EXPECT_TRUE(read.durable);
  EXPECT_EQ("/m/Ada <a@x>1_0", read.name);
  for (const std::string& bad : {digest + " 1 durable", digest + " 01 durable /m/a",
                                 digest + " 1 flushed /m/a", digest + "  1 durable /m/a"}) {
    EXPECT_FALSE(parseFirstFormLine(bad.data(), bad.size(), &read)) << bad;
  }
  EXPECT_EQ(std::string(FIRST_FORM_HEADER) + "\n" + digest + " 1 pending %25\n",
            formatFirstFormRecord({entry("x", false, "dropped", "%")}));
}

TEST(RecordText, UniqueIds) {
  EXPECT_TRUE(isUniqueId("!", 1));
  EXPECT_TRUE(isUniqueId("~", 1));
  EXPECT_TRUE(isUniqueId(std::string(MAX_UID_LENGTH, 'a').data(), MAX_UID_LENGTH));
  EXPECT_FALSE(isUniqueId("", 0));
  EXPECT_FALSE(isUniqueId("a b", 3));
  EXPECT_FALSE(isUniqueId("\x7f", 1));
  EXPECT_FALSE(isUniqueId(std::string(MAX_UID_LENGTH + 1, 'a').data(), MAX_UID_LENGTH + 1));
}

}  // namespace
