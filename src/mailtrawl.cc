// mailtrawl: fetches every message of one POP3 account into a mail folder, one file each.
#include <iostream>

#include "account_state.h"
#include "command_line.h"
#include "mail_file.h"
#include "platform.h"
#include "pop3.h"
#include "settings.h"
#include "transcript.h"

int main(int argc, char** argv) {
  // Before anything else: asking for help or the version, or a mistyped option, must neither
  // read the settings nor reach the server.
  Invocation invocation = parseCommandLine(argc, argv);
  if (invocation != Invocation::kRun) return answerInvocation(invocation);

  // Every line goes out at once, so the transcript is complete however the process ends.
  std::cout << std::unitbuf;
  // Every write to the server asks for MSG_NOSIGNAL already; this keeps any other write to a
  // pipe or socket that went away from ending the run.
  platform::ignoreBrokenPipe();
  // SIGTERM and SIGINT end the run like a download that failed: nothing more is deleted, QUIT is
  // sent when it can be, and one "Error: " line says so.
  platform::installStopHandlers();

  transcript::echo("\n");
  Settings settings(platform::settingsFileCandidates());
  if (!settings.isValid()) {
    transcript::error(settings.error());
    return 1;
  }

  // One run of an account at a time, and what its earlier runs filed.
  AccountState state;
  Error stateError = openAccountState(platform::stateFolder(), settings.getHostName(),
                                      settings.getPortNumber(), settings.getUserId(), &state);
  transcript::error(stateError);
  if (stateError.kind() == Error::Kind::kBusy) return 1;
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
  // Callers rely on 1 at the end of every run that is not aborted, a fully successful one too.
  return 1;
}
