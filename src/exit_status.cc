#include "exit_status.h"

int exitStatusOf(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::kSettings:
      return STATUS_SETTINGS;
    case Error::Kind::kMailFolder:
      return STATUS_MAIL_FOLDER;
    case Error::Kind::kAttributes:
    case Error::Kind::kRecord:
      return STATUS_LOCAL_FILE;
    case Error::Kind::kConnection:
    case Error::Kind::kInterrupted:
    case Error::Kind::kBusy:
      return STATUS_TEMPORARY;
    case Error::Kind::kHostNotFound:
      return STATUS_HOST_NOT_FOUND;
    case Error::Kind::kUnavailable:
      return STATUS_UNAVAILABLE;
    case Error::Kind::kProtocol:
      return STATUS_PROTOCOL;
    case Error::Kind::kSystem:
      break;
  }
  return STATUS_SYSTEM;
}
