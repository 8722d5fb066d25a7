#include "password_command.h"

#include <algorithm>
#include <cerrno>

#include "platform.h"

namespace {

const char kNoLogin[] = "no login was tried";

void wipe(std::string* text) {
  std::fill(text->begin(), text->end(), '\0');
  text->clear();
}

}  // namespace

Error passwordFromCommand(const std::string& command, std::string* password, int timeoutMs) {
  wipe(password);
  std::string output;
  int exitStatus = 0;
  Error error = platform::runCommandForOutput(command, timeoutMs, PASSWORD_COMMAND_MAX_OUTPUT,
                                              &output, &exitStatus);
  // A command that does not end is as likely to pass as a server that does not answer: the
  // next run tries again. So are its failures: a locked keyring, a token service out of reach.
  if (error.failed() && error.errnoValue() == ETIMEDOUT) {
    return Error(Error::Kind::kConnection,
                 "password-command did not finish within " + durationText(timeoutMs),
                 std::string("it was killed and ") + kNoLogin);
  }
  if (error.failed())
    return error.within(Error::Kind::kSystem, "password-command could not be run");
  if (exitStatus != 0) {
    wipe(&output);
    return Error(Error::Kind::kConnection,
                 "password-command failed with exit status " + std::to_string(exitStatus),
                 std::string(kNoLogin) + "; run it by hand to see why");
  }
  size_t end = output.find('\n');
  if (end == std::string::npos) end = output.size();
  if (end > 0 && output[end - 1] == '\r') --end;
  password->assign(output, 0, end);
  wipe(&output);
  if (password->empty()) {
    return Error(Error::Kind::kConnection, "password-command printed no password (exit status 0)",
                 kNoLogin);
  }
  return Error();
}
