// Records of the first form, which older versions wrote: a header line, then one line per entry,
// "<sha256 of the whole text> <size> <durable|pending> <name>", with no unique ids. They are only
// read, to be carried over into a record of the present form (StateRecord::load), so that what
// they knew is not filed again; nothing writes them any more. All that knows of them is here and
// in StateRecord's load and carryOver.
#ifndef MAILTRAWL_RECORD_FIRST_FORM_H_
#define MAILTRAWL_RECORD_FIRST_FORM_H_

#include <cstddef>
#include <string>
#include <vector>

#include "file_system.h"
#include "record_format.h"
#include "record_log.h"
#include "unique_fd.h"

extern const char FIRST_FORM_HEADER[];  // "mailtrawl record 1"

// Whether `data` is the first form's header line (without its line feed).
bool isFirstFormHeader(const char* data, size_t length);

// One line of the first form (without its line feed) into *entry (of Kind::kWholeText, without a
// uid). False when it is not one.
bool parseFirstFormLine(const char* data, size_t length, RecordEntry* entry);

// A record of the first form to carry over: its name in the record's folder, open for reading.
struct FirstFormRecord {
  std::string name;
  UniqueFd fd;
};

// Of the files `names` in the record's folder, those that are records of the first form (only
// the first form was ever written under those names).
std::vector<FirstFormRecord> openFirstForms(const RecordLog& log,
                                            const std::vector<std::string>& names);

// Reads the entries of one record of the first form, line by line after its header.
class FirstFormReader {
 public:
  FirstFormReader(FileSystem* fileSystem, int fd);
  // The next entry; false at the end, or at a line that is not one (badLine() says which).
  bool next(RecordEntry* entry);
  // The number of the first line that is wrong, or cannot be read; 0 when none is.
  size_t badLine() const { return badLine_; }
  // The number of the line last read (the header is line 1).
  size_t lineNumber() const { return number_; }

 private:
  LineReader reader_;
  size_t number_ = 0;
  size_t badLine_ = 0;
};

#endif  // MAILTRAWL_RECORD_FIRST_FORM_H_
