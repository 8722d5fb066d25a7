/*
 * Finds header values by plain substring search over a complete message and decodes =XY escapes in
 * one pass. The four getters differ only in the prefix and fallback they hand to one shared
 * helper.
 */
#include "header_fields.h"

#include <algorithm>
#include <cstring>

#include "header_scanner.h"

namespace {

std::string field(const std::string& message, const char* prefix, const char* fallback) {
  // The match is not tied to a line start: "Delivered-To: d@x" ahead of "To: t@x" yields d@x.
  size_t start = message.find(prefix);
  if (start == std::string::npos) return fallback;
  start += strlen(prefix);
  size_t end = start;
  while (end < message.size() && message[end] != '\r' && message[end] != '\n') ++end;
  // A prefix that ends the text leaves start at size(), so the value is empty, not the fallback.
  std::string value = message.substr(start, end - start);
  value.resize(cutLength(value, MAX_HEADER_VALUE_LENGTH));
  return value;
}

}  // namespace

std::string getFromAddress(const std::string& message) {
  return field(message, "From: ", "Unknown fromAddress");
}

std::string getToAddress(const std::string& message) {
  return field(message, "To: ", "Unknown toAddress");
}

std::string getReplyToAddress(const std::string& message) {
  return field(message, "Reply-To: ", "Unknown replyToAddress");
}

std::string getSubject(const std::string& message) {
  return field(message, "Subject: ", "Unknown Subject");
}

bool isHexish(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string unEscape(const std::string& text) {
  // Needs a digit isHexish accepts; the comparisons rely on ASCII order, digits before capitals
  // before small letters.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' + 10 : c - 'a' + 10); };
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '=' && i + 2 < text.size() && isHexish(text[i + 1]) && isHexish(text[i + 2])) {
      // "=3D" gives 3 * 16 + 13 = 61, '='; the result is not scanned again, so "=3D41" becomes
      // "=41".
      result.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
      i += 3;
    } else {
      result.push_back(text[i]);
      ++i;
    }
  }
  return result;
}
