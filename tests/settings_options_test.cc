// The option lines after the settings record, and the settings mistakes users make most: each
// read as meant, or refused with the line and what to write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "exit_status.h"
#include "settings.h"
#include "test_util.h"
#include "tls_transport.h"

namespace {

const std::string kRecord =
    "\"pop.example.org\" 110\n\"alice\"\n\"s3cret\"\n\"/home/alice/mail/\"\n0\n";
// The start shared by the refusals, with the settings file's name in it even where the settings
// are read from a string stream.
const std::string kPrefix = "Error: mailtrawl.settings ";
const std::string kDigest = std::string(
    "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef"
    "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef",
    32);

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a mode is added. The "?" after it is reached only by a value outside the listed ones,
// and it matches no expected text, so such a value fails its row.
const char* tlsName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kImplicit:
      return "implicit";
    case TlsMode::kStartTls:
      return "starttls";
    case TlsMode::kNone:
      return "none";
  }
  return "?";
}

// Gives the spelling that the auth option takes in the settings, so a row can be compared by eye
// with the option line it was read from. It ends in "?" for the same reason as tlsName().
const char* authName(AuthMechanism auth) {
  switch (auth) {
    case AuthMechanism::kUser:
      return "user";
    case AuthMechanism::kPlain:
      return "plain";
    case AuthMechanism::kXoauth2:
      return "xoauth2";
    case AuthMechanism::kOauthBearer:
      return "oauthbearer";
  }
  return "?";
}

// What the options of usable settings came to, in one line.
std::string describeOptions(const Settings& settings) {
  // The first literal is wrapped in std::string because two character pointers can't be added. An
  // unset fingerprint is written as nothing instead of being passed to fingerprintText(), so unset
  // options leave "cmd= ca= fp=". Values are not quoted: a command with blanks runs on up to "
  // ca=". The keep-days value is left out, which is why its test has a table of its own.
  return std::string("tls=") + tlsName(settings.getTlsMode()) +
         " auth=" + authName(settings.getAuth()) + " cmd=" + settings.getPasswordCommand() +
         " ca=" + settings.getCaFile() + " fp=" +
         (settings.getTlsFingerprint().empty() ? ""
                                               : fingerprintText(settings.getTlsFingerprint()));
}

// One row of a table. Either error or options carries the expectation: an empty error marks
// settings that must be usable, and only then is options compared. Refused rows leave options
// empty.
struct Case {
  const char* name;
  std::string text;
  std::string error;    // the line of settings that are refused; "" for usable ones
  std::string options;  // describeOptions() of usable ones
};

// Parses one row from memory and compares the outcome. It uses EXPECT checks only, so a row that
// fails does not keep the later rows of its table from running.
void check(const Case& c) {
  // Adds the row's name to any failure below; without it the failures of a long table would all
  // point at the same few lines.
  SCOPED_TRACE(c.name);
  std::istringstream text(c.text);
  Settings settings(text);
  // The whole line is compared, prefix, line number, advice and line feed included, so rewording a
  // message means changing its rows. Usable settings must give an empty line.
  EXPECT_EQ(settings.error().line(), c.error);
  EXPECT_EQ(settings.isValid(), c.error.empty());
  // Branches on what the parser decided, not on what the row expects. A row that is wrongly
  // refused has already failed above, and its options are then not read from settings that are not
  // valid.
  if (settings.isValid()) {
    EXPECT_EQ(describeOptions(settings), c.options);
  } else {
    // Whatever the mistake was, a refusal must end in the one exit status for settings.
    EXPECT_EQ(exitStatusOf(settings.error().kind()), STATUS_SETTINGS);
  }
}

