// A POP3 server for trying mailtrawl by hand: it serves the files of one folder as a mailbox on
// 127.0.0.1 and ends after a given number of connections, or at SIGTERM or SIGINT. The mailbox
// is one for all connections: what a session deleted (at its QUIT) is gone for the next one.
//
//   demo_pop3_server --dir DIR --user U --pass P [--port N] [--port-file FILE] [--connections K]
//                    [--save-left FOLDER]
//
// With --save-left, the messages still in the mailbox when the server ends are written to
// FOLDER (which must exist), one file each, named 1, 2, ... in mailbox order, as served (CR LF
// line ends, not dot-stuffed): what a check can compare with what a client filed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_pop3_server.h"

namespace {

const char kUsage[] =
    "Usage: demo_pop3_server --dir DIR --user U --pass P [--port N] [--port-file FILE] "
    "[--connections K] [--save-left FOLDER]\n";

bool parseInt(const std::string& text, int low, int high, int* value) {
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result < low || result > high) return false;
  *value = result;
  return true;
}

// Mail files written by hand or by tools usually end their lines with LF alone; POP3 carries
// CR LF.
std::string toCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Every regular file of `dir` in name order, as message texts. False when the folder or one of
// its files cannot be read.
bool loadMailbox(const std::string& dir, std::vector<std::string>* messages) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    struct stat info;
    if (stat((dir + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return false;
    messages->push_back(toCrLf(text.str()));
  }
  return true;
}

// Writes each message to folder/1, folder/2, ... False when one cannot be written.
bool saveMailbox(const std::string& folder, const std::vector<std::string>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    std::ofstream out(folder + "/" + std::to_string(i + 1), std::ios::binary | std::ios::trunc);
    out << messages[i];
    if (!out.flush()) return false;
  }
  return true;
}

// Writes the port under a temporary name first, so that a script that waits for the file never
// reads it half written.
bool writePortFile(const std::string& path, int port) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string portFile;
  std::string saveLeft;
  FakePop3Server::Options options;
  options.greeting = "+OK demo POP3 server ready\r\n";
  bool haveUser = false;
  bool havePass = false;
  int connections = 1;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cout << "Error: " << flag << " needs a value.\n" << kUsage;
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--dir") {
      dir = value;
    } else if (flag == "--user") {
      options.user = value;
      haveUser = true;
    } else if (flag == "--pass") {
      options.pass = value;
      havePass = true;
    } else if (flag == "--save-left") {
      saveLeft = value;
    } else if (flag == "--port-file") {
      portFile = value;
    } else if (flag == "--port") {
      if (!parseInt(value, 0, 65535, &options.port)) {
        std::cout << "Error: bad port \"" << value << "\".\n";
        return 2;
      }
    } else if (flag == "--connections") {
      if (!parseInt(value, 1, 1000000, &connections)) {
        std::cout << "Error: bad connection count \"" << value << "\".\n";
        return 2;
      }
    } else {
      std::cout << "Error: unknown option " << flag << ".\n" << kUsage;
      return 2;
    }
  }
  if (dir.empty() || !haveUser || !havePass) {
    std::cout << "Error: --dir, --user and --pass are required.\n" << kUsage;
    return 2;
  }
  if (!loadMailbox(dir, &options.mailbox)) {
    std::cout << "Error: cannot read the mail folder " << dir << ".\n";
    return 1;
  }
  options.address = "127.0.0.1";

  // Blocked before the server thread starts, so that the thread inherits the mask and the
  // signals reach only the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakePop3Server server(options);
  if (!server.start()) {
    std::cout << "Error: cannot listen on 127.0.0.1:" << options.port << ".\n";
    return 1;
  }
  if (!portFile.empty() && !writePortFile(portFile, server.port())) {
    std::cout << "Error: cannot write the port file " << portFile << ".\n";
    return 1;
  }
  std::cout << "demo POP3 server on 127.0.0.1:" << server.port() << std::endl;

  const timespec tick = {0, 50 * 1000 * 1000};
  while (server.served() < connections) {
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
  }
  server.stop();
  if (!saveLeft.empty() && !saveMailbox(saveLeft, server.mailbox())) {
    std::cout << "Error: cannot write the messages left to " << saveLeft << ".\n";
    return 1;
  }
  return 0;
}
