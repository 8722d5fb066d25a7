// The password (or OAuth2 access token) from a command of the user's, such as a keyring lookup
// or a token helper, in place of the one in the settings file.
#ifndef MAILTRAWL_PASSWORD_COMMAND_H_
#define MAILTRAWL_PASSWORD_COMMAND_H_

#include <string>

#include "error.h"

// How long the command may take before it is killed.
const int PASSWORD_COMMAND_TIMEOUT_MS = 30000;
// The most of its output that is read as the password; a token is 1 to 2 KB.
const size_t PASSWORD_COMMAND_MAX_OUTPUT = 64 * 1024;

// Runs `command` with /bin/sh -c (no standard input; its standard error goes nowhere), within
// timeoutMs, and puts the first line of its standard output, without the line end, into
// *password. A command that could not be run, did not finish in time, failed or printed an
// empty first line is a failure that names its exit status but never its output; *password is
// then empty.
Error passwordFromCommand(const std::string& command, std::string* password,
                          int timeoutMs = PASSWORD_COMMAND_TIMEOUT_MS);

#endif  // MAILTRAWL_PASSWORD_COMMAND_H_
