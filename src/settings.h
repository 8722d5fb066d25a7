// The account a run fetches, read once from the settings file.
#ifndef MAILTRAWL_SETTINGS_H_
#define MAILTRAWL_SETTINGS_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "error.h"

// Values of the record hold at most SETTING_MAX_LENGTH - 1 bytes; the password, which may be
// an access token, and the values of option lines hold at most OPTION_VALUE_MAX_LENGTH.
const int SETTING_MAX_LENGTH = 100;
const int OPTION_VALUE_MAX_LENGTH = 4096;
// The most days the "keep-days" option allows: a hundred years.
const int KEEP_DAYS_MAX = 36500;

// How the session protects the connection: TLS from the first byte (POP3S), STLS after the
// greeting, or nothing.
enum class TlsMode { kImplicit, kStartTls, kNone };
// How the session logs in: USER and PASS, or AUTH with one of the SASL mechanisms.
enum class AuthMechanism { kUser, kPlain, kXoauth2, kOauthBearer };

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
//
// Option lines may follow the record, one "name value" a line (a value with blanks in double
// quotes); blank lines and lines that begin with "#" are skipped, and a line that begins with a
// double quote is a second record, which is ignored with everything after it. The names are
// those of the table in settings_options.cc: an unknown one, a value that is not allowed or a
// name given twice is an error naming the line and what is allowed. A file of only the record
// reads as it always did.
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

  // The "tls" option, or without it: implicit on port 995, none for a loopback address or
  // "localhost" on any other port, STLS otherwise.
  TlsMode getTlsMode() const;
  // The "auth" option; kUser without it.
  AuthMechanism getAuth() const { return auth_; }
  // The "password-command" option: a shell command whose first line of output is the password
  // (or the access token); "" without it.
  const std::string& getPasswordCommand() const { return passwordCommand_; }
  // The "ca-file" option: the certificates trusted for this account in place of the system's;
  // "" without it. A leading "~/" is $HOME/ already, as in the mail folder.
  const std::string& getCaFile() const { return caFile_; }
  // The "tls-fingerprint" option: the 32 bytes of the SHA-256 digest the server's certificate
  // must have; "" without it.
  const std::string& getTlsFingerprint() const { return tlsFingerprint_; }
  // The "keep-days" option (only with the leave-on-server flag 1): a message filed this many
  // days ago or more is deleted from the server; 0 without it (mail is kept there for good).
  int getKeepDays() const { return keepDays_; }

 private:
  // Reads the record from `bytes`; `format`, when given, lends its flags, locale and state to
  // the number extractions.
  bool read(std::streambuf* bytes, const std::istream* format);

  // Notes the fault, with `where` (the place in the file) as its reason, and returns false.
  bool fault(const std::string& what, const std::string& where = "");
  // Takes the value of option `index` of the option table; false when it is not allowed.
  bool setOption(size_t index, const std::string& value);
  // The checks of values that only make sense together or with the system: port range, empty
  // host, the mail folder's end, "~/", TLS options without TLS.
  bool checkValues(const long* valueLines);

  std::string path_;
  bool valid_ = false;
  Error error_;
  std::string hostName_;
  int portNumber_ = 0;
  std::string userId_;
  std::string passwd_;
  std::string emailDir_;
  bool leaveOnServer_ = false;
  bool tlsGiven_ = false;
  TlsMode tls_ = TlsMode::kNone;
  AuthMechanism auth_ = AuthMechanism::kUser;
  std::string passwordCommand_;
  std::string caFile_;
  std::string tlsFingerprint_;
  int keepDays_ = 0;
  // The line of each option given, 0 for none, in the order of the option table.
  std::vector<long> optionLines_;
};

#endif  // MAILTRAWL_SETTINGS_H_
