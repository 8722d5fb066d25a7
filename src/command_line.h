// The command line: mailtrawl takes no arguments for a run, or --quiet (-q) alone for a run
// that prints only when it failed, and answers --help and --version. Anything else is refused
// before the settings are read or the server is reached, so that a mistyped option never fetches
// or deletes mail.
#ifndef MAILTRAWL_COMMAND_LINE_H_
#define MAILTRAWL_COMMAND_LINE_H_

#include <iosfwd>

// What the arguments ask for.
enum class Invocation {
  kRun,         // no arguments: fetch the account of the settings file
  kQuietRun,    // exactly "--quiet" or "-q": the same, its transcript printed only if it failed
  kHelp,        // exactly "--help"
  kVersion,     // exactly "--version"
  kUsageError,  // anything else, a second argument after --help or --version included
};

// Classifies argv[1 .. argc-1]; argv[0] is not looked at.
Invocation parseCommandLine(int argc, const char* const* argv);

// What the program does and where its settings file is, one line each.
void printHelp(std::ostream& out);
// "mailtrawl VERSION" on one line.
void printVersion(std::ostream& out);
// The one-line usage.
void printUsage(std::ostream& out);

// Answers an invocation other than a run: help or version on standard output, the usage on
// standard error. Returns the exit status for it: 0, or 2 for a usage error.
int answerInvocation(Invocation invocation);

#endif  // MAILTRAWL_COMMAND_LINE_H_