// keep-days: a number of days, and only where mail is left on the server.
TEST(SettingsOptions, KeepDays) {
  const std::string leave =
      "\"pop.example.org\" 110\n\"alice\"\n\"s3cret\"\n\"/home/alice/mail/\"\n1\n";
  const std::string takes = "; keep-days takes a number of days from 1 to 36500.\n";
  // The rows need a number that describeOptions() does not give, so this table has its own type
  // and loop instead of using check().
  struct KeepCase {
    const char* name;
    std::string text;
    // 0 stands for no keep-days line at all. Writing "keep-days 0" is refused, so the two can't be
    // confused: usable values run from 1 to 36500, with both ends tried and 0 and 36501 refused.
    int days;           // what it came to, for usable settings
    std::string error;  // the line of refused ones
  } cases[] = {
      {"none", leave, 0, ""},
      {"one day", leave + "keep-days 1\n", 1, ""},
      {"a week", leave + "keep-days 7\n", 7, ""},
      {"a hundred years", leave + "keep-days 36500\n", 36500, ""},
      {"0", leave + "keep-days 0\n", 0,
       kPrefix + "has a keep-days value that is not allowed: line 6" + takes},
      {"past a hundred years", leave + "keep-days 36501\n", 0,
       kPrefix + "has a keep-days value that is not allowed: line 6" + takes},
      {"a leading zero", leave + "keep-days 07\n", 0,
       kPrefix + "has a keep-days value that is not allowed: line 6" + takes},
      {"a sign", leave + "keep-days +7\n", 0,
       kPrefix + "has a keep-days value that is not allowed: line 6" + takes},
      {"a unit", leave + "keep-days 7d\n", 0,
       kPrefix + "has a keep-days value that is not allowed: line 6" + takes},
      {"a huge number", leave + "keep-days 99999999999999999999\n", 0,
       kPrefix + "has a keep-days value that is not allowed: line 6" + takes},
      {"without mail left on the server", kRecord + "\nkeep-days 7\n", 0,
       kPrefix + "has keep-days without mail left on the server: line 7; set the "
                 "leave-on-server flag to 1, or remove keep-days.\n"},
  };
  // The refused values include some that a lenient number parser would take: "07" and "+7" both
  // read as 7, "7d" would stop at the d, and the huge number is far too big for an int. All must
  // be refused, not cut short or wrapped.
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream text(c.text);
    Settings settings(text);
    EXPECT_EQ(c.error, settings.error().line());
    if (settings.isValid()) {
      // Compared for usable settings only; the 0 in a refused row is a filler.
      EXPECT_EQ(c.days, settings.getKeepDays());
    } else {
      EXPECT_EQ(STATUS_SETTINGS, exitStatusOf(settings.error().kind()));
    }
  }
}

