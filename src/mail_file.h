// One message's mail file: its text written while it arrives to a file without a name (or, where
// the file system has none such, under a hidden temporary name), typed and given its mail
// attributes there, and given a name of its own that no file had only once the folder has made
// it durable (MailFolder::take(), MailFolder::fileRound()).
#ifndef MAILTRAWL_MAIL_FILE_H_
#define MAILTRAWL_MAIL_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"
#include "file_system.h"
#include "fingerprint.h"
#include "header_scanner.h"
#include "unique_fd.h"

// The text of the type a mail file is given.
extern const char EMAIL_TYPE[];

// How a mail file is written, as the mail folder it goes to says.
struct FileOptions {
  // Without a name until it is named, where the file system allows (a run that dies leaves
  // nothing behind); otherwise under a hidden temporary name.
  bool unnamedFiles = true;
  // The type and the attributes are set by the folder's tools once the file has its name, not
  // on the file before.
  bool toolsSetAttributes = false;
  // The text's digests are computed (a record will look for it); with the whole text's digest
  // as well, for a record that still has entries known only by it.
  bool fingerprint = false;
  bool wholeTextDigest = false;
  // Where the file is created, written, given its attributes and its name. It must outlive the
  // file.
  FileSystem* fileSystem = FileSystem::real();
};

// How many bytes of a message are gathered before they are written: a message of common size is
// written once, when it is complete; a longer one goes out part by part while it still arrives,
// so that the disk works while the network does and the message never has to be held whole in
// memory.
const size_t SPOOL_WRITE_LENGTH = 512 * 1024;

// What filing one message came to, as far as it is known when the folder takes it.
struct FilingResult {
  // The message does not stand under a mail name: "this message is not filed and stays on the
  // server: <what was being done>: <why>". Nothing was left under a mail name then.
  Error error;
  // It stands (or will), but without its type or an attribute: "a message is filed without its
  // type or a mail attribute: <why>", for the first that could not be set.
  Error attributes;
  // Its entry could not be written to the record (it stands in the record in memory all the
  // same).
  Error record;
  // An earlier run filed this text already: it counts as filed and nothing was written.
  bool filedBefore = false;
  // The record entry the message matched or was added as; -1 for none.
  long entry = -1;
  // Not filed, with nothing to say of it: the record cannot be written, and the filing stopped
  // (MailFolder::setNamesNeedRecord()); the record's own line says why, once.
  bool withheld = false;

  bool filed() const { return !error.failed() && !withheld; }
};

// The file of one message. The text is handed over as it arrives; a long one is written part by
// part, each part's write-back started at once. The file has no name (or only a hidden
// temporary one), never a mail name, until takeName() gives it one; whatever was not named is
// removed when the MailFile goes. Used by one thread at a time. Not copyable.
class MailFile {
 public:
  // Creates nothing yet. The message will be filed under a name that begins with `emailDir`,
  // written as `options` say (the mail folder's fileOptions()). `uid` is the server's unique id
  // for the message ("" when the session has none): the record knows the message by it.
  MailFile(const std::string& emailDir, const FileOptions& options, std::string uid = "");
  ~MailFile();
  MailFile(const MailFile&) = delete;
  MailFile& operator=(const MailFile&) = delete;

  // Room for a text of about `length` bytes (capped at a write's worth), so that a short
  // message is gathered without copies.
  void reserve(size_t length);
  // Adds the next bytes of the text. Writes every SPOOL_WRITE_LENGTH bytes (creating the
  // temporary file first). A failure to create or write is kept for failure(); the text may go
  // on coming, and nothing more is written.
  void append(const char* data, size_t length);
  // How many bytes of text were added so far.
  size_t size() const { return size_; }

  // The text is whole: writes what is gathered (an empty text too) and, unless the folder runs
  // the attribute tools, sets the type and the attributes on the file, which still has no mail
  // name. failure() says whether the file is complete.
  void complete();
  // The same with the text's last `length` bytes at `data` (append() and complete() in one,
  // written from where they are when nothing waits before them).
  void complete(const char* data, size_t length);
  // After complete(): "this message is not filed and stays on the server: <what was being
  // done>: <why>" when the file is not complete (it was removed then), no failure when it is.
  Error failure() const;
  // After complete(), or the folder's tools: "a message is filed without its type or a mail
  // attribute: <why>" for the first attribute (or the type) that could not be set.
  const Error& attributeFailure() const { return attributeFailure_; }
  // The folder's tools could not set the type or an attribute: why.
  void noteAttributeFailure(const Error& why) {
    if (!attributeFailure_.failed()) {
      attributeFailure_ = why.within(Error::Kind::kAttributes,
                                     "a message is filed without its type or a mail attribute");
    }
  }
  // After complete(), when the folder keeps a record: whether the text's digests could be
  // computed, and what they are.
  bool known() const { return known_; }
  const TextDigests& digests() const { return digests_; }
  const std::string& uid() const { return uid_; }

