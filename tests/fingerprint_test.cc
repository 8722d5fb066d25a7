// The fingerprint a message is known by: the SHA-256 of its text without the header fields that
// mbox servers add once they have served it, in whatever parts the text arrives.
#include "fingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TextDigests digestsOf(const std::string& text, size_t part = 0, bool whole = true) {
  Fingerprint fingerprint(whole);
  if (part == 0) part = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += part) {
    fingerprint.update(text.data() + at, std::min(part, text.size() - at));
  }
  TextDigests digests;
  EXPECT_TRUE(fingerprint.finish(&digests));
  return digests;
}

TEST(Digest, HexBothWays) {
  Digest digest;
  for (size_t i = 0; i < 32; ++i) digest.bytes[i] = static_cast<unsigned char>(i * 8 + 1);
  const std::string hex = digest.hex();
  EXPECT_EQ("0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9", hex);
  Digest read;
  ASSERT_TRUE(Digest::fromHex(hex.data(), hex.size(), &read));
  EXPECT_EQ(digest, read);
  EXPECT_EQ(0x0109111921293139u, digest.prefix());
  for (const std::string& bad : {hex.substr(1), hex + "0", std::string(64, 'A'),
                                 std::string(63, '0') + "g"}) {
    EXPECT_FALSE(Digest::fromHex(bad.data(), bad.size(), &read)) << bad;
  }
}

// A text without the fields has the plain SHA-256 as its fingerprint, whole or in parts.
TEST(Fingerprint, IsTheSha256OfATextWithoutTheFields) {
  const std::string text = "From: a\r\nSubject: b\r\n\r\nStatus: RO\r\n";
  for (size_t part : {0, 1, 3, 7}) {
    SCOPED_TRACE(part);
    TextDigests digests = digestsOf(text, part);
    EXPECT_EQ(digests.wholeText, digests.fingerprint);
    EXPECT_EQ(text.size(), digests.fingerprintSize);
    EXPECT_EQ(text.size(), digests.wholeSize);
  }
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            digestsOf("").fingerprint.hex());
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            digestsOf("abc", 1).fingerprint.hex());
  EXPECT_FALSE(digestsOf("abc", 0, false).hasWholeText);
}

// What an mbox server adds (GNU mailutils' pop3d: X-IMAPbase, X-UID and Status at the end of the
// header after the first session) leaves the fingerprint as it was; the whole text's digest
// changes.
TEST(Fingerprint, LeavesOutTheFieldsMboxServersAdd) {
  const std::string plain =
      "From: Ada <ada@example.org>\r\nSubject: Notes\r\n\r\nStatus: this line is the body's\r\n";
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"mailutils' fields",
       "From: Ada <ada@example.org>\r\nSubject: Notes\r\nX-IMAPbase: 1 1\r\nX-UID: 1\r\n"
       "Status: O\r\n\r\nStatus: this line is the body's\r\n"},
      {"every field, any case, anywhere in the header",
       "status: RO\r\nFrom: Ada <ada@example.org>\r\nX-STATUS: A\r\nx-keywords: $Label1\r\n"
       "Subject: Notes\r\nX-Imap: 1 2\r\nX-UID: 7\r\n\r\nStatus: this line is the body's\r\n"},
      {"folded values",
       "From: Ada <ada@example.org>\r\nX-Keywords: one\r\n two\r\n\tthree\r\nSubject: Notes\r\n"
       "\r\nStatus: this line is the body's\r\n"},
  };
  TextDigests expected = digestsOf(plain);
  for (const Case& c : cases) {
    for (size_t part : {0, 1, 2, 5, 11}) {
      SCOPED_TRACE(std::string(c.label) + ", parts of " + std::to_string(part));
      TextDigests digests = digestsOf(c.text, part);
      EXPECT_EQ(expected.fingerprint, digests.fingerprint);
      EXPECT_EQ(plain.size(), digests.fingerprintSize);
      EXPECT_EQ(c.text.size(), digests.wholeSize);
      EXPECT_NE(expected.wholeText, digests.wholeText);
    }
  }
}

// Only those names, only in the header, and the rest of a text counts whatever its form.
TEST(Fingerprint, EveryOtherByteCounts) {
  const std::string cases[] = {
      "X-Status-Line: a\r\n\r\nbody",   // a longer name
      "X-UIDL: 17\r\n\r\nbody",         // a name that only begins like one
      "Statu: a\r\n\r\nbody",           // shorter
      "Status : a\r\n\r\nbody",         // a blank before the colon: not that field
      "Subject: x\r\n Status: a\r\n\r\nbody",  // a folded line of another field
      "\r\nStatus: O\r\n",              // in the body: no header at all
      "From: a\nSubject: b\n\nStatus: O\n",    // bare line feeds: the body's
      "From: a\r\n\rStatus: O\r\n",     // a lone CR does not end the header
      "no colon in this line\r\nStatus",  // a text that ends in the middle of a name
  };
  for (const std::string& text : cases) {
    for (size_t part : {0, 1, 4}) {
      SCOPED_TRACE(printable(text) + ", parts of " + std::to_string(part));
      TextDigests digests = digestsOf(text, part);
      EXPECT_EQ(text.size(), digests.fingerprintSize);
      EXPECT_EQ(digests.wholeText, digests.fingerprint);
    }
  }
  // The header ends at the first empty line, also with bare line feeds.
  EXPECT_EQ(digestsOf("From: a\n\nStatus: O\n").fingerprint,
            digestsOf("From: a\nStatus: RO\n\nStatus: O\n").fingerprint);
}

}  // namespace
