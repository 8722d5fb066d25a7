// The POP3 session of one fetch: the commands, their transcript on standard output, and the
// order of the download and the clean-up. It has a connection to read and write through and a
// mail folder to file into.
//
// One class in three files: pop3.cc holds the session's commands and the reading of their
// replies (queue, send, recvCommand, checkOK), connectServer, STAT and LIST (getNumMessages,
// getSizeMessage), the clean-up (deleMessages) and quit; pop3_login.cc the login (login,
// sendUserId, sendPasswd, sendAuth, authRefused, askCapabilities); pop3_download.cc the
// download (retrMessages and its window, recvMessage, the UIDL listing).
#ifndef MAILTRAWL_POP3_H_
#define MAILTRAWL_POP3_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "error.h"
#include "filer.h"
#include "mail_folder.h"
#include "settings.h"
#include "state_record.h"
#include "tls_transport.h"

// Longest reply line accepted from the server, line end included.
const int MAX_REPLY_LENGTH = 4096;
// The most lines a CAPA listing may have (servers list about a dozen).
const int CAPA_MAX_LINES = 100;
// How far the download asks ahead of the message it reads: at most this many messages, and
// about this many of their bytes (LIST's sizes, STAT's average until LIST has answered), but
// always the next message. Enough to keep a fast link busy across a round trip of 100 ms (64 MB
// then is 5 Gbit/s; 32 MB held 1,200 x 1 MB at 1.25x what the link allows), and little enough
// that a download that stops early has not much to read and drop.
const long MAX_MESSAGES_AHEAD = 1000;
const size_t MAX_BYTES_AHEAD = 64 * 1024 * 1024;
// No message is collected beyond this, so that a server sending without end cannot fill the
// disk; a message whose LIST size is over it is left on the server.
const size_t MAX_MESSAGE_LENGTH = size_t{1} << 30;
// What one run takes of a mailbox, so that its memory stays bounded whatever the server claims:
// at most this many messages, and the UIDL listing's ids up to this many bytes. A run over a
// larger mailbox takes its first messages and says how many are left.
const long MAX_MESSAGES_PER_RUN = 500000;
const size_t MAX_UNIQUE_ID_BYTES = 16 * 1024 * 1024;

// The bounds a session keeps to. Every one matters for a run that must end and must not fill
// memory or disk, so a test can set each small and see it hold.
struct SessionLimits {
  // How long connecting, every reply line and every step of a message text may take.
  int timeoutMs = DEFAULT_TIMEOUT_MS;
  long messagesAhead = MAX_MESSAGES_AHEAD;
  size_t bytesAhead = MAX_BYTES_AHEAD;
  size_t messageLength = MAX_MESSAGE_LENGTH;
  long messagesPerRun = MAX_MESSAGES_PER_RUN;
  size_t uniqueIdBytes = MAX_UNIQUE_ID_BYTES;
};

class Pop3 {
 public:
  // Resolves the host name (a name that cannot be resolved gets its "Error: " line here, and
  // connectServer() then fails without trying anything or saying more) and looks the attribute
  // tools up.
  Pop3(const std::string& hostName, int portNumber, const std::string& userId,
       const std::string& passwd, const std::string& emailDir, bool leaveOnServer,
       const SessionLimits& limits = SessionLimits());
  Pop3(const Pop3&) = delete;
  Pop3& operator=(const Pop3&) = delete;

  // Connects (TLS on port 995). 1 when connected; 0 after the "Error: " lines that say why.
  int connectServer();
  // Reads one reply line and echoes it as received. True iff a line came and it is positive.
  // A line that begins with neither "+OK" nor "-ERR" puts the session out of step (below).
  bool recvCommand();
  // True iff the reply begins with the three bytes "+OK".
  static bool checkOK(const std::string& reply);

  bool sendUserId();
  // Sends the password; the echo is always "PASS ********\r\n".
  bool sendPasswd();

