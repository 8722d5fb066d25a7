#include "header_scanner.h"

#include <string.h>

#include <algorithm>

namespace {

std::string field(const std::string& message, const char* prefix, const char* fallback) {
  size_t start = message.find(prefix);
  if (start == std::string::npos) return fallback;
  start += strlen(prefix);
  size_t end = start;
  while (end < message.size() && message[end] != '\r' && message[end] != '\n') ++end;
  return message.substr(start, end - start);
}

}  // namespace

HeaderScanner::HeaderScanner()
    : fields_{{"From: ", "Unknown fromAddress"},
              {"Reply-To: ", "Unknown replyToAddress"},
              {"Subject: ", "Unknown Subject"}} {}

void HeaderScanner::take(Field* field, const char* data, size_t length) {
  size_t end = 0;
  while (end < length && data[end] != '\r' && data[end] != '\n') ++end;
  field->value.append(data, end);
  field->ended = end < length;
}

void HeaderScanner::scan(const char* data, size_t length) {
  for (Field& field : fields_) {
    if (field.found) {
      if (!field.ended) take(&field, data, length);
      continue;
    }
    // A prefix may begin in the bytes kept from before and end in these. A match found there
    // comes before any that lies wholly in these bytes.
    size_t prefixLength = strlen(field.prefix);
    std::string joint = tail_;
    joint.append(data, std::min(length, prefixLength - 1));
    size_t at = joint.find(field.prefix);
    size_t valueStart;
    if (at != std::string::npos) {
      valueStart = at + prefixLength - tail_.size();
    } else {
      const void* hit = memmem(data, length, field.prefix, prefixLength);
      if (hit == nullptr) continue;
      valueStart = static_cast<size_t>(static_cast<const char*>(hit) - data) + prefixLength;
    }
    field.found = true;
    take(&field, data + valueStart, length - valueStart);
  }
  // Keep what a prefix split by the next part could begin with: one byte fewer than the longest.
  const size_t keep = strlen("Reply-To: ") - 1;
  if (length >= keep) {
    tail_.assign(data + length - keep, keep);
  } else {
    tail_.append(data, length);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
}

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
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' + 10 : c - 'a' + 10); };
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '=' && i + 2 < text.size() && isHexish(text[i + 1]) && isHexish(text[i + 2])) {
      result.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
      i += 3;
    } else {
      result.push_back(text[i]);
      ++i;
    }
  }
  return result;
}
