// The settings reader on any bytes: read from a file and from a stream of the same bytes it
// must agree (the file is read through our own stream buffer, the stream is the standard
// library's), what it accepts must be usable (every value within its bound), what it refuses it
// says in one line, and a byte order mark in front of the bytes changes nothing, not even the
// line numbers of the message.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "fuzz_input.h"
#include "settings.h"

namespace {

// One file for the whole run, rewritten for every input.
const std::string& scratchFile() {
  static const std::string path = [] {
    const char* dir = getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") +
                       "/mailtrawl-settings-fuzz-XXXXXX";
    int fd = mkstemp(&name[0]);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    return name;
  }();
  return path;
}

std::string describe(const Settings& settings) {
  return settings.getHostName() + "|" + std::to_string(settings.getPortNumber()) + "|" +
         settings.getUserId() + "|" + settings.getPasswd() + "|" + settings.getEmailDir() + "|" +
         (settings.getLeaveOnServer() ? "1" : "0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string& path = scratchFile();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  close(fd);

  Settings fromFile(path);
  std::istringstream stream(text);
  Settings fromStream(stream);

  FUZZ_CHECK(fromFile.getPath() == path);
  FUZZ_CHECK(fromFile.isValid() == fromStream.isValid());
  FUZZ_CHECK(fromFile.error().line() == fromStream.error().line());
  FUZZ_CHECK(fromFile.isValid() != fromFile.error().failed());
  if (fromFile.isValid()) {
    FUZZ_CHECK(describe(fromFile) == describe(fromStream));
    for (const std::string* value : {&fromFile.getHostName(), &fromFile.getUserId(),
                                     &fromFile.getPasswd(), &fromFile.getEmailDir()}) {
      size_t limit =
          value == &fromFile.getPasswd() ? OPTION_VALUE_MAX_LENGTH : SETTING_MAX_LENGTH - 1;
      // A mail folder of "~/..." is held with $HOME in place of the "~": the file's value kept
      // to its limit, the folder longer by what HOME adds.
      const char* home = getenv("HOME");
      if (value == &fromFile.getEmailDir() && home != nullptr) limit += strlen(home);
      FUZZ_CHECK(value->size() <= limit);
      FUZZ_CHECK(value->find('"') == std::string::npos);
    }
  } else {
    const std::string line = fromFile.error().line();
    FUZZ_CHECK(line.compare(0, 26, "Error: mailtrawl.settings ") == 0);
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
  }

  static const char kMark[] = "\xEF\xBB\xBF";
  if (text.compare(0, 3, kMark) != 0) {
    std::istringstream marked(kMark + text);
    Settings fromMarked(marked);
    FUZZ_CHECK(fromMarked.error().line() == fromStream.error().line());
    FUZZ_CHECK(!fromMarked.isValid() || describe(fromMarked) == describe(fromStream));
  }
  return 0;
}
