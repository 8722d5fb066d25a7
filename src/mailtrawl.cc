// mailtrawl: fetches every message of one POP3 account into a mail folder, one file each.
#include <algorithm>
#include <iostream>

#include "account_state.h"
#include "command_line.h"
#include "mail_file.h"
#include "password_command.h"
#include "platform.h"
#include "pop3.h"
#include "settings.h"
#include "transcript.h"

namespace {

// One fetch of the account of the settings file. Every failure goes to the transcript, which
// prints it once and keeps the run's exit status.
void fetch() {
  Settings settings(platform::settingsFileCandidates());
  if (!settings.isValid()) {
    transcript::error(settings.error());
    return;
  }
  // A mail folder that cannot take mail would only be found out message by message, after the
  // whole mailbox was downloaded for nothing.
  Error folderError = checkMailFolder(settings.getEmailDir());
  if (folderError.failed()) {
    transcript::error(folderError);
    return;
  }

  // One run of an account at a time, and what its earlier runs filed.
  AccountState state;
  Error stateError = openAccountState(platform::stateFolder(), settings.getHostName(),
                                      settings.getPortNumber(), settings.getUserId(), &state);
  transcript::error(stateError);
  if (stateError.kind() == Error::Kind::kBusy) return;
  removeDeadTemporaries(settings.getEmailDir());

  // The password (or token) from the user's command, before anything is sent: a command that
  // fails means no login at all.
  std::string password = settings.getPasswd();
  if (!settings.getPasswordCommand().empty()) {
    transcript::flush();
    Error commandError = passwordFromCommand(settings.getPasswordCommand(), &password);
    if (commandError.failed()) {
      transcript::error(commandError);
      return;
    }
  }

  Pop3 session(settings.getHostName(), settings.getPortNumber(), settings.getUserId(), password,
               settings.getEmailDir(), settings.getLeaveOnServer());
  std::fill(password.begin(), password.end(), '\0');
  session.useLogin(settings.getTlsMode(), settings.getAuth(),
                   TlsTrust{settings.getCaFile(), settings.getTlsFingerprint()});
  session.mailFolder().useRecord(&state.record);
  if (session.connectServer() && session.recvCommand()) {
    if (session.login() && session.retrMessages()) {
      session.deleMessages();
    }
    session.quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The memory of the run holds the password: no core file, and no other process may read it.
  platform::protectMemory();
  // Before anything else: asking for help or the version, or a mistyped option, must neither
  // read the settings nor reach the server.
  Invocation invocation = parseCommandLine(argc, argv);
  if (invocation != Invocation::kRun && invocation != Invocation::kQuietRun) {
    return answerInvocation(invocation);
  }

  // The transcript gathers its lines and writes them itself, each time in one write: standard
  // output must not cut them into blocks of its own.
  std::ios::sync_with_stdio(false);
  // Every write to the server asks for MSG_NOSIGNAL already; this keeps any other write to a
  // pipe or socket that went away from ending the run.
  platform::ignoreBrokenPipe();
  // SIGTERM and SIGINT end the run like a download that failed: nothing more is deleted, QUIT is
  // sent when it can be, and one "Error: " line says so.
  platform::installStopHandlers();

  Error quietError = invocation == Invocation::kQuietRun ? transcript::beQuiet() : Error();
  transcript::echo("\n");
  if (quietError.failed()) {
    // Without a file to keep it in, the transcript is printed as it goes; the line says why.
    transcript::error(quietError.within(quietError.kind(), "--quiet cannot keep the transcript"));
  }
  fetch();
  // 1 when the run did all it set out to do; otherwise what its first failure was. The session
  // is gone by now: the transcript alone holds what its filing left unsettled, and counts it.
  return transcript::finish();
}
