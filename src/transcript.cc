#include "transcript.h"

#include <iostream>

namespace transcript {

void echo(const std::string& text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

void error(const Error& error) {
  if (error.failed()) echo(error.line());
}

}  // namespace transcript
