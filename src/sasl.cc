#include "sasl.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

// Overwrites a text that held a secret before its memory goes back.
void wipe(std::string* text) {
  std::fill(text->begin(), text->end(), '\0');
  text->clear();
}

}  // namespace

namespace sasl {

bool isContinuation(const std::string& reply) {
  return reply.size() >= 2 && reply[0] == '+' &&
         (reply[1] == ' ' || reply[1] == '\r' || reply[1] == '\n');
}

std::string base64Encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

std::string base64Decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return "";
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return "";
  size_t size = static_cast<size_t>(length);
  // EVP_DecodeBlock counts the padding as bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  bytes.resize(std::min(size, bytes.size()));
  return bytes;
}

std::string challengeReason(const std::string& json) {
  std::string reason;
  size_t key = json.find("\"status\"");
  if (key != std::string::npos) {
    size_t colon = json.find(':', key);
    size_t open = colon == std::string::npos ? colon : json.find_first_not_of(" \t", colon + 1);
    if (open != std::string::npos) {
      size_t close = json[open] == '"' ? json.find('"', open + 1) : json.find_first_of(",}", open);
      size_t from = json[open] == '"' ? open + 1 : open;
      if (close != std::string::npos) reason = json.substr(from, close - from);
    }
  }
  if (reason.empty()) reason = json;
  std::string printable;
  for (char c : reason) {
    if (printable.size() >= 200) break;
    if (c >= 0x20 && c < 0x7f) printable.push_back(c);
  }
  return printable;
}

std::string saslName(const std::string& name) {
  std::string text;
  for (char c : name) {
    if (c == ',') {
      text += "=2C";
    } else if (c == '=') {
      text += "=3D";
    } else {
      text.push_back(c);
    }
  }
  return text;
}

std::string mechanismName(AuthMechanism auth) {
  switch (auth) {
    case AuthMechanism::kPlain:
      return "PLAIN";
    case AuthMechanism::kXoauth2:
      return "XOAUTH2";
    case AuthMechanism::kOauthBearer:
      return "OAUTHBEARER";
    case AuthMechanism::kUser:
      break;
  }
  return "";
}

std::string authResponse(AuthMechanism auth, const std::string& userId, const std::string& passwd,
                         const std::string& hostName, int portNumber) {
  std::string message;
  switch (auth) {
    case AuthMechanism::kPlain:
      // RFC 4616: no authorization identity, the user, the password.
      message = std::string(1, '\0') + userId + std::string(1, '\0') + passwd;
      break;
    case AuthMechanism::kXoauth2:
      message = "user=" + userId + "\x01" + "auth=Bearer " + passwd + "\x01\x01";
      break;
    case AuthMechanism::kOauthBearer:
      // RFC 7628: the GS2 header, then host, port and the token, each ended by ^A.
      message = "n,a=" + saslName(userId) + ",\x01host=" + hostName +
                "\x01port=" + std::to_string(portNumber) + "\x01" + "auth=Bearer " + passwd +
                "\x01\x01";
      break;
    case AuthMechanism::kUser:
      break;
  }
  std::string response = base64Encode(message);
  wipe(&message);
  return response;
}

}  // namespace sasl
