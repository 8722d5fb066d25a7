#include "header_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "header_fields.h"
#include "test_util.h"

TEST(HeaderFields, Extraction) {
  const std::string noFrom = "Unknown fromAddress";
  const std::string noTo = "Unknown toAddress";
  const std::string noReply = "Unknown replyToAddress";
  const std::string noSubject = "Unknown Subject";
  struct Case {
    std::string message, from, to, replyTo, subject;
  };
  const Case cases[] = {
      {"From: a@x\r\nTo: b@y\r\nReply-To: c@z\r\nSubject: Hi there\r\n\r\nbody\r\n", "a@x", "b@y",
       "c@z", "Hi there"},
      {"", noFrom, noTo, noReply, noSubject},
      // "To: " inside an earlier Reply-To or Delivered-To decides the To value.
      {"Reply-To: r@x\r\nTo: t@x\r\n", noFrom, "r@x", "r@x", noSubject},
      {"Delivered-To: d@x\r\nTo: t@x\r\n", noFrom, "d@x", noReply, noSubject},
      // An In-Reply-To before Reply-To, a Resent-From before From.
      {"In-Reply-To: <id@x>\r\nReply-To: r@x\r\n", noFrom, "<id@x>", "<id@x>", noSubject},
      {"Resent-From: old@x\r\nFrom: new@x\r\n", "old@x", noTo, noReply, noSubject},
      // Byte-exact and case-sensitive: no blank after the colon, or another case, is no match.
      {"from: a@x\r\nFROM: b@x\r\nFrom:c@x\r\nsubject: s\r\n", noFrom, noTo, noReply, noSubject},
      // Empty values, and blanks kept as they are.
      {"From: \r\nSubject: \r\nReply-To:  spaced \r\n", "", " spaced ", " spaced ", ""},
      // A Subject in the body counts when the headers have none; the first occurrence wins.
      {"From: a@x\r\n\r\nSubject: in body\r\nSubject: later\r\n", "a@x", noTo, noReply, "in body"},
      // Folded headers are not joined, encoded words not decoded.
      {"Subject: =?UTF-8?Q?caf=C3=A9?=\r\n more\r\n", noFrom, noTo, noReply,
       "=?UTF-8?Q?caf=C3=A9?="},
      // Bare LF ends, a lone CR, and no line end at all.
      {"From: a@x\nSubject: lf\n\nbody\n", "a@x", noTo, noReply, "lf"},
      {"Subject: cr\rmore", noFrom, noTo, noReply, "cr"},
      {"From: a@x\r\nSubject: to the end", "a@x", noTo, noReply, "to the end"},
      {"Subject: ", noFrom, noTo, noReply, ""},
      // 8-bit bytes and zero bytes are values like any other, before and inside a value.
      {"Subject: caf\xc3\xa9 \xff\xfe\r\n", noFrom, noTo, noReply, "caf\xc3\xa9 \xff\xfe"},
      {bytes("X-Junk: \0\0\r\nFrom: a\0b@x\r\nSubject: s\0\r\n"), bytes("a\0b@x"), noTo, noReply,
       bytes("s\0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.message));
    EXPECT_EQ(c.from, getFromAddress(c.message));
    EXPECT_EQ(c.to, getToAddress(c.message));
    EXPECT_EQ(c.replyTo, getReplyToAddress(c.message));
    EXPECT_EQ(c.subject, getSubject(c.message));
    // A text that arrives in parts gives the same values, whatever the parts cut through.
    for (size_t part : {1, 2, 3, 7, 1000}) {
      SCOPED_TRACE(part);
      HeaderScanner scanner;
      for (size_t at = 0; at < c.message.size(); at += part) {
        scanner.scan(c.message.data() + at, std::min(part, c.message.size() - at));
      }
      EXPECT_EQ(c.from, scanner.getFromAddress());
      EXPECT_EQ(c.replyTo, scanner.getReplyToAddress());
      EXPECT_EQ(c.subject, scanner.getSubject());
    }
  }
}

TEST(HeaderFields, UnEscape) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"a=3Db", "a=b"},
      {"=41=42c", "ABc"},
      {"=e9=E9", "\xe9\xe9"},
      {"==41", "=A"},
      {"=00", bytes("\0")},
      {bytes("a\0=41"), bytes("a\0A")},
      // Not two hexadecimal digits: copied unchanged, including at the very end.
      {"=4", "=4"},
      {"x=", "x="},
      {"=zz", "=zz"},
      {"=4g", "=4g"},
      {"=G1", "=G1"},
      {"soft=\r\nbreak", "soft=\r\nbreak"},
      {"=\xc3\xa9", "=\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(c.expected, unEscape(c.text));
  }
}

// A value is kept up to MAX_HEADER_VALUE_LENGTH bytes, cut where a character begins when the
// bytes up to the cut are UTF-8; the text around it is scanned as usual.
TEST(HeaderFields, LongValuesAreCut) {
  const size_t M = MAX_HEADER_VALUE_LENGTH;
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
  };
  const std::string e = "\xc3\xa9";
  const std::string smile = "\xf0\x9f\x98\x80";
  struct Case {
    const char* label;
    std::string value;
    size_t kept;
  };
  const Case cases[] = {
      {"exactly the bound", std::string(M, 's'), M},
      {"one byte more", std::string(M + 1, 's'), M},
      {"far longer", std::string(3 * M, 's'), M},
      // 'a', then two-byte characters: the bound falls inside one of them.
      {"two-byte character across the bound", "a" + repeat(e, M + 10), M - 1},
      {"two-byte characters ending at the bound", repeat(e, M + 10), M},
      // "ab", then four-byte characters: the one across the bound starts at M - 2.
      {"four-byte character across the bound", "ab" + repeat(smile, M + 10), M - 2},
      // Not UTF-8 before the bound: the bytes are cut where the bound falls.
      {"not UTF-8", "\xff" + repeat(e, M + 10), M},
      // What lies past the split character does not matter.
      {"bad bytes after the cut", "a" + repeat(e, M) + "\xff\xfe", M - 1},
      // A lead byte whose character is not complete is no character to keep whole.
      {"broken character across the bound", std::string(M - 1, 'a') + "\xc3" + "x", M},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_GT(c.value.size(), c.kept - 1);
    const std::string message = "Subject: " + c.value + "\r\nFrom: a@x\r\nReply-To: " + c.value;
    const std::string expected = c.value.substr(0, c.kept);
    EXPECT_TRUE(getSubject(message) == expected) << getSubject(message).size();
    EXPECT_TRUE(getReplyToAddress(message) == expected) << getReplyToAddress(message).size();
    EXPECT_EQ("a@x", getFromAddress(message));
    for (size_t part : {1, 4093, 1 << 20}) {
      SCOPED_TRACE(part);
      HeaderScanner scanner;
      for (size_t at = 0; at < message.size(); at += part) {
        scanner.scan(message.data() + at, std::min(part, message.size() - at));
      }
      EXPECT_TRUE(scanner.getSubject() == expected) << scanner.getSubject().size();
      EXPECT_TRUE(scanner.getReplyToAddress() == expected) << scanner.getReplyToAddress().size();
      EXPECT_EQ("a@x", scanner.getFromAddress());
    }
  }
}