  // How login() protects the connection and logs in. Without a call: TLS on port 995 only,
  // then USER and PASS. Call it before connectServer().
  void useLogin(TlsMode tls, AuthMechanism auth, const TlsTrust& trust);
  // After the greeting: STLS and the TLS handshake when asked for, then USER and PASS or AUTH
  // with the mechanism asked for. No user name, password or token goes out unless the
  // connection is protected as asked. False when the login did not succeed, after the echo of
  // the refusal or the "Error: " line that says why and what to write instead.
  bool login();
  // AUTH with the mechanism: the command, the base64 response to the server's "+ "
  // continuation, the server's verdict. The response is echoed as "********\r\n". A failure
  // the server explains in a "+ " challenge (RFC 7628) is cancelled with "*" and ends the
  // login (77) with its reason in the "Error: " line. AUTH refused at once is told apart by
  // CAPA (RFC 2449): a mechanism the server's SASL line lists was refused (77, the refusal
  // echoed is the report); one it does not list, or a server that lists none or refuses CAPA,
  // ends the login with an "Error: " line that names what the server offers and what to write
  // (69: trying again will not help).
  bool sendAuth();
  // After AUTH was refused at once: CAPA and its listing, echoed. False when the exchange broke
  // off (said). Otherwise *listed says whether the server gave a listing, *sasl holds the
  // mechanisms of its SASL line (empty without one) and *user whether it lists USER.
  bool askCapabilities(bool* listed, std::vector<std::string>* sasl, bool* user);
  // The login ends at AUTH refused at once: 77, or 69 with its line when CAPA shows the
  // mechanism is not offered.
  bool authRefused();
  // STAT: the message count; 0 after a failed exchange; -1 when STAT could not be sent. A
  // positive reply without a count puts the session out of step.
  long getNumMessages();
  // LIST n: the size the server reports; 0 after a failed exchange. A positive reply about
  // another message than n (or none) puts the session out of step.
  long getSizeMessage(long n);

  // Downloads every message the first STAT reports and files each at once. With mail left on the
  // server, or when the record holds entries with unique ids (messages that may still be on the
  // server), UIDL follows that STAT, and a message whose unique id the record knows (filed by an
  // earlier run) is not retrieved at all, only deleted when mail is not left on the server; a
  // server that refuses UIDL, or whose listing does not name every message once, has every
  // message retrieved. False when STAT yields 0, when the UIDL exchange breaks off or its listing
  // goes on past STAT's count, and at the first RETR that cannot be sent, is refused, or whose
  // text does not arrive whole; a message that cannot be filed is left on the server and the
  // download goes on, and so does one whose LIST size is over the limits' messageLength: it is
  // not retrieved.
  // After the first STAT, LIST and RETR for the messages ahead go out without waiting for the
  // replies before them (as many as the limits' messagesAhead and bytesAhead allow), and the
  // second STAT right behind the last RETR; the transcript is still the one of a session that
  // sends each command after the reply before it, and replies to commands sent ahead of a
  // download that stopped never appear in it. While a message not listed yet may be over the
  // length limit (STAT's octets less those listed are more than it), RETR waits for its LIST.
  bool retrMessages();
  // Collects message n's text up to its terminator line and hands it to the filing as it comes;
  // once the text is whole, asks for more messages when the download goes on. The filing goes on
  // beside the download; its "Error: " lines stand right after this message's RETR reply all the
  // same. `size` is only a hint. False (after "Error: message <n> did not arrive whole: <why>; it
  // stays on the server.\n") when the text did not arrive whole, after a stop signal that came
  // while the filing had no room, and when the text begins with "+OK" or "-ERR": a reply where
  // a text was due puts the session out of step, and such a text is not filed.
  bool recvMessage(long size, long n);
  // After a complete download: drops the record's entries of messages no longer on the server.
  // Then, unless mail is left on the server: reads the second STAT's reply (sending STAT when the
  // download did not), flushes what was filed (and the record), then sends every DELE for the
  // messages this run filed, up to the smaller of the two counts, and QUIT right behind them,
  // and reads the DELE replies. No DELE goes out before the flush, nor after a stop signal.
  // With mail left on the server and keep-days (useKeepDays()), the same for the messages whose
  // entry says they were filed that many days ago or more; when there are none, nothing is sent.
  bool deleMessages();
  // With mail left on the server: a message filed `days` days ago or more (by the record's
  // entry) is deleted from the server by deleMessages(). 0, the default, keeps it there.
  void useKeepDays(int days) { keepDays_ = days; }
  // Sends QUIT (unless it went out behind the DELEs), reads and drops the replies still owed to
  // commands sent ahead, then reads QUIT's reply; true whenever QUIT was sent. After a stop
  // signal, QUIT goes out only if the connection takes it at once, and no reply is awaited.
  // After QUIT's +OK the record forgets the messages deleted; then, the run being over, what was
  // filed and the record go to stable storage.
  bool quit();

  // The folder this session files into (its flush can be replaced for a test).
  MailFolder& mailFolder() { return mailFolder_; }

  // The session's failures go to the run's exit status, which the transcript keeps: the first
  // "Error: " line it wrote (the filing's among them, in their places), or a refusal that is only
  // an echoed "-ERR" reply, or a greeting that never came.
  //
  // Out of step: a reply that begins with neither "+OK" nor "-ERR", a positive STAT reply
  // without a count, a positive LIST n reply about another message, a UIDL listing that goes on
  // past STAT's count, or a message text that begins like a reply, means that the session no
  // longer knows which reply answers which command. One "Error: the server is out of step: ..."
  // line says what came where; nothing more is read, filed or deleted, and QUIT goes out without
  // its reply being awaited.

