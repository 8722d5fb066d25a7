// The state record's text form: a log of lines that a person can read, each adding an entry or
// changing one. (Records of the first form, which older versions wrote, are in
// record_first_form.)
//
//   mailtrawl record 2
//   entry <id> <durable|pending> <size> <digest> <uid> <name>
//   durable <id>
//   gone <id>
//
// An entry line adds entry <id>, or replaces an earlier one of that id (a new name, a unique id
// it gained); "durable" says its file is on stable storage now; "gone" removes it. The digest is
// the fingerprint in 64 lower-case hex digits, or, for an entry carried over from the first form,
// "sha256:" and the SHA-256 of the whole text; the size is the number of bytes the digest covers.
// The uid is the server's unique id for the message, "-" for none. In the uid and the name every
// byte outside printable ASCII, "%" and the blank are written as %XX (a uid of "-" as %2D).
#ifndef MAILTRAWL_RECORD_FORMAT_H_
#define MAILTRAWL_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fingerprint.h"

extern const char RECORD_HEADER[];      // "mailtrawl record 2"

// One message filed from the account and perhaps still on its server.
struct RecordEntry {
  enum class Kind {
    kFingerprint,  // the digest is the fingerprint (Fingerprint)
    kWholeText,    // the SHA-256 of the whole text, as the first form kept it
  };
  Kind kind = Kind::kFingerprint;
  Digest digest;
  uint64_t size = 0;  // bytes the digest covers
  // Known to be on stable storage under its name. An entry that is not counts only while its
  // file stands with that content: a power cut may have taken the file.
  bool durable = false;
  std::string uid;   // the server's unique id; "" for none
  std::string name;  // the file's name as filed: any bytes but NUL, never empty

  bool operator==(const RecordEntry& other) const {
    return kind == other.kind && digest == other.digest && size == other.size &&
           durable == other.durable && uid == other.uid && name == other.name;
  }
};

// The fields of one line of the log as they stand in the text, checked but not decoded: what
// reading a long record needs, without a copy of every name.
struct RecordLine {
  enum class Type { kEntry, kDurable, kGone };
  Type type = Type::kEntry;
  uint64_t id = 0;
  // The rest only for kEntry.
  bool durable = false;
  uint64_t size = 0;
  RecordEntry::Kind kind = RecordEntry::Kind::kFingerprint;
  Digest digest;
  uint64_t key = 0;           // the digest's first 8 bytes (Digest::prefix())
  const char* uid = nullptr;  // encoded; nullptr for none
  size_t uidLength = 0;
  const char* name = nullptr;  // encoded
  size_t nameLength = 0;
};

// The longest unique id the record keeps: RFC 1939 allows 70 bytes, and servers that give longer
// ones are met with room to spare.
const size_t MAX_UID_LENGTH = 255;

// True iff `uid` is one the record keeps: 1 to MAX_UID_LENGTH bytes, each 0x21 to 0x7E.
bool isUniqueId(const char* uid, size_t length);

// One line of the log, line feed included.
std::string formatEntryLine(uint64_t id, const RecordEntry& entry);
std::string formatDurableLine(uint64_t id);
std::string formatGoneLine(uint64_t id);
// Reads one line of the log (without its line feed). False when it is not one: an unknown word,
// an id of 0 or past 2^32, a bad number, digest or escape, a uid that is not one, an empty name.
bool parseRecordLine(const char* data, size_t length, RecordLine* line);
// What reading a long record needs of one line: its type and id, and for an entry line its
// state, size, kind of digest and key, and whether it has a uid (`digest`, the uid and the name
// are not decoded). Checks the line's form and every field but the uid and the name (their bytes
// and escapes) and the digest's last 48 digits, which parseRecordLine() checks when the line is
// read back. False when it is not a line of the log.
bool scanRecordLine(const char* data, size_t length, RecordLine* line);
// The id and the (encoded) uid field of a line that parseRecordLine() took for an entry line
// before, without checking the rest again; the uid is nullptr for none. False for other lines.
bool peekEntryLine(const char* data, size_t length, uint64_t* id, const char** uid,
                   size_t* uidLength);
// The entry of a line that parseRecordLine() took for an entry line, decoded.
RecordEntry decodeEntry(const RecordLine& line);

// A decimal number without a leading zero or a sign that fits 64 bits.
bool parseRecordNumber(const char* data, size_t length, uint64_t* value);
// Decodes a uid or name field as formatEntryLine() writes it into *out (when given). False when
// it is not one: a byte that must have been escaped, an escape that is cut short or not hex, an
// escaped NUL, or nothing at all.
bool decodeRecordField(const char* data, size_t length, std::string* out);

#endif  // MAILTRAWL_RECORD_FORMAT_H_
