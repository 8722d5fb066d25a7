// The SASL side of a login with AUTH: the mechanisms' names and responses (PLAIN, XOAUTH2,
// OAUTHBEARER), base64, and the reason a server gives in a failure challenge. Free functions,
// so that each can be tried alone.
#ifndef MAILTRAWL_SASL_H_
#define MAILTRAWL_SASL_H_

#include <string>

#include "settings.h"

namespace sasl {

// A SASL continuation: "+" alone or "+" and a blank, then base64 (never "+OK").
bool isContinuation(const std::string& reply);

std::string base64Encode(const std::string& bytes);
// The bytes of base64 `text` ("" when it is not base64).
std::string base64Decode(const std::string& text);

// The "status" of a JSON error (RFC 7628) as a printable text, or the whole challenge's
// printable bytes when it has none; at most 200 bytes of either.
std::string challengeReason(const std::string& json);

// A name in the GS2 header of OAUTHBEARER: "," and "=" written as "=2C" and "=3D".
std::string saslName(const std::string& name);

// The mechanism's name, as AUTH sends it; "" for kUser.
std::string mechanismName(AuthMechanism auth);
// The response for AUTH with `auth`, base64, as the server reads it: the user and the password
// (or access token), and for OAUTHBEARER the server's host name and port as well.
std::string authResponse(AuthMechanism auth, const std::string& userId, const std::string& passwd,
                         const std::string& hostName, int portNumber);

}  // namespace sasl

#endif  // MAILTRAWL_SASL_H_
