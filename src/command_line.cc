/*
 * Sorts the argument list into one Invocation and answers the kinds that need no run, printing to
 * a stream and returning an exit status.
 */
#include "command_line.h"

#include <cstring>
#include <iostream>

#include "exit_status.h"

#ifndef MAILTRAWL_VERSION
#error "MAILTRAWL_VERSION comes from the build (the project's version)"
#endif

Invocation parseCommandLine(int argc, const char* const* argv) {
  // Covers argc 0 as well, so argv[1] is read below only when it exists.
  if (argc <= 1) return Invocation::kRun;
  // The exact count makes "-q --help" match no branch and end as kUsageError.
  if (argc == 2 && (std::strcmp(argv[1], "--quiet") == 0 || std::strcmp(argv[1], "-q") == 0)) {
    return Invocation::kQuietRun;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return Invocation::kHelp;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return Invocation::kVersion;
  return Invocation::kUsageError;
}

void printHelp(std::ostream& out) {
  printUsage(out);
  out << "Fetches every message of one POP3 account into a mail folder, one file each, and "
         "prints the session (with -q, only when the run failed).\n"
         "Settings: $XDG_CONFIG_HOME/mailtrawl.settings, else ~/.config/mailtrawl.settings "
         "(see mailtrawl(1)).\n";
}

// The macro must be a string literal: it is joined to its neighbours at compile time.
void printVersion(std::ostream& out) { out << "mailtrawl " MAILTRAWL_VERSION "\n"; }

void printUsage(std::ostream& out) {
  out << "Usage: mailtrawl [-q | --quiet | --help | --version]\n";
}

int answerInvocation(Invocation invocation) {
  switch (invocation) {
    case Invocation::kHelp:
      printHelp(std::cout);
      return 0;
    case Invocation::kVersion:
      printVersion(std::cout);
      return 0;
    // Run kinds passed here are answered like a usage error.
    case Invocation::kRun:
    case Invocation::kQuietRun:
    case Invocation::kUsageError:
      break;
  }
  printUsage(std::cerr);
  return STATUS_USAGE;
}
