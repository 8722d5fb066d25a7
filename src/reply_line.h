// What a server's reply line says: how it begins (its verdict), the numbers in it, and how the
// transcript shows it. Free functions, shared by the parts of the session.
#ifndef MAILTRAWL_REPLY_LINE_H_
#define MAILTRAWL_REPLY_LINE_H_

#include <cstddef>
#include <string>

namespace reply_line {

// The number in reply at offset, read as strtol reads it with `base` (leading blanks skipped;
// base 0 takes 0x as hexadecimal and a leading 0 as octal). 0 when the reply is too short or
// holds no number there. *next, when given, is the offset just past the number.
long numberAt(const std::string& reply, size_t offset, int base, size_t* next = nullptr);

// How a reply line begins: with one of the two answers POP3 knows, or with anything else, which
// no reply in step can.
enum class Verdict { POSITIVE, NEGATIVE, OUT_OF_STEP };
Verdict judge(const std::string& reply);

// A server line as the transcript shows it: a control byte other than TAB, CR and LF (ESC
// among them) and DEL become "?", so that a hostile server cannot drive the terminal the
// transcript is read on. The line itself, and every mail file, keep every byte.
std::string shown(const std::string& line);

}  // namespace reply_line

#endif  // MAILTRAWL_REPLY_LINE_H_
