#include "account_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "hex.h"
#include "platform.h"

namespace {

const char RECORD_SUFFIX[] = ".record";
const char LOCK_SUFFIX[] = ".lock";

// POP3 over TLS serves the same mailbox as POP3 on the same host.
int accountPort(int port) { return port == 995 ? 110 : port; }

std::string lowerAscii(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

void appendEscaped(const std::string& part, std::string* out) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
    if (plain) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(digits[c >> 4]);
      out->push_back(digits[c & 0x0F]);
    }
  }
}

bool unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      return false;
    }
    out->push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  return true;
}

// Whether `file` names a record of the account of `host`, `port` and `user` as the first form
// named it: "<host>,<port>,<user>.record", escaped as accountName() escapes.
bool isRecordOf(const std::string& file, const std::string& host, int port,
                const std::string& user) {
  size_t suffix = sizeof RECORD_SUFFIX - 1;
  if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, RECORD_SUFFIX) != 0) {
    return false;
  }
  std::string base = file.substr(0, file.size() - suffix);
  size_t first = base.find(',');
  size_t second = first == std::string::npos ? first : base.find(',', first + 1);
  if (second == std::string::npos || base.find(',', second + 1) != std::string::npos) {
    return false;
  }
  std::string fileHost;
  std::string filePort;
  std::string fileUser;
  if (!unescape(base.substr(0, first), &fileHost) ||
      !unescape(base.substr(first + 1, second - first - 1), &filePort) ||
      !unescape(base.substr(second + 1), &fileUser) || filePort.empty() ||
      filePort.size() > 9 || filePort.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return lowerAscii(fileHost) == lowerAscii(host) &&
         accountPort(std::stoi(filePort)) == accountPort(port) && fileUser == user;
}

// The account's records under other names in the folder open as `dir`.
std::vector<std::string> otherNames(int dir, const std::string& host, int port,
                                    const std::string& user, const std::string& ours) {
  std::vector<std::string> names;
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return names;
  }
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != ours && isRecordOf(name, host, port, user)) names.push_back(name);
  }
  closedir(listing);
  return names;
}

// What makes a folder (or a file in it) not to be trusted: "" when nothing does.
std::string distrust(const struct stat& info, bool folder) {
  if (info.st_uid != geteuid()) {
    return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  }
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return folder ? "is not a folder" : "is not a regular file";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("can be written by others than its owner (mode ") + mode + ")";
  }
  return "";
}

Error notUsed(const std::string& folder, const std::string& why) {
  return Error(Error::Kind::kRecord, "the state folder " + folder + " is not used in this run",
               why);
}

}  // namespace

std::string accountName(const std::string& host, int port, const std::string& user) {
  std::string out;
  appendEscaped(lowerAscii(host), &out);
  out.push_back(',');
  appendEscaped(std::to_string(accountPort(port)), &out);
  out.push_back(',');
  appendEscaped(user, &out);
  return out;
}

Error openAccountState(const std::string& folder, const std::string& host, int port,
                       const std::string& user, AccountState* state) {
  *state = AccountState();
  if (folder.empty()) return Error(Error::Kind::kRecord, "no state folder", "HOME is not set");
  Error error = platform::makeFolders(folder, 0700);
  if (error.failed()) {
    return Error(Error::Kind::kRecord, "the state folder " + folder + " cannot be made",
                 platform::errorText(error.errnoValue()), error.errnoValue());
  }
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!dir.valid() || fstat(dir.get(), &info) != 0) {
    return Error(Error::Kind::kRecord, "the state folder " + folder + " cannot be opened",
                 platform::errorText(errno), errno);
  }
  // Whoever else can write there could plant a record, and with it have messages deleted from
  // the server that were never filed.
  std::string why = distrust(info, true);
  if (!why.empty()) return notUsed(folder, "it " + why);

  const std::string account = accountName(host, port, user);
  const std::string lockName = account + LOCK_SUFFIX;
  const std::string recordName = account + RECORD_SUFFIX;
  std::vector<std::string> carried = otherNames(dir.get(), host, port, user, recordName);
  std::vector<std::string> files = carried;
  files.push_back(lockName);
  files.push_back(recordName);
  // The folder is this user's and no one else's to write, so what is checked here stays so.
  for (const std::string& file : files) {
    if (fstatat(dir.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    why = distrust(info, false);
    if (!why.empty()) return notUsed(folder, "its file " + file + " " + why);
  }

  error = state->lock.take(dir.get(), lockName, folder + "/" + lockName);
  // Without the lock another run may be writing the record: it is neither read nor written.
  if (error.failed()) return error;
  return StateRecord::load(std::move(dir), folder, recordName, carried, &state->record);
}
