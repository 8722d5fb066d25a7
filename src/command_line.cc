#include "command_line.h"

#include <cstring>
#include <iostream>

#ifndef MAILTRAWL_VERSION
#error "MAILTRAWL_VERSION comes from the build (the project's version)"
#endif

Invocation parseCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return Invocation::kRun;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return Invocation::kHelp;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return Invocation::kVersion;
  return Invocation::kUsageError;
}

void printHelp(std::ostream& out) {
  out << "Usage: mailtrawl [--help | --version]\n"
         "Fetches every message of one POP3 account into a mail folder, one file each, and "
         "prints the session.\n"
         "Settings: $XDG_CONFIG_HOME/mailtrawl.settings, else ~/.config/mailtrawl.settings "
         "(see mailtrawl(1)).\n";
}

void printVersion(std::ostream& out) { out << "mailtrawl " MAILTRAWL_VERSION "\n"; }

void printUsage(std::ostream& out) { out << "Usage: mailtrawl [--help | --version]\n"; }

int answerInvocation(Invocation invocation) {
  switch (invocation) {
    case Invocation::kHelp:
      printHelp(std::cout);
      return 0;
    case Invocation::kVersion:
      printVersion(std::cout);
      return 0;
    case Invocation::kRun:
    case Invocation::kUsageError:
      break;
  }
  printUsage(std::cerr);
  return 2;
}
