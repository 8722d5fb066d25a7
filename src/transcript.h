// What a run prints on standard output: the session as it goes (every command as sent, the
// password masked, every reply as received) and the "Error: " lines. Each line is written whole,
// so the transcript is complete up to the last line written however the process ends.
//
// Some lines are known only after later ones: what became of a message's filing, which goes on
// beside the download, belongs right after that message's RETR reply. A held place stands for
// them; every line added after it waits until it is settled, and goes out then, in order. So the
// transcript reads as if each message were filed before the next command.
#ifndef MAILTRAWL_TRANSCRIPT_H_
#define MAILTRAWL_TRANSCRIPT_H_

#include <cstdint>
#include <string>

#include "error.h"

namespace transcript {

// Adds `text` exactly as given (a command or a reply, with its own line end).
void echo(const std::string& text);
// Adds error.line(); nothing when the error holds no failure.
void error(const Error& error);

// A place in the transcript for lines that are not known yet.
using Place = uint64_t;
// Marks a place at the end of the transcript as it stands; what is added from now on waits until
// the place is settled.
Place hold();
// Puts `text` (whole lines, or "") at `place` and releases what waited for it, up to the next
// place not settled yet. Each place is settled once. Safe from any thread.
void settle(Place place, const std::string& text);

}  // namespace transcript

#endif  // MAILTRAWL_TRANSCRIPT_H_
