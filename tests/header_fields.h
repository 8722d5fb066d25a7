// Header values found in a whole message text at once: the plain search that the header scanner
// must agree with however the text is cut into parts, and the =XY decoder of the same field rules.
#ifndef MAILTRAWL_TESTS_HEADER_FIELDS_H_
#define MAILTRAWL_TESTS_HEADER_FIELDS_H_

#include <string>

// The value after the first occurrence of the prefix ("From: ", "To: ", "Reply-To: ",
// "Subject: ") anywhere in the message, up to the next CR or LF or the end of the text, cut as
// the scanner cuts it; the fallback text ("Unknown fromAddress", ...) when it never occurs.
std::string getFromAddress(const std::string& message);
std::string getToAddress(const std::string& message);
std::string getReplyToAddress(const std::string& message);
std::string getSubject(const std::string& message);

// Decodes =XY hexadecimal escapes; anything else is copied unchanged.
std::string unEscape(const std::string& text);
bool isHexish(char c);

#endif  // MAILTRAWL_TESTS_HEADER_FIELDS_H_
