// One message's mail file: its text written while it arrives to a file without a name (or, where
// the file system has none such, under a hidden temporary name), then typed, given its mail
// attributes and given a name of its own that no file had; or, when the record shows an earlier
// run filed the same text, not filed again.
#ifndef MAILTRAWL_MAIL_FILE_H_
#define MAILTRAWL_MAIL_FILE_H_

#include <cstddef>
#include <string>

#include "error.h"
#include "fingerprint.h"
#include "header_scanner.h"
#include "mail_folder.h"
#include "state_record.h"
#include "unique_fd.h"

// How many bytes of a message are gathered before they are written: a message of common size is
// written once, at filing; a longer one goes out part by part while it still arrives, so that
// the disk works while the network does and the message never has to be held whole in memory.
const size_t SPOOL_WRITE_LENGTH = 512 * 1024;

// What filing one message came to.
struct FilingResult {
  // The message does not stand under a mail name: "writeToFile() failed: <what was being done>:
  // <why>". Nothing was left under a mail name then.
  Error error;
  // It stands, but without its type or an attribute: "addAttr() failed: <why>", for the first
  // that could not be set.
  Error attributes;
  // Its entry could not be written to the record (it stands in the record in memory all the
  // same).
  Error record;

  bool filed() const { return !error.failed(); }
};

// The file of one message. The text is handed over as it arrives; a long one is written part by
// part, each part's write-back started at once. The file has no name (or only a hidden
// temporary one), never a mail name, until file() names it; whatever was not filed is removed
// when the MailFile goes (or when file() fails). Not copyable.
class MailFile {
 public:
  // Creates nothing yet. The message will be filed under a name that begins with `emailDir`;
  // `folder` must outlive the mail file. `uid` is the server's unique id for the message ("" when
  // the session has none): the record knows the message by it.
  MailFile(const std::string& emailDir, MailFolder* folder, std::string uid = "");
  ~MailFile();
  MailFile(const MailFile&) = delete;
  MailFile& operator=(const MailFile&) = delete;

  // Room for a text of about `length` bytes (capped at a write's worth), so that a short
  // message is gathered without copies.
  void reserve(size_t length);
  // Adds the next bytes of the text. Writes every SPOOL_WRITE_LENGTH bytes (creating the
  // temporary file first). A failure to create or write is kept for file() to report; the text
  // may go on coming, and nothing more is written.
  void append(const char* data, size_t length);
  // How many bytes of text were added so far.
  size_t size() const { return size_; }

  // Files the message unless the folder's record holds an entry that counts for its text (then
  // it counts as filed, nothing is written, and filedBefore()). Otherwise finishes the file, types
  // it, gives it its attributes and its name, and hands it to the folder for the flush; the record
  // hears of the name before the file gets it. filed() iff the mail file now stands complete
  // under name(). Attributes that could not be set do not stop the filing.
  FilingResult file();
  // The name the message was filed under, or "" when it was not filed now.
  const std::string& name() const { return name_; }
  // After file(): true when an earlier run had filed this text already.
  bool filedBefore() const { return filedBefore_; }
  // After file(): the id of the record entry this message matched or was added as; -1 for none.
  long recordEntry() const { return entry_; }

 private:
  // Creates the temporary file in the mail folder unless it is open. True iff it is open.
  bool createTemporary();
  // The same, under a hidden temporary name.
  bool createNamedTemporary();
  // Writes the gathered bytes; true iff every byte so far is in the file.
  bool writeToFile();
  // Sets the type and the attributes on the open temporary file; the first failure.
  Error setAttributesOnFile(const std::string& from, const std::string& replyTo,
                            const std::string& subject);
  // Gives the temporary file the first free mail name; true iff it stands there. Afterwards
  // fd_ is open on the file (for reading only, when it had a temporary name). A failure to write
  // the record's entry goes to *recordError.
  bool moveIntoPlace(const std::string& from, const TextDigests* digests, Error* recordError);
  // Notes that `doing` (in the mail folder) failed with errno value `err`, or the failure
  // `error`, unless a failure was noted before: the first one is the one reported. Nothing more
  // is written after it.
  void fail(const std::string& doing, int err);
  void fail(const Error& error);
  // Closes the file and removes it, if there is one.
  void discard();

  std::string emailDir_;
  MailFolder* mailFolder_;
  // The folder part of emailDir_ ("" for the current folder), where the temporary file goes.
  std::string folder_;
  // "" while the file has no name.
  std::string tempName_;
  UniqueFd fd_;
  std::string uid_;
  HeaderScanner headers_;
  Fingerprint fingerprint_;
  // Bytes added and not written yet.
  std::string pending_;
  size_t size_ = 0;
  // How many leading bytes of the text are in the file.
  size_t written_ = 0;
  bool failed_ = false;
  // What failed first, as the reason of the "writeToFile() failed" line.
  Error failure_;
  std::string name_;
  bool filedBefore_ = false;
  long entry_ = -1;
};

// Removes what runs that are no longer alive left in the folder part of `emailDir` under a
// temporary name (a run killed while it filed, on a file system without unnamed files). Call it
// before this process files anything there.
void removeDeadTemporaries(const std::string& emailDir);

// No failure when the folder part of `emailDir` (up to its last "/", "." when it has none) can
// take mail: it exists, is a folder and this process may create files in it. Otherwise "the mail
// folder <folder> cannot take mail: <why>", of Kind::kMailFolder.
Error checkMailFolder(const std::string& emailDir);

#endif  // MAILTRAWL_MAIL_FILE_H_
