// The option lines a settings file may hold after its record (see Settings): the table of their
// names and what each allows, one line taken apart, the values that need more than a word
// (a certificate fingerprint), the loopback test behind the "tls" default, and the words the
// settings' messages are made of.
#ifndef MAILTRAWL_SETTINGS_OPTIONS_H_
#define MAILTRAWL_SETTINGS_OPTIONS_H_

#include <string>
#include <vector>

// The option lines a settings file may hold after its record, and what each allows. A new
// option is one more entry in kOptions and one more case in Settings::setOption().
struct OptionName {
  const char* name;
  const char* allowed;  // what the value may be, as an error message says it
};
enum Option { kTls, kAuth, kPasswordCommand, kCaFile, kTlsFingerprint, kKeepDays, kOptionCount };
extern const OptionName kOptions[kOptionCount];

// "line 3", as a message names a line of the file.
std::string lineText(long line);

// "a, b and c".
std::string listed(const std::vector<std::string>& items);

// The names of kOptions, as a message lists them.
std::string optionNames();

// "a tls value", "an auth value".
std::string aValueOf(const std::string& name);

// One option line taken apart: its name and value, or the fault in its form.
struct OptionLine {
  std::string name;
  std::string value;
  std::string what;  // the fault, "" when the line is well-formed
  std::string where;
};

// Takes apart a line that is neither blank nor a comment: a name, blanks, and a value, which
// is in double quotes when it holds blanks.
OptionLine parseOptionLine(const std::string& text, long line);

// "SHA256:" and 64 hex digits, colons allowed between them, as the 32 bytes they stand for; ""
// when `text` is not that.
std::string parseFingerprint(const std::string& text);

// A loopback address (127.0.0.0/8, ::1) or "localhost": a connection there never leaves the
// machine.
bool isLoopbackHost(const std::string& host);

#endif  // MAILTRAWL_SETTINGS_OPTIONS_H_
