// The login of a session (Pop3, see pop3.h): STLS when asked for, then USER and PASS, or AUTH
// with a SASL mechanism and, when AUTH is refused at once, CAPA to tell why.
#include "pop3.h"

#include <strings.h>

#include <cctype>

#include "platform.h"
#include "reply_line.h"
#include "sasl.h"
#include "transcript.h"

using reply_line::shown;

bool Pop3::sendUserId() {
  transcript::echo(commandLine(Command::USER, 0) + "\r\n");
  return send(Command::USER) && recvCommand();
}

bool Pop3::sendPasswd() {
  transcript::echo("PASS ********\r\n");
  return send(Command::PASS) && recvCommand();
}

void Pop3::useLogin(TlsMode tls, AuthMechanism auth, const TlsTrust& trust) {
  startTls_ = tls == TlsMode::kStartTls;
  auth_ = auth;
  connection_.setTls(tls == TlsMode::kImplicit, trust);
}

bool Pop3::login() {
  if (startTls_) {
    transcript::echo("STLS\r\n");
    if (!send(Command::STLS)) return false;
    std::string reply;
    if (!readReply(&reply)) return false;
    if (!checkOK(reply)) {
      // A server without STLS will not have it next time either.
      report(Error(Error::Kind::kUnavailable,
                   "the server refused STLS, so no user name or password was sent",
                   "write tls implicit and port 995 if the server offers POP3S, or tls none to "
                   "send the password unprotected"));
      return false;
    }
    Error error = connection_.startTls();
    if (error.failed()) {
      broken_ = true;
      tlsBroken_ = true;
      brokenReason_ = error.text();
      // A certificate refused says what to do already.
      report(Error(error.kind(), "STLS: " + error.text(),
                   error.kind() == Error::Kind::kUnavailable
                       ? "no user name or password was sent"
                       : "no user name or password was sent; for a server with a certificate of "
                         "its own write ca-file \"/path/ca.pem\" or tls-fingerprint "
                         "SHA256:<digest>"));
      return false;
    }
  }
  if (auth_ == AuthMechanism::kUser) return sendUserId() && sendPasswd();
  return sendAuth();
}

bool Pop3::sendAuth() {
  transcript::echo(commandLine(Command::AUTH, 0) + "\r\n");
  std::string reply;
  if (!send(Command::AUTH) || !readReply(&reply)) return false;
  if (!sasl::isContinuation(reply)) return checkOK(reply) || authRefused();
  transcript::echo("********\r\n");
  reply.clear();
  if (!send(Command::AUTH_RESPONSE) || !readReply(&reply)) return false;
  if (!sasl::isContinuation(reply)) return checkOK(reply);
  // A challenge after the response explains the failure; the exchange ends with "*".
  size_t end = reply.find_last_not_of("\r\n");
  std::string reason = sasl::challengeReason(
      sasl::base64Decode(reply.substr(2, end == std::string::npos ? 0 : end - 1)));
  transcript::echo("*\r\n");
  if (send(Command::AUTH_CANCEL)) {
    std::string ignored;
    readReply(&ignored);
  }
  transcript::error(
      Error(Error::Kind::kLogin, "AUTH " + sasl::mechanismName(auth_) + " refused",
            "the server says " + (reason.empty() ? std::string("nothing more") : reason) +
                "; check the user name and get a fresh token from the password-command"));
  return false;
}

bool Pop3::authRefused() {
  bool listed = false;
  bool user = false;
  std::vector<std::string> sasl;
  if (!askCapabilities(&listed, &sasl, &user)) return false;
  const std::string mechanism = sasl::mechanismName(auth_);
  for (const std::string& offered : sasl) {
    if (strcasecmp(offered.c_str(), mechanism.c_str()) == 0) {
      // Offered, and refused all the same: a login refusal, as the echoed reply says.
      transcript::fail(Error::Kind::kLogin);
      return false;
    }
  }
  // What the settings can say instead, of what the server offers.
  std::vector<std::string> instead;
  std::string offers;
  for (const std::string& offered : sasl) {
    // Its bytes as an echoed line shows them: the server chose them.
    offers += (offers.empty() ? "" : " ") + shown(offered);
    for (const char* known : {"PLAIN", "XOAUTH2", "OAUTHBEARER"}) {
      if (strcasecmp(offered.c_str(), known) == 0) {
        std::string name = known;
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        instead.push_back("auth " + name);
      }
    }
  }
  if (user || !listed) instead.push_back("auth user (USER and PASS)");
  std::string said = !listed        ? "it refused CAPA, so it names none"
                     : sasl.empty() ? "it names none"
                                    : "it offers " + offers;
  std::string write;
  for (size_t i = 0; i < instead.size(); ++i) {
    write += (i == 0 ? "" : i + 1 == instead.size() ? " or " : ", ") + instead[i];
  }
  report(Error(Error::Kind::kUnavailable,
               "the server does not offer AUTH " + mechanism + ", so no password or token was sent",
               said + (write.empty() ? "; none of them is a login mailtrawl knows"
                                     : "; write " + write + " in the settings")));
  return false;
}

bool Pop3::askCapabilities(bool* listed, std::vector<std::string>* sasl, bool* user) {
  transcript::echo("CAPA\r\n");
  std::string reply;
  if (!send(Command::CAPA) || !readReply(&reply)) return false;
  *listed = checkOK(reply);
  if (!*listed) return true;
  // The listing, a capability a line up to a line holding ".", is bound like a reply: each line
  // within the reply's length and time, and no more lines than CAPA_MAX_LINES.
  for (int lines = 0;; ++lines) {
    std::string line;
    Error error =
        connection_.recvLine(&line, MAX_REPLY_LENGTH, lastDoneMs_ + connection_.getTimeoutMs());
    bool endLine = !error.failed() && (line == ".\r\n" || line == ".\n");
    if (!error.failed() && !endLine && lines >= CAPA_MAX_LINES) {
      error = Error(Error::Kind::kProtocol,
                    "it goes on past " + std::to_string(CAPA_MAX_LINES) + " lines");
    }
    if (error.failed()) {
      breakOff(error);
      report(Error(error.kind(), "the CAPA listing did not arrive whole", brokenReason_));
      return false;
    }
    lastDoneMs_ = platform::nowMs();
    transcript::echo(shown(line));
    if (endLine) return true;
    // "SASL PLAIN XOAUTH2", "USER": a name, then its arguments, blank-separated.
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
      size_t end = line.find_first_of(" \t\r\n", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
    if (words.empty()) continue;
    if (strcasecmp(words[0].c_str(), "USER") == 0) *user = true;
    if (strcasecmp(words[0].c_str(), "SASL") == 0) sasl->assign(words.begin() + 1, words.end());
  }
}
