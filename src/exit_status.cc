#include "exit_status.h"

int exitStatusOf(Error::Kind kind) {
  // The one table of statuses: a kind added to Error::Kind gets its line here (no default, so
  // that the compiler asks for it). Kinds that share a status keep lines of their own.
  // clang-format off
  // NOLINTBEGIN(bugprone-branch-clone)
  switch (kind) {
    case Error::Kind::kSystem: return STATUS_SYSTEM;
    case Error::Kind::kSettings: return STATUS_SETTINGS;
    case Error::Kind::kMailFolder: return STATUS_MAIL_FOLDER;
    case Error::Kind::kAttributes: return STATUS_LOCAL_FILE;
    case Error::Kind::kRecord: return STATUS_LOCAL_FILE;
    case Error::Kind::kConnection: return STATUS_TEMPORARY;
    case Error::Kind::kHostNotFound: return STATUS_HOST_NOT_FOUND;
    case Error::Kind::kUnavailable: return STATUS_UNAVAILABLE;
    case Error::Kind::kRefused: return STATUS_TEMPORARY;
    case Error::Kind::kInterrupted: return STATUS_TEMPORARY;
    case Error::Kind::kBusy: return STATUS_TEMPORARY;
    case Error::Kind::kProtocol: return STATUS_PROTOCOL;
    case Error::Kind::kLogin: return STATUS_LOGIN_REFUSED;
  }
  // NOLINTEND(bugprone-branch-clone)
  // clang-format on
  return STATUS_SYSTEM;
}
