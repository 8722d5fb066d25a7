// What a run prints on standard output: the session as it goes (every command as sent, the
// password masked, every reply as received) and the "Error: " lines. Lines are gathered and
// written out together, each line whole, before every wait for the server, before a tool runs
// and at the end of the run: so the transcript costs few writes, and a user watching it sees
// each line as soon as the run waits for what comes next.
//
// Some lines are known only after later ones: what became of a message's filing, which goes on
// beside the download, belongs right after that message's RETR reply. A held place stands for
// them; every line added after it, and every failure noted for the exit status after it, waits
// until the place is settled, and goes on then, in order (written out at once if a wait for the
// server came meanwhile). So the transcript reads as if each message were filed before the next
// command, and the first failure in it is the one that decides the exit status.
//
// The transcript keeps the run's exit status itself, so that a failure held behind a place
// counts even when the place is settled late, or never: finish() releases what is still held,
// and only then is the status known. Nothing here points into the session or the filing, which
// may be gone by then.
//
// A quiet run keeps its transcript in an unnamed file instead and prints it at its end only when
// the run failed, exactly as a run that is not quiet would have printed it.
#ifndef MAILTRAWL_TRANSCRIPT_H_
#define MAILTRAWL_TRANSCRIPT_H_

#include <cstdint>
#include <string>

#include "error.h"
#include "exit_status.h"

namespace transcript {

// Adds `text` exactly as given (a command or a reply, with its own line end). Safe from any
// thread, as is everything here.
void echo(const std::string& text);
// Adds error.line() and notes the failure for the exit status; nothing when the error holds no
// failure.
void error(const Error& error);
// Notes a failure of `kind` for the exit status at this point of the transcript (counted after
// every place held before it is settled), without a line: a refusal the server's own reply
// shows.
void fail(Error::Kind kind);
// Writes out everything gathered, in one write.
void flush();

// A place in the transcript for lines that are not known yet.
using Place = uint64_t;
// Marks a place at the end of the transcript as it stands; what is added from now on waits until
// the place is settled.
Place hold();
// Puts `text` (whole lines, or "") at `place`, with the first failure of `failure` noted there
// for the exit status, and releases what waited for it, up to the next place not settled yet.
// Each place is settled once; a place settled after finish() is ignored.
void settle(Place place, const std::string& text, const ExitStatus& failure = ExitStatus());

// From now on standard output (the transcript, and whatever the attribute tools print) goes to
// an unnamed file, which finish() prints or drops. Call it before anything is written. On a
// failure nothing changed: the transcript goes to standard output as in a run that is not quiet.
Error beQuiet();
// The end of the run: releases every place still held (what was not settled there stays
// empty) and writes out what is gathered; in a quiet run, prints the kept transcript on the real
// standard output if the run failed, and drops it otherwise. Returns the run's exit status:
// STATUS_DONE, or the status of the first failure in the transcript. What is noted from then on
// belongs to a next run (tests make several).
int finish();

}  // namespace transcript

#endif  // MAILTRAWL_TRANSCRIPT_H_
