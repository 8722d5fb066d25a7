// The POP3 session of one fetch: the commands, their transcript on standard output, and the
// order of the download and the clean-up. It has a connection to read and write through and a
// mail folder to file into.
#ifndef MAILTRAWL_POP3_H_
#define MAILTRAWL_POP3_H_

#include <string>
#include <vector>

#include "connection.h"
#include "error.h"
#include "mail_folder.h"

// Longest reply line accepted from the server, line end included.
const int MAX_REPLY_LENGTH = 4096;

class Pop3 {
 public:
  // Resolves the host name (a name that cannot be resolved gets its "Error: " line here, and
  // connectServer() then fails without trying anything) and looks the attribute tools up.
  Pop3(const std::string& hostName, int portNumber, const std::string& userId,
       const std::string& passwd, const std::string& emailDir, bool leaveOnServer,
       int timeoutMs = DEFAULT_TIMEOUT_MS);
  Pop3(const Pop3&) = delete;
  Pop3& operator=(const Pop3&) = delete;

  // Connects (TLS on port 995). 1 when connected; 0 after the "Error: " lines that say why.
  int connectServer();
  // Reads one reply line and echoes it as received. True iff a line came and it is positive.
  bool recvCommand();
  // True iff the reply begins with the three bytes "+OK".
  static bool checkOK(const std::string& reply);

  bool sendUserId();
  // Sends the password; the echo is always "PASS ********\r\n".
  bool sendPasswd();
  // STAT: the message count; 0 after a failed exchange; -1 when STAT could not be sent.
  long getNumMessages();
  // LIST n: the size the server reports; 0 after a failed exchange.
  long getSizeMessage(long n);

  // Downloads every message the first STAT reports and files each at once. False when STAT
  // yields 0 and at the first RETR that cannot be sent, is refused, or whose text does not
  // arrive whole; a message that cannot be filed is left on the server and the download goes on.
  bool retrMessages();
  // Collects message n's text up to its terminator line and files it; once the text is whole
  // and before filing it, asks for message n + 1 when the download goes on. `size` is only a hint.
  // False (after "Error: recvMessage() failed.\n") when the text did not arrive whole.
  bool recvMessage(long size, long n);
  // Unless mail is left on the server: flushes what was filed, sends a second STAT and deletes
  // the messages this run filed, up to the smaller of the two counts.
  bool deleMessages();
  // Sends QUIT and reads its reply; true whenever QUIT was sent.
  bool quit();

  // Decimal digits of n (1 for n <= 9).
  static int intLength(long n);

  // The folder this session files into (its flush can be replaced for a test).
  MailFolder& mailFolder() { return mailFolder_; }

 private:
  // Sends text; false after its "Error: " line when it could not be sent.
  bool send(const std::string& text);
  // Reads one reply line and echoes it. False (nothing echoed) when no whole line came, after
  // the "Error: " line that says why unless the server closed the connection between lines.
  bool readReply(std::string* reply);
  // Reads and echoes LIST n's reply: the size it reports, 0 after a failed exchange.
  long recvSize(long n);
  // Sends LIST n and RETR n at once; false when they could not be sent.
  bool requestMessage(long n);

  Connection connection_;
  std::string userId_;
  std::string passwd_;
  std::string emailDir_;
  bool leaveOnServer_;
  MailFolder mailFolder_;
  // filed_[n - 1] is true when message n was filed in this run.
  std::vector<bool> filed_;
  // How many messages this download fetches, and whether the next one was asked for.
  long retrCount_ = 0;
  bool requestedNext_ = false;
};

#endif  // MAILTRAWL_POP3_H_
