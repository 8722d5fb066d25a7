// What a run prints on standard output: the session as it goes (every command as sent, the
// password masked, every reply as received) and the "Error: " lines. Each call is one write, so
// the transcript is complete up to the last line however the process ends.
#ifndef MAILTRAWL_TRANSCRIPT_H_
#define MAILTRAWL_TRANSCRIPT_H_

#include <string>

#include "error.h"

namespace transcript {

// Writes `text` exactly as given (a command or a reply, with its own line end).
void echo(const std::string& text);
// Writes error.line(); nothing when the error holds no failure.
void error(const Error& error);

}  // namespace transcript

#endif  // MAILTRAWL_TRANSCRIPT_H_
