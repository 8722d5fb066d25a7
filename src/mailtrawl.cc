// mailtrawl: fetches every message of one POP3 account into a mail folder, one file each.
#include <iostream>

#include "account_state.h"
#include "command_line.h"
#include "exit_status.h"
#include "mail_file.h"
#include "platform.h"
#include "pop3.h"
#include "settings.h"
#include "transcript.h"

namespace {

// One fetch of the account of the settings file. Every failure goes to *status as well as to
// the transcript, where it is printed once.
void fetch(ExitStatus* status) {
  Settings settings(platform::settingsFileCandidates());
  if (!settings.isValid()) {
    transcript::error(settings.error());
    status->fail(settings.error());
    return;
  }
  // A mail folder that cannot take mail would only be found out message by message, after the
  // whole mailbox was downloaded for nothing.
  Error folderError = checkMailFolder(settings.getEmailDir());
  if (folderError.failed()) {
    transcript::error(folderError);
    status->fail(folderError);
    return;
  }

  // One run of an account at a time, and what its earlier runs filed.
  AccountState state;
  Error stateError = openAccountState(platform::stateFolder(), settings.getHostName(),
                                      settings.getPortNumber(), settings.getUserId(), &state);
  transcript::error(stateError);
  status->fail(stateError);
  if (stateError.kind() == Error::Kind::kBusy) return;
  removeDeadTemporaries(settings.getEmailDir());

  Pop3 session(settings.getHostName(), settings.getPortNumber(), settings.getUserId(),
               settings.getPasswd(), settings.getEmailDir(), settings.getLeaveOnServer());
  session.mailFolder().useRecord(&state.record);
  if (session.connectServer() && session.recvCommand()) {
    if (session.sendUserId() && session.sendPasswd() && session.retrMessages()) {
      session.deleMessages();
    }
    session.quit();
  }
  status->fail(session.exitStatus());
}

}  // namespace

int main(int argc, char** argv) {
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

  ExitStatus status;
  Error quietError = invocation == Invocation::kQuietRun ? transcript::beQuiet() : Error();
  transcript::echo("\n");
  if (quietError.failed()) {
    // Without a file to keep it in, the transcript is printed as it goes; the line says why.
    transcript::error(quietError.within(quietError.kind(), "--quiet cannot keep the transcript"));
    status.fail(quietError);
  }
  fetch(&status);
  transcript::finish(status.failed());
  // 1 when the run did all it set out to do; otherwise what its first failure was.
  return status.value();
}