// Covers the defaults, the accepted values, then the refusals. The expected text of a usable row
// holds all the fields of describeOptions(), so an option that changes another by accident fails
// the row too.
TEST(SettingsOptions, Table) {
  // Set before any row is parsed, because the row with "ca-file ~/ca.pem" expects
  // /home/alice/ca.pem whatever HOME is on the machine running the test.
  ScopedEnv home("HOME", "/home/alice");
  // The rest of describeOptions() when nothing but TLS is in question. The name means no other
  // options, not TLS mode none.
  const std::string none = " auth=user cmd= ca= fp=";
  // The form fingerprintText() gives: upper case with colons. It serves as input in one row and as
  // expected output in two; the second is written in lower case without colons, which shows that
  // neither case nor colons matter.
  const std::string fingerprint =
      "SHA256:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
      "89:AB:CD:EF";
  // Lists the option names, so it changes when an option is added, and so does the copy written
  // out in the SettingsTypos table.
  const std::string options =
      "; the options are tls, auth, password-command, ca-file, tls-fingerprint and "
      "keep-days.\n";
  // The longest command accepted. One row takes it as it is, and another appends a single x to
  // make 4097 bytes, which must be refused.
  const std::string longCommand(4096, 'x');
  const Case cases[] = {
      // Defaults: TLS from the first byte on 995, STLS for a server elsewhere, nothing on the
      // machine itself.
      {"no options, another host", kRecord, "", "tls=starttls" + none},
      {"no options, port 995", "\"pop.example.org\" 995\n\"a\"\n\"p\"\n\"/m/\"\n0\n", "",
       "tls=implicit" + none},
      {"no options, 127.0.0.1", "\"127.0.0.1\" 110\n\"a\"\n\"p\"\n\"/m/\"\n0\n", "",
       "tls=none" + none},
      {"no options, 127.1.2.3", "\"127.1.2.3\" 2110\n\"a\"\n\"p\"\n\"/m/\"\n0\n", "",
       "tls=none" + none},
      {"no options, localhost", "\"LocalHost\" 110\n\"a\"\n\"p\"\n\"/m/\"\n0\n", "",
       "tls=none" + none},
      {"no options, ::1", "\"::1\" 110\n\"a\"\n\"p\"\n\"/m/\"\n0\n", "", "tls=none" + none},
      {"no options, 128.0.0.1", "\"128.0.0.1\" 110\n\"a\"\n\"p\"\n\"/m/\"\n0\n", "",
       "tls=starttls" + none},
      {"tls implicit", kRecord + "tls implicit\n", "", "tls=implicit" + none},
      {"tls starttls on 995", "\"h\" 995\n\"a\"\n\"p\"\n\"/m/\"\n0\ntls starttls\n", "",
       "tls=starttls" + none},
      {"tls none", kRecord + "tls none\n", "", "tls=none" + none},
      {"auth user", kRecord + "auth user\n", "", "tls=starttls" + none},
      {"auth plain", kRecord + "auth plain\n", "", "tls=starttls auth=plain cmd= ca= fp="},
      {"auth xoauth2", kRecord + "auth xoauth2\n", "", "tls=starttls auth=xoauth2 cmd= ca= fp="},
      {"auth oauthbearer", kRecord + "auth oauthbearer\n", "",
       "tls=starttls auth=oauthbearer cmd= ca= fp="},
      {"password-command with blanks", kRecord + "password-command \"pass show mail/work\"\n", "",
       "tls=starttls auth=user cmd=pass show mail/work ca= fp="},
      {"password-command of one word", kRecord + "password-command oama\n", "",
       "tls=starttls auth=user cmd=oama ca= fp="},
      {"password-command of 4096 bytes", kRecord + "password-command " + longCommand + "\n", "",
       "tls=starttls auth=user cmd=" + longCommand + " ca= fp="},
      {"ca-file", kRecord + "ca-file \"/etc/my ca.pem\"\n", "",
       "tls=starttls auth=user cmd= ca=/etc/my ca.pem fp="},
      {"ca-file in the home folder", kRecord + "ca-file ~/ca.pem\n", "",
       "tls=starttls auth=user cmd= ca=/home/alice/ca.pem fp="},
      {"tls-fingerprint with colons", kRecord + "tls-fingerprint " + fingerprint + "\n", "",
       "tls=starttls auth=user cmd= ca= fp=" + fingerprint},
      {"tls-fingerprint in lower case without colons",
       kRecord + "tls-fingerprint "
                 "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n",
       "", "tls=starttls auth=user cmd= ca= fp=" + fingerprint},
      {"all of them, comments, blank lines, blanks around",
       kRecord + "# the work account\n\n  tls   implicit  \n\t# token\nauth xoauth2\n"
                 "password-command \"oama access a@b\"\n   \nca-file /ca.pem\n",
       "", "tls=implicit auth=xoauth2 cmd=oama access a@b ca=/ca.pem fp="},
      {"CR LF lines and no last line end", kRecord + "tls none\r\nauth plain", "",
       "tls=none auth=plain cmd= ca= fp="},
      {"blanks after the flag", "\"h\" 110\n\"a\"\n\"p\"\n\"/m/\"\n0  \ntls implicit\n", "",
       "tls=implicit" + none},
      // A second record is ignored, and so is everything after it.
      {"a second record after the options",
       kRecord + "tls none\n\"other.example.org\" 995\n\"bob\"\n\"pw\"\n\"/b/\"\n1\ntls implicit\n",
       "", "tls=none" + none},
      {"a second record right after the flag, then options",
       "\"h\" 110\n\"a\"\n\"p\"\n\"/m/\"\n0\"other.example.org\" 995\n\"b\"\n\"q\"\n\"/b/\"\n1\n"
       "auth plain\n",
       "", "tls=implicit auth=plain cmd= ca= fp="},

      {"unknown name", kRecord + "tsl starttls\n",
       kPrefix + "has an unknown option: line 6" + options, ""},
      {"a name in capitals", kRecord + "TLS none\n",
       kPrefix + "has an unknown option: line 6" + options, ""},
      {"a number after the record", kRecord + "5\n",
       kPrefix + "has an unknown option: line 6" + options, ""},
      {"the line counts comments and blank lines", kRecord + "# x\n\ntls none\nauth pass\n",
       kPrefix + "has an auth value that is not allowed: line 9; auth takes user, plain, xoauth2 "
                 "or oauthbearer.\n",
       ""},
      {"tls value not allowed", kRecord + "tls yes\n",
       kPrefix + "has a tls value that is not allowed: line 6; tls takes implicit, starttls or "
                 "none.\n",
       ""},
      {"tls without a value", kRecord + "tls\n",
       kPrefix + "has tls without a value: line 6; tls takes implicit, starttls or none.\n", ""},
      {"tls twice", kRecord + "tls none\nauth plain\ntls none\n",
       kPrefix + "has tls twice: lines 6 and 8; keep one of them.\n", ""},
      {"password-command too long", kRecord + "password-command " + longCommand + "x\n",
       kPrefix + "has a password-command value longer than 4096 bytes: line 6.\n", ""},
      {"password-command empty", kRecord + "password-command \"\"\n",
       kPrefix + "has a password-command value that is not allowed: line 6; password-command "
                 "takes a shell command in double quotes.\n",
       ""},
      {"password-command with blanks, no quotes", kRecord + "password-command pass show x\n",
       kPrefix + "has a password-command value with blanks: line 6; put it in double quotes.\n",
       ""},
      {"unclosed quote", kRecord + "password-command \"pass show x\n",
       kPrefix + "has an unclosed double quote: line 6, the password-command value has no "
                 "closing double quote.\n",
       ""},
      {"more after the closing quote", kRecord + "ca-file \"/a.pem\" x\n",
       kPrefix + "has more after a closing double quote: line 6, only blanks may follow the "
                 "ca-file value.\n",
       ""},
      {"a quote inside a value", kRecord + "ca-file /a\"b\n",
       kPrefix + "has a double quote inside a value: line 6, in the ca-file value.\n", ""},
      {"tls-fingerprint of SHA-1", kRecord + "tls-fingerprint SHA1:0123456789abcdef01234567\n",
       kPrefix + "has a tls-fingerprint value that is not allowed: line 6; tls-fingerprint takes "
                 "SHA256: and the 64 hex digits of the server certificate's digest.\n",
       ""},
      {"tls-fingerprint one digit short",
       kRecord + "tls-fingerprint "
                 "SHA256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n",
       kPrefix + "has a tls-fingerprint value that is not allowed: line 6; tls-fingerprint takes "
                 "SHA256: and the 64 hex digits of the server certificate's digest.\n",
       ""},
      {"ca-file without TLS", kRecord + "tls none\nca-file /ca.pem\n",
       kPrefix + "has ca-file for a connection without TLS: line 7; remove it, or add tls "
                 "implicit or tls starttls.\n",
       ""},
      {"tls-fingerprint on the machine's own plain port",
       "\"localhost\" 110\n\"a\"\n\"p\"\n\"/m/\"\n0\ntls-fingerprint " + fingerprint + "\n",
       kPrefix + "has tls-fingerprint for a connection without TLS: line 6; remove it, or add "
                 "tls implicit or tls starttls.\n",
       ""},
      // An empty password and no command: nothing to send but an empty token.
      {"OAuth2 without a token", "\"pop.example.org\" 995\n\"a\"\n\"\"\n\"/m/\"\n0\nauth xoauth2\n",
       kPrefix + "has auth xoauth2 without a token: line 6; add password-command \"...\" with the "
                 "token helper that prints the access token, or write the token as the "
                 "password.\n",
       ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(SettingsOptions, HomeFolderMustBeSetForATilde) {
  // A null value leaves HOME unset, which is the state the expected errors name; the table above
  // sets it instead.
  ScopedEnv home("HOME", nullptr);
  check({"mail folder", "\"h\" 110\n\"a\"\n\"p\"\n\"~/Mail/\"\n0\n",
         kPrefix + "has a path that begins with ~/, but HOME is not set: line 4.\n", ""});
  check({"ca-file", kRecord + "\n\nca-file ~/ca.pem\n",
         kPrefix + "has a path that begins with ~/, but HOME is not set: line 8.\n", ""});
}

// The mistakes a new user makes in the record, each refused with the place and the fix.
TEST(SettingsTypos, Table) {
  // Real folders are needed: whether a mail folder value lacks its final / or is a file name
  // prefix depends on whether a folder of that name exists on disk.
  ScopedTempDir dir;
  const std::string folder = dir.file("Maildir/new");
  // mkdir() makes one level at a time, so the parent comes first. These are ASSERTs because
  // without the folder its row would be read as a prefix and fail for a misleading reason.
  ASSERT_EQ(0, mkdir(dir.file("Maildir").c_str(), 0700));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  // The port is passed as text so that rows can hold "-5" or "99999". Nothing is escaped, so rows
  // with a missing quote write out their whole text instead. The flag is 1 here, unlike in
  // kRecord.
  auto record = [](const std::string& host, const std::string& port, const std::string& pass,
                   const std::string& emailDir) {
    return "\"" + host + "\" " + port + "\n\"alice\"\n\"" + pass + "\"\n\"" + emailDir + "\"\n1\n";
  };
  const std::string range = "; a port number is 1 to 65535.\n";
  const Case cases[] = {
      {"port 99999", record("h", "99999", "pw", "/m/"),
       kPrefix + "has a port number out of range: line 1" + range, ""},
      {"port 70000", record("h", "70000", "pw", "/m/"),
       kPrefix + "has a port number out of range: line 1" + range, ""},
      {"port -5", record("h", "-5", "pw", "/m/"),
       kPrefix + "has a port number out of range: line 1" + range, ""},
      {"port 0", record("h", "0", "pw", "/m/"),
       kPrefix + "has a port number out of range: line 1" + range, ""},
      {"port on a line of its own, out of range", "\"h\"\n65536\n\"u\"\n\"pw\"\n\"/m/\"\n0\n",
       kPrefix + "has a port number out of range: line 2" + range, ""},
      {"port 1 and 65535", record("h", "1", "pw", "/m/"), "",
       "tls=starttls auth=user cmd= ca= fp="},
      {"port 65535", record("localhost", "65535", "pw", "/m/"), "",
       "tls=none auth=user cmd= ca= fp="},
      {"empty host", record("", "110", "pw", "/m/"),
       kPrefix + "has an empty host name: line 1; write the server's name between the double "
                 "quotes.\n",
       ""},
      {"an existing folder without its /", record("h", "995", "pw", folder),
       kPrefix + "has a mail folder without its trailing /: line 4 names a folder; end it with "
                 "/.\n",
       ""},
      {"the same folder with its /", record("h", "995", "pw", folder + "/"), "",
       "tls=implicit auth=user cmd= ca= fp="},
      // A value that names no folder is a prefix of the file names, as it always was.
      {"a prefix", record("h", "995", "pw", folder + "/work-"), "",
       "tls=implicit auth=user cmd= ca= fp="},
      {"unclosed password quote", "\"h\" 110\n\"alice\"\n\"pw\n\"/m/\"\n0\n",
       kPrefix + "has an unclosed double quote: line 3, the password has no closing double "
                 "quote.\n",
       ""},
      {"unclosed mail folder quote", "\"h\" 110\n\"alice\"\n\"pw\"\n\"/m/\n0\n",
       kPrefix + "ends inside the quoted mail folder: line 4, the mail folder has no closing "
                 "double quote.\n",
       ""},
      {"a sixth line with a typo", record("h", "995", "pw", "/m/") + "tls-fingerprnt SHA256:00\n",
       kPrefix + "has an unknown option: line 6; the options are tls, auth, password-command, "
                 "ca-file, tls-fingerprint and keep-days.\n",
       ""},
  };
  for (const Case& c : cases) check(c);

  // Settings can also be built from a list of paths to try. None of these three exists in the new
  // folder, and the message must name them in the order given, the last one joined with "and".
  Settings missing(std::vector<std::string>{dir.file("a"), dir.file("b"), dir.file("c")});
  EXPECT_EQ(missing.error().line(), kPrefix + "file not found: tried " + dir.file("a") + ", " +
                                        dir.file("b") + " and " + dir.file("c") + ".\n");
  // A file that is not found counts as a settings mistake too, with the same exit status as a bad
  // line.
  EXPECT_EQ(exitStatusOf(missing.error().kind()), STATUS_SETTINGS);
}

}  // namespace