 private:
  // The commands a session sends; GREETING stands for the server's first line, which is owed
  // without a command.
  enum class Command {
    GREETING,
    STLS,
    USER,
    PASS,
    AUTH,
    AUTH_RESPONSE,  // the base64 answer to a "+ " continuation
    AUTH_CANCEL,    // "*", after a failure challenge
    CAPA,           // asked only after AUTH was refused at once
    STAT,
    UIDL,
    LIST,
    RETR,
    DELE,
    QUIT
  };
  // A command that went out (or is queued to) and whose reply has not been read yet.
  struct Pending {
    Command command;
    long number;     // the message number of LIST, RETR and DELE; 0 for the others
    uint64_t mark;   // the connection's output position just past it
    long long postedMs;
  };

  // A message of the download whose LIST went out, until its turn is over: its LIST's reply
  // once it was read (ahead of its turn, when replies to later commands wait behind it), and
  // whether its RETR went out and what it counts for in the window.
  struct Ahead {
    long number;
    bool answered;
    bool retrSent;
    long size;
    size_t cost;
    std::string reply;
  };
  // The command as the server sees it, without CR LF ("RETR 3", "PASS <password>").
  std::string commandLine(Command command, long number) const;
  // The command as the transcript and the "no reply to" lines name it ("RETR 3", "PASS").
  static std::string commandName(Command command, long number);
  // Adds the command to the batch that sendBatch() posts; its reply is owed.
  void queue(Command command, long number = 0);
  // Posts the batch: it goes out as the connection takes it, without waiting for any reply.
  void sendBatch();
  // Sends the command now, alone; false after its "Error: " line when it could not be sent.
  bool send(Command command, long number = 0);
  // Makes sure the oldest command whose reply is owed has gone out, waiting within the bound if
  // need be; false (the command forgotten) after its "Error: " line when it could not.
  bool frontSent();
  // Reads the reply owed to the oldest command (without one: the greeting) within the bound,
  // counted from when it became due, and echoes it. False (nothing echoed) when no whole line
  // came, after the "Error: " line that says why: "no reply to <command>: the server closed
  // the connection" when it closed between lines (nothing for the greeting). False too after
  // its echo when the line begins with neither "+OK" nor "-ERR" (out of step). A "-ERR" reply
  // is a refusal the exit status keeps.
  bool readReply(std::string* reply);
  // UIDL and its listing, each line echoed as received (but a line longer than one that could
  // name a message). When the listing names messages 1 to `count` in order, each by an id of its
  // own, the record is asked which of them it knows. From its first line that cannot be used (a
  // line over the reply cap, an id that is not one) the rest is read without being kept, as a
  // message text is bounded. False when the exchange broke off (no reply, a listing cut short,
  // stalled or too long), and when a line past `count` came: the session is then out of step.
  // Of the ids, those of at most *taken messages (the first) are kept, as many as
  // limits_.uniqueIdBytes holds; *taken becomes how many were.
  bool listUniqueIds(long count, long* taken);
  // The run takes only the first `taken` of the `count` messages: says so.
  void reportPartial(long count, long taken);
  // Adds the id of listing line `line` ("<n> <uid>") to *uids (unless null); false when it is
  // not message n's line or its id is not one.
  static bool addListingLine(const std::string& line, long n, UniqueIdList* uids);
  // Reads and echoes LIST n's reply: the size it reports, 0 after a failed exchange.
  long recvSize(long n);
  // What is wrong with `reply` as a positive reply to LIST n ("LIST 2 was answered for message
  // 3"); "" when nothing is, or when it is not positive.
  static std::string misnumbered(const std::string& reply, long n);
  // The size in a positive LIST reply whose number is right.
  static long sizeIn(const std::string& reply);
  // Echoes a reply read for `owed` and judges it, as readReply() does once a line came.
  bool takeReply(const Pending& owed, const std::string& reply);
  // Notes what LIST answered for a message of the download, and what that makes of the window.
  void noteListed(Ahead* listed, const std::string& reply);
  // Reads the LIST replies that stand before the reply the session waits for, each as soon as
  // it is there in order, and asks for the RETRs they allow. False after an out-of-step reply
  // among them ("Error: " line written); a connection that broke is left for the next reply.
  bool readListsAhead();
  // Reads and drops RETR n's reply and text, asked for before its LIST's size showed it too long
  // to file; false when the session cannot go on.
  bool dropRetr(long n);
  // Reads and echoes a STAT reply: the count, 0 after a failed exchange.
  long recvCount();
  // When the reply to `owed` is due at the latest.
  long long deadlineOf(const Pending& owed) const;
  // The connection can no longer be read in step: nothing more is read from it.
  void breakOff(const Error& error);
  // The failure a "-ERR" reply to `command` is for the exit status; none when the run does
  // without what it asked for.
  static std::optional<Error::Kind> refusalOf(Command command);
  // The server's replies are out of step: `what` says what came where. Reports it and reads
  // nothing more.
  void outOfStep(const std::string& what);
  // Message n is not retrieved: its LIST size is over the length limit.
  void skipTooLong(long n, long size);
  // Whether no message whose LIST has not answered can be longer than the length limit.
  bool unlistedWithinLimit() const;
  // Asks for as many further messages as the window allows, and for the second STAT behind
  // the last RETR.
  void requestMore();
  // What message n counts for in the window: its LIST size when that is plausible.
  size_t windowSize(long listSize) const;
  // Reads and drops the replies owed to commands before QUIT, within their bounds.
  void dropPending();
  // Writes one line: an error, unless a stop was asked for; then, once, the line saying so.
  // Either way the exit status notes it, in the transcript's order.
  void report(const Error& error);
  // Writes `error` unless a record that cannot be written was reported in this run already: it
  // would otherwise repeat at every flush.
  void reportRecord(const Error& error);
  // Waits for the filing of every message handed over, makes what was filed durable, then the
  // record's entries of it, and writes the record anew. The messages a round could not file are
  // reported here. True iff what was filed is on stable storage (or there was nothing to
  // flush).
  bool flushFiled();
  // The same without a word: what the flush came to, for reportFlushed().
  Filer::Flushed flushFiledQuietly();
  // Writes the lines of a flush: the messages a round could not file, the flush's failure, a
  // record that cannot be written (once a run).
  void reportFlushed(const Filer::Flushed& flushed);
  // QUIT after a stop signal: sent only if the connection takes it at once, reply not awaited.
  bool quitAtOnce();
  // QUIT and its reply, as quit() promises.
  bool sendQuit();

