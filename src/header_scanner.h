// The header values a mail file is given: the From, Reply-To and Subject values of a message,
// found as its text arrives.
//
// A value is the bytes after the first occurrence of its prefix ("From: ", "Reply-To: ",
// "Subject: ") anywhere in the text, headers and body alike, case-sensitive, up to the next CR or
// LF or the end of the text; the fallback text when the prefix never occurs. So an In-Reply-To
// header before Reply-To gives the reply value. Every mail file carries values found by this one
// rule, whenever it was filed, so that sorting and searching by them stay consistent.
// A value longer than MAX_HEADER_VALUE_LENGTH is cut to it (see cutLength()): it becomes an
// attribute, which Linux limits to that size, and a header line of any length must not cost
// its length in memory. The mail file itself keeps every byte.
#ifndef MAILTRAWL_HEADER_SCANNER_H_
#define MAILTRAWL_HEADER_SCANNER_H_

#include <cstddef>
#include <string>

// The most of a header value that is kept: the largest extended attribute value Linux accepts.
const size_t MAX_HEADER_VALUE_LENGTH = 65536;

// How many leading bytes of `text` to keep so that at most `limit` are kept without splitting a
// character: the whole text when it is not longer than `limit`; otherwise `limit`, moved back
// to the start of the character that the cut would split when the bytes up to the end of that
// character are UTF-8. Other bytes are cut where the limit falls. Looks at no byte past
// limit + 2, so a text known only that far is cut as the whole text would be.
size_t cutLength(const std::string& text, size_t limit);

// Finds the From, Reply-To and Subject values of a message whose text comes in parts, with the
// same result as one search of the whole text would give, while keeping only the values
// (at most a few bytes more than MAX_HEADER_VALUE_LENGTH each) and the last few bytes. Not
// copyable.
class HeaderScanner {
 public:
  HeaderScanner();
  HeaderScanner(const HeaderScanner&) = delete;
  HeaderScanner& operator=(const HeaderScanner&) = delete;

  // Scans the next `length` bytes of the text.
  void scan(const char* data, size_t length);

  // The values for the text scanned so far (the fallback texts where a prefix never occurred).
  std::string getFromAddress() const { return fields_[0].result(); }
  std::string getReplyToAddress() const { return fields_[1].result(); }
  std::string getSubject() const { return fields_[2].result(); }

 private:
  struct Field {
    Field(const char* prefixText, const char* fallbackText)
        : prefix(prefixText), fallback(fallbackText) {}
    const char* prefix;
    const char* fallback;
    bool found = false;
    // Set once the value's CR or LF has been seen, or once enough of it is kept to cut it.
    bool ended = false;
    // The value's first bytes, up to what cutLength() looks at.
    std::string value;
    std::string result() const;
  };
  // Takes value bytes from data up to the first CR or LF, as far as the value still needs them.
  static void take(Field* field, const char* data, size_t length);

  Field fields_[3];
  // The last bytes scanned, one fewer than the longest prefix, for a prefix split between parts.
  std::string tail_;
};

#endif  // MAILTRAWL_HEADER_SCANNER_H_