  const std::string& emailDir() const { return emailDir_; }
  // The folder part of emailDir() ("" for the current folder), where the file is.
  const std::string& folder() const { return folder_; }
  // The header values it is filed with.
  std::string from() const { return arrival_ ? arrival_->headers.getFromAddress() : from_; }
  std::string replyTo() const { return arrival_ ? arrival_->headers.getReplyToAddress() : replyTo_; }
  std::string subject() const { return arrival_ ? arrival_->headers.getSubject() : subject_; }
  // The complete file, open; -1 when there is none (not complete, named and closed, discarded).
  int fd() const { return fd_.get(); }
  // When the file was made, in the order of every mail file of this process: a descriptor of
  // an earlier one was opened before this one was written.
  uint64_t openOrder() const { return openOrder_; }

  // The name it is to get, the counter in that name, and its record entry (-1 for none); set
  // by the folder.
  const std::string& chosenName() const { return chosenName_; }
  int chosenCounter() const { return chosenCounter_; }
  void choose(const std::string& name, int counter, long entry) {
    chosenName_ = name;
    chosenCounter_ = counter;
    entry_ = entry;
  }
  long recordEntry() const { return entry_; }
  // Gives the complete file the name chosenName(), only if nothing holds that name (errno
  // EEXIST when something does). Afterwards name() is that name and the file is no longer
  // removed when the MailFile goes.
  Error takeName();
  // The name it stands under, or "" while it has none.
  const std::string& name() const { return name_; }
  // Hands over the open file (for the flush that still has to cover it).
  UniqueFd releaseFd() { return std::move(fd_); }
  // The file system it is written to.
  FileSystem* fileSystem() const { return options_.fileSystem; }
  // Closes the file and removes it, if it has no mail name.
  void discard();

  // A number the owner gives it, to know it again.
  void setTag(uint64_t tag) { tag_ = tag; }
  uint64_t tag() const { return tag_; }

 private:
  // Creates the temporary file in the mail folder unless it is open. True iff it is open.
  bool createTemporary();
  // The same, under a hidden temporary name.
  bool createNamedTemporary();
  // Writes the gathered bytes; true iff every byte so far is in the file.
  bool writeToFile();
  // Writes `length` bytes at `data` behind what is in the file (creating it first); true iff
  // every byte so far is in the file.
  bool writeText(const char* data, size_t length);
  // Sets the type and the attributes on the open temporary file; the first failure.
  Error setAttributesOnFile();
  // Notes that `doing` (in the mail folder) failed with errno value `err` unless a failure was
  // noted before: the first one is the one reported. Nothing more is written after it.
  void fail(const std::string& doing, int err);

  std::string emailDir_;
  FileOptions options_;
  std::string folder_;
  // "" while the file has no name.
  std::string tempName_;
  UniqueFd fd_;
  uint64_t openOrder_ = 0;
  std::string uid_;
  // What only the arrival of the text needs: it goes once the text is whole, since a file may
  // wait a while for its name, among many others.
  struct Arrival {
    explicit Arrival(bool wholeTextDigest) : fingerprint(wholeTextDigest) {}
    HeaderScanner headers;
    Fingerprint fingerprint;
    // Bytes added and not written yet.
    std::string pending;
  };
  std::unique_ptr<Arrival> arrival_;
  // The header values, once the text is whole.
  std::string from_;
  std::string replyTo_;
  std::string subject_;
  // The text's digests, once it is whole; known_ when they could be computed (a text without
  // them is filed as if there were no record).
  TextDigests digests_;
  bool known_ = false;
  size_t size_ = 0;
  // How many leading bytes of the text are in the file.
  size_t written_ = 0;
  bool failed_ = false;
  // What failed first, as the reason of the "this message is not filed" line.
  Error failure_;
  Error attributeFailure_;
  std::string chosenName_;
  int chosenCounter_ = 0;
  long entry_ = -1;
  std::string name_;
  uint64_t tag_ = 0;
};

// The name "<emailDir><from><seconds>_<counter>" for one try at a mail name, reading the clock
// for it; *seconds gets the time in that name. In the From part, "/", ":", bytes below 0x20, DEL
// and a leading "." become "_", and the From value is cut so that the last name component stays
// within 200 bytes. A failure when the counter is past its bound or nothing fits.
Error nextMailName(const std::string& emailDir, const std::string& from, int counter,
                   long* seconds, std::string* name);

// Removes what runs that are no longer alive left in the folder part of `emailDir` under a
// temporary name (a run killed while it filed, on a file system without unnamed files). Call it
// before this process files anything there.
void removeDeadTemporaries(const std::string& emailDir);

// No failure when the folder part of `emailDir` (up to its last "/", "." when it has none) can
// take mail: it exists, is a folder and this process may create files in it. Otherwise "the mail
// folder <folder> cannot take mail: <why>", of Kind::kMailFolder.
Error checkMailFolder(const std::string& emailDir);

// Whether the file `name` stands as a mail file of a text with `digest` over `size` bytes: a
// regular file whose whole text has that SHA-256 and size (with `wholeText`), or whose
// fingerprint does (Fingerprint). If so, *fd gets it open for reading.
bool fileHoldsText(const std::string& name, bool wholeText, const Digest& digest, uint64_t size,
                   UniqueFd* fd);

#endif  // MAILTRAWL_MAIL_FILE_H_