  Connection connection_;
  // The host name could not be resolved: connectServer() tries nothing.
  bool unresolved_ = false;
  std::string hostName_;
  int portNumber_;
  std::string userId_;
  std::string passwd_;
  bool startTls_ = false;
  bool tlsBroken_ = false;
  AuthMechanism auth_ = AuthMechanism::kUser;
  std::string emailDir_;
  bool leaveOnServer_;
  int keepDays_ = 0;
  SessionLimits limits_;
  MailFolder mailFolder_;
  // The message numbers to retrieve, in order: all of them, or those the record does not know.
  // (What became of each message, the filing knows.)
  std::vector<uint32_t> wanted_;
  // The session's unique ids, when its listing is used.
  UniqueIdList uids_;
  bool listed_ = false;

  // Commands queued for the next sendBatch(), and the replies owed, oldest first.
  std::string batch_;
  std::deque<Pending> pending_;
  // The first entry of pending_ whose command is in batch_.
  size_t batchStart_ = 0;
  // When the last reply (with its text) was read whole: no later reply is due before.
  long long lastDoneMs_ = 0;
  // Set once a reply or a text failed: the connection is out of step or gone.
  bool broken_ = false;
  std::string brokenReason_;
  // Set once the replies were out of step: no reply is awaited, and none said missing, after it.
  bool outOfStep_ = false;
  bool stopReported_ = false;

  // The download: how many messages the first STAT counted, then, as positions in wanted_: the
  // message whose turn it is, how many LISTs went out and were read, how many messages had their
  // RETR sent or were passed over for their length, how many were read whole; and what the
  // messages asked for and not yet read count for in the window.
  long retrCount_ = 0;
  std::deque<Ahead> ahead_;  // from turn_ to listSent_
  long turn_ = 0;
  long listSent_ = 0;
  long listRead_ = 0;
  long retrDecided_ = 0;
  long completed_ = 0;
  size_t bytesAhead_ = 0;
  // What a message whose LIST has not answered counts for: STAT's average.
  size_t sizeEstimate_ = 0;
  // Octets of the last positive STAT reply, -1 when it gave none.
  long statOctets_ = -1;
  // The sum of the LIST sizes read, up to statOctets_.
  long listedOctets_ = 0;
  bool statQueued_ = false;
  bool quitQueued_ = false;
  // The download was complete: the next flush drops the record's entries that no message of it
  // matched.
  bool downloadComplete_ = false;
  // The mailbox holds more messages than one run takes: the download covers only the first.
  bool partial_ = false;

  // Files the messages beside the download; it knows what became of each. Last, so that its
  // threads end before what they use goes.
  Filer filer_{&mailFolder_};
};

#endif  // MAILTRAWL_POP3_H_
