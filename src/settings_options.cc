#include "settings_options.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const OptionName kOptions[kOptionCount] = {
    {"tls", "implicit, starttls or none"},
    {"auth", "user, plain, xoauth2 or oauthbearer"},
    {"password-command", "a shell command in double quotes"},
    {"ca-file", "the path of a file of PEM certificates"},
    {"tls-fingerprint", "SHA256: and the 64 hex digits of the server certificate's digest"},
    {"keep-days", "a number of days from 1 to 36500"},
};

std::string lineText(long line) { return "line " + std::to_string(line); }

std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

std::string optionNames() {
  std::vector<std::string> names;
  for (const OptionName& option : kOptions) names.push_back(option.name);
  return listed(names);
}

std::string aValueOf(const std::string& name) {
  bool vowel = !name.empty() && std::string("aeiou").find(name[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + name + " value";
}

OptionLine parseOptionLine(const std::string& text, long line) {
  OptionLine parsed;
  size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  size_t nameEnd = at;
  while (nameEnd < text.size() && !isBlank(text[nameEnd])) ++nameEnd;
  parsed.name = text.substr(at, nameEnd - at);
  at = nameEnd;
  while (at < text.size() && isBlank(text[at])) ++at;
  size_t end = text.size();
  while (end > at && isBlank(text[end - 1])) --end;
  const std::string value = "the " + parsed.name + " value";
  if (at == end) {
    parsed.what = "has " + parsed.name + " without a value";
  } else if (text[at] == '"') {
    size_t close = text.find('"', at + 1);
    if (close == std::string::npos) {
      parsed.what = "has an unclosed double quote";
      parsed.where = lineText(line) + ", " + value + " has no closing double quote";
    } else if (close + 1 != end) {
      parsed.what = "has more after a closing double quote";
      parsed.where = lineText(line) + ", only blanks may follow " + value;
    } else {
      parsed.value = text.substr(at + 1, close - at - 1);
    }
  } else {
    parsed.value = text.substr(at, end - at);
    if (parsed.value.find_first_of(" \t") != std::string::npos) {
      parsed.what = "has " + aValueOf(parsed.name) + " with blanks";
      parsed.where = lineText(line) + "; put it in double quotes";
    } else if (parsed.value.find('"') != std::string::npos) {
      parsed.what = "has a double quote inside a value";
      parsed.where = lineText(line) + ", in " + value;
    }
  }
  return parsed;
}

std::string parseFingerprint(const std::string& text) {
  static const char kPrefix[] = "SHA256:";
  const size_t prefixLength = sizeof kPrefix - 1;
  if (text.size() < prefixLength || strncasecmp(text.c_str(), kPrefix, prefixLength) != 0) {
    return "";
  }
  std::string digest;
  int half = -1;
  for (size_t i = prefixLength; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      if (half >= 0) return "";  // a colon between the two digits of a byte
      continue;
    }
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return "";
    if (half < 0) {
      half = digit;
    } else {
      digest.push_back(static_cast<char>(half * 16 + digit));
      half = -1;
    }
  }
  return half < 0 && digest.size() == 32 ? digest : "";
}

bool isLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0 || strcasecmp(host.c_str(), "localhost.") == 0) {
    return true;
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, host.c_str(), address) == 1 &&
         std::equal(address, address + 16, kLoopback6);
}
