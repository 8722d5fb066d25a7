// What a run prints on standard output: the session as it goes (every command as sent, the
// password masked, every reply as received) and the "Error: " lines. Lines are gathered and
// written out together, each line whole, before every wait for the server, before a tool runs
// and at the end of the run: so the transcript costs few writes, and a user watching it sees
// each line as soon as the run waits for what comes next.
//
// A quiet run keeps its transcript in an unnamed file instead and prints it at its end only when
// the run failed, exactly as a run that is not quiet would have printed it.
#ifndef MAILTRAWL_TRANSCRIPT_H_
#define MAILTRAWL_TRANSCRIPT_H_

#include <string>

#include "error.h"

namespace transcript {

// Adds `text` exactly as given (a command or a reply, with its own line end).
void echo(const std::string& text);
// Adds error.line(); nothing when the error holds no failure.
void error(const Error& error);
// Writes out everything gathered, in one write.
void flush();

// From now on standard output (the transcript, and whatever the attribute tools print) goes to
// an unnamed file, which finish() prints or drops. Call it before anything is written. On a
// failure nothing changed: the transcript goes to standard output as in a run that is not quiet.
Error beQuiet();
// The end of the run: writes out what is gathered; in a quiet run, prints the kept transcript
// on the real standard output if `failed`, and drops it otherwise.
void finish(bool failed);

}  // namespace transcript

#endif  // MAILTRAWL_TRANSCRIPT_H_
