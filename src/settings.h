// The account a run fetches, read once from the settings file.
#ifndef MAILTRAWL_SETTINGS_H_
#define MAILTRAWL_SETTINGS_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "error.h"

// Values hold at most SETTING_MAX_LENGTH - 1 bytes.
const int SETTING_MAX_LENGTH = 100;

// Reads the settings file: a quoted host name and a port on the first line, then the quoted
// user ID, password and mail folder on a line each, and the leave-on-server flag (0 or 1) last.
// The record is read one character at a time and every value is taken only where the record
// puts it, so each file has one meaning (see settings.cc). Line ends may be LF or CR LF, and a
// UTF-8 byte order mark may begin the file: editors write both, and neither can mean anything
// else there.
//
// Construction never fails silently: when no candidate file opens, the file can be read by
// group or others (it holds the password), or it leaves a value unset, malformed or too long,
// isValid() is false and error() says why in one "mailtrawl.settings ..." line for the
// transcript, naming the line of the file where the record first went wrong. The error never
// quotes what the file holds.
class Settings {
 public:
  // Reads the first of `paths` that opens as a regular file (a folder or a FIFO there counts as
  // missing); the rest are not looked at.
  explicit Settings(const std::vector<std::string>& paths);
  explicit Settings(const std::string& path) : Settings(std::vector<std::string>{path}) {}
  // Reads the settings from `text` as from a file's bytes, with its format flags and locale;
  // getPath() is "" and no file mode is judged.
  explicit Settings(std::istream& text);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // True iff a file was read and every value is set and usable. The getters below are only
  // meaningful then.
  bool isValid() const { return valid_; }
  // Why the settings are not valid; no failure when they are.
  const Error& error() const { return error_; }
  // The path that was opened, or "" when none opened.
  const std::string& getPath() const { return path_; }

  const std::string& getHostName() const { return hostName_; }
  int getPortNumber() const { return portNumber_; }
  const std::string& getUserId() const { return userId_; }
  const std::string& getPasswd() const { return passwd_; }
  const std::string& getEmailDir() const { return emailDir_; }
  bool getLeaveOnServer() const { return leaveOnServer_; }

 private:
  // Reads the record from `bytes`; `format`, when given, lends its flags, locale and state to
  // the number extractions.
  bool read(std::streambuf* bytes, const std::istream* format);

  // Notes the fault, with `where` (the place in the file) as its reason, and returns false.
  bool fault(const std::string& what, const std::string& where = "");

  std::string path_;
  bool valid_ = false;
  Error error_;
  std::string hostName_;
  int portNumber_ = 0;
  std::string userId_;
  std::string passwd_;
  std::string emailDir_;
  bool leaveOnServer_ = false;
};

#endif  // MAILTRAWL_SETTINGS_H_
