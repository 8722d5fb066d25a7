// Fetch benchmark: mailtrawl fetching N messages of S bytes from the bundled POP3 server into a
// fresh folder, beside the time the same server needs to send the same bytes to a client that
// pipelines every RETR and throws the data away (the transfer limit). Both run alternately in
// the same process run, so the ratios hold on a noisy machine.
//
//   build/fetch_bench            the standard cases (1,000 and 10,000 x 10 KB, 1 x 50 MB)
//   build/fetch_bench N SIZE     one case of N messages of SIZE bytes
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fake_pop3_server.h"

#ifndef MAILTRAWL_BINARY_PATH
#define MAILTRAWL_BINARY_PATH "build/mailtrawl"
#endif

namespace {

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Logs in, sends every RETR at once from a second thread, and reads until `count` terminator
// lines have come. Returns the wall time, or -1 on failure.
double transferLimit(int port, int count, const std::string& user, const std::string& pass) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double start = nowSeconds();
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  std::string commands = "USER " + user + "\r\nPASS " + pass + "\r\n";
  for (int n = 1; n <= count; ++n) commands += "RETR " + std::to_string(n) + "\r\n";
  commands += "QUIT\r\n";
  std::thread writer([&] { sendAll(fd, commands); });

  std::vector<char> buffer(1 << 16);
  // Terminators are "\r\n.\r\n"; keep the last four bytes of every chunk to match across them.
  std::string tail;
  int seen = 0;
  bool ok = true;
  while (seen < count) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    std::string chunk = tail + std::string(buffer.data(), static_cast<size_t>(got));
    size_t at = 0;
    while ((at = chunk.find("\r\n.\r\n", at)) != std::string::npos) {
      ++seen;
      at += 3;
    }
    tail = chunk.size() > 4 ? chunk.substr(chunk.size() - 4) : chunk;
  }
  double elapsed = nowSeconds() - start;
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  return ok ? elapsed : -1;
}

Launched runMailtrawl(const std::string& home) {
  return launch(getuid(), getgid(), home, {MAILTRAWL_BINARY_PATH},
                {"HOME=" + home, "PATH=/usr/bin:/bin"});
}

size_t countFiles(const std::string& folder) {
  std::string command = "find '" + folder + "' -maxdepth 1 -type f | wc -l";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  size_t count = 0;
  if (fscanf(pipe, "%zu", &count) != 1) count = 0;
  pclose(pipe);
  return count;
}

struct CaseResult {
  int count;
  size_t size;
  double fetch;     // median wall time of mailtrawl
  double transfer;  // median wall time of the pipelined raw transfer
  long peakKb;      // largest peak resident size of mailtrawl
};

CaseResult runCase(int count, size_t size, int repeats) {
  std::vector<std::string> mailbox;
  mailbox.reserve(static_cast<size_t>(count));
  for (int n = 1; n <= count; ++n) mailbox.push_back(benchMessage(size, n, "\r\n"));

  FakePop3Server::Options options;
  options.user = "bench";
  options.pass = "bench-password";
  options.mailbox = mailbox;
  FakePop3Server server(options);
  if (!server.start()) {
    fprintf(stderr, "cannot start the POP3 server\n");
    exit(2);
  }

  char base[] = "/tmp/mailtrawl-bench-XXXXXX";
  if (mkdtemp(base) == nullptr) exit(2);
  std::string home = base;
  mkdir((home + "/.config").c_str(), 0755);

  std::vector<double> fetches, transfers;
  long peakKb = 0;
  for (int r = 0; r < repeats; ++r) {
    server.setMailbox(mailbox);
    transfers.push_back(transferLimit(server.port(), count, options.user, options.pass));

    std::string folder = home + "/mail-" + std::to_string(r);
    mkdir(folder.c_str(), 0755);
    std::ofstream(home + "/.config/mailtrawl.settings")
        << "\"127.0.0.1\" " << server.port() << "\n\"" << options.user << "\"\n\"" << options.pass
        << "\"\n\"" << folder << "/\"\n0\n";
    chmod((home + "/.config/mailtrawl.settings").c_str(), 0600);
    server.setMailbox(mailbox);
    Launched run = runMailtrawl(home);
    size_t files = countFiles(folder);
    if (files != static_cast<size_t>(count) || !server.mailbox().empty()) {
      fprintf(stderr, "run %d: %zu files filed, %zu messages left on the server\n", r, files,
              server.mailbox().size());
      exit(2);
    }
    fetches.push_back(run.seconds);
    peakKb = std::max(peakKb, run.peakKb);
    std::string clean = "rm -rf '" + folder + "'";
    if (system(clean.c_str()) != 0) exit(2);
  }
  std::string clean = "rm -rf '" + home + "'";
  if (system(clean.c_str()) != 0) exit(2);
  std::sort(fetches.begin(), fetches.end());
  std::sort(transfers.begin(), transfers.end());
  return {count, size, fetches[fetches.size() / 2], transfers[transfers.size() / 2], peakKb};
}

void print(const CaseResult& r) {
  double mb = static_cast<double>(r.count) * static_cast<double>(r.size) / 1e6;
  printf(
      "%6d x %9zu B  fetch %8.3f s  %9.0f msg/s  %7.1f MB/s  peak %7.1f MB  "
      "transfer %7.3f s  ratio %5.2f\n",
      r.count, r.size, r.fetch, r.count / r.fetch, mb / r.fetch, r.peakKb / 1024.0, r.transfer,
      r.fetch / r.transfer);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  startLauncher();
  if (argc == 3) {
    print(runCase(atoi(argv[1]), static_cast<size_t>(atol(argv[2])), 3));
    return 0;
  }
  CaseResult small = runCase(1000, 10 * 1024, 5);
  print(small);
  CaseResult many = runCase(10000, 10 * 1024, 3);
  print(many);
  CaseResult big = runCase(1, 50 * 1000 * 1000, 3);
  print(big);

  double flat = (many.fetch / many.count) / (small.fetch / small.count);
  double bigRatio = big.fetch / big.transfer;
  double memory = big.peakKb * 1024.0 / static_cast<double>(big.size);
  printf("\ncost per message, 10,000 vs 1,000: %.2fx (target <= 1.2x)\n", flat);
  printf(
      "one 50 MB message: %.2fx its raw transfer (target <= 2x), peak memory %.2fx its size "
      "(target < 1.5x)\n",
      bigRatio, memory);
  return 0;
}
