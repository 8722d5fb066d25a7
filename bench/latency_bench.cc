// Latency benchmark: mailtrawl, mpop and a lower bound fetch and delete a private Dovecot mailbox
// through a proxy that delays each direction by a one-way delay D, as a distant server would.
// The lower bound ("floor") is the benchmarks' pipelined client (bench_util.h), writing each
// text to a file of its own: it logs in lock-step, then asks for everything in one batch (every
// LIST and RETR and a second STAT), then, once that STAT's reply came, sends every DELE and QUIT
// at once. The tools take turns in one run, so the ratios hold on a noisy machine, and the proxy
// counts each one's round trips.
//
//   build/latency_bench                 every case: 100 x 10 KB and 10 x 2 MB at D = 0, 1, 10
//                                       and 50 ms; 500 x 10 KB and 20 x 2 MB at D = 0
//   build/latency_bench --case 100x10KB [--delay 50] [--runs 3]
//                                       one case (at its standard delays, or at the one given)
//   build/latency_bench --direct        the D = 0 cases without the proxy, for the proxy's own
//                                       cost (round trips are not counted then)
//   build/latency_bench --case 1200x1MB more than the length limit of 1 GiB at D = 50 ms; only
//                                       when asked for
//   ... --mailtrawl PATH                runs another build of mailtrawl in its place
//
// Installs mpop with apt-get when it is missing; needs root (Dovecot's mail user, and the tools
// run as nobody as in compare_bench).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "delay_proxy.h"
#include "dovecot.h"
#include "platform.h"
#include "unique_fd.h"
#include "test_util.h"

namespace {

// Every run of a tool ends by itself well within this, or is killed and the benchmark stops.
const int RUN_LIMIT_SECONDS = 120;
// How long the proxy may take to close a connection after the client ended.
const int PROXY_IDLE_MS = 30000;

const size_t KB = 1024;
const size_t MB = 1024 * 1024;

struct Case {
  const char* name;
  int count;
  size_t size;
  std::vector<double> delays;  // the standard delays in milliseconds
  // Run only when --case names it: it takes minutes.
  bool onlyWhenAsked = false;
};

const Case CASES[] = {
    {"100x10KB", 100, 10 * KB, {0, 1, 10, 50}},
    {"10x2MB", 10, 2 * MB, {0, 1, 10, 50}},
    {"500x10KB", 500, 10 * KB, {0}},
    {"20x2MB", 20, 2 * MB, {0}},
    // A mailbox over the length limit of one message (1 GiB), behind a round trip of 100 ms.
    {"1200x1MB", 1200, MB, {50}, true},
};

// The mailtrawl that runs: this build's, or another (--mailtrawl PATH) to compare builds.
std::string mailtrawlPath = MAILTRAWL_BINARY_PATH;

std::string caseLabel(const Case& c) {
  return std::to_string(c.count) + " x " +
         (c.size >= MB ? std::to_string(c.size / MB) + " MB" : std::to_string(c.size / KB) + " KB");
}

// Writes `out` and then closes the sending side, while reading everything the peer sends until
// it closes, on a non-blocking socket, by deadline. Neither side can stall the other.
bool exchangeAll(int fd, const std::string& out, std::string* in, double deadline) {
  size_t sent = 0;
  bool shut = false;
  bool ended = false;
  std::vector<char> buffer(64 * KB);
  while (!ended || !shut) {
    if (!shut && sent == out.size()) {
      shutdown(fd, SHUT_WR);
      shut = true;
      continue;
    }
    pollfd entry = {fd, static_cast<short>((ended ? 0 : POLLIN) | (shut ? 0 : POLLOUT)), 0};
    int ready = poll(&entry, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (!shut && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (!ended && (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n == 0) ended = true;
      if (n > 0) in->append(buffer.data(), static_cast<size_t>(n));
    }
  }
  return true;
}

// Waits for `length` bytes by deadline.
bool receiveExactly(int fd, size_t length, std::string* in, double deadline) {
  char buffer[256];
  while (in->size() < length) {
    pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, length - in->size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    in->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool sendAll(int fd, const std::string& data, double deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    pollfd entry = {fd, POLLOUT, 0};
    int ready = poll(&entry, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  return true;
}

std::string randomBytes(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Checks the proxy itself against a peer of its own, at D = 10 ms: a greeting arrives two round
// trips after the connect, a one-byte ping and its echo take one, those count as one round trip
// each, and 4 MB of every byte value pass each way at once, exact and in order. False with *why
// when it is off.
bool checkProxy(std::string* why) {
  const double delayMs = 10;
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackPort(0);
  socklen_t length = sizeof address;
  if (!listener.valid() ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 4) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *why = "cannot listen";
    return false;
  }
  const int pings = 5;
  const std::string toServer = randomBytes(4 * MB, 1);
  const std::string toClient = randomBytes(4 * MB, 2);
  double deadline = nowSeconds() + 30;
  std::string serverGot;
  bool serverOk = false;
  // The peer: the first connection gets a greeting and its pings echoed, the second one a bulk
  // exchange both ways.
  std::thread peer([&] {
    pollfd entry = {listener.get(), POLLIN, 0};
    if (poll(&entry, 1, msUntil(deadline)) <= 0) return;
    UniqueFd first(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!first.valid() || !sendAll(first.get(), "G", deadline)) return;
    for (int i = 0; i < pings; ++i) {
      std::string ping;
      if (!receiveExactly(first.get(), 1, &ping, deadline) ||
          !sendAll(first.get(), ping, deadline)) {
        return;
      }
    }
    first.reset();
    if (poll(&entry, 1, msUntil(deadline)) <= 0) return;
    UniqueFd second(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!second.valid()) return;
    fcntl(second.get(), F_SETFL, fcntl(second.get(), F_GETFL) | O_NONBLOCK);
    serverOk = exchangeAll(second.get(), toClient, &serverGot, deadline);
  });

  DelayProxy proxy(ntohs(address.sin_port));
  bool ok = proxy.start(why);
  proxy.setDelayMs(delayMs);
  double greetingMs = 0;
  double pingMs = 0;
  std::string clientGot;
  if (ok) {
    double start = nowSeconds();
    UniqueFd client = connectLoopback(proxy.port());
    std::string greeting;
    ok = client.valid() && receiveExactly(client.get(), 1, &greeting, deadline);
    greetingMs = (nowSeconds() - start) * 1000;
    double pingStart = nowSeconds();
    for (int i = 0; ok && i < pings; ++i) {
      std::string echo;
      ok = sendAll(client.get(), "p", deadline) &&
           receiveExactly(client.get(), 1, &echo, deadline) && echo == "p";
    }
    pingMs = (nowSeconds() - pingStart) * 1000 / pings;
    client.reset();
    if (!ok) *why = "the greeting or a ping did not come through";
  }
  bool idle = false;
  std::vector<DelayProxy::Session> sessions;
  if (ok) {
    sessions = proxy.takeSessions(PROXY_IDLE_MS, &idle);
    UniqueFd client = connectLoopback(proxy.port());
    ok = client.valid() && exchangeAll(client.get(), toServer, &clientGot, deadline);
    if (!ok) *why = "the bulk exchange did not finish";
  }
  peer.join();
  if (!ok) return false;
  if (!serverOk || serverGot != toServer || clientGot != toClient) {
    *why = "bytes changed on the way: " + std::to_string(serverGot.size()) + " of " +
           std::to_string(toServer.size()) + " to the server, " + std::to_string(clientGot.size()) +
           " of " + std::to_string(toClient.size()) + " to the client, " +
           (serverGot == toServer && clientGot == toClient ? "" : "not ") + "equal";
    return false;
  }
  // Waking up threads adds a little (about a millisecond to a connect, a fraction of one to a
  // round trip on a virtual machine); a delay missing or applied twice shows at once.
  char text[200];
  snprintf(text, sizeof text,
           "greeting after %.1f ms (expected %.0f), ping %.1f ms (expected %.0f)", greetingMs,
           4 * delayMs, pingMs, 2 * delayMs);
  *why = text;
  if (greetingMs < 4 * delayMs || greetingMs > 4.4 * delayMs + 5 || pingMs < 2 * delayMs ||
      pingMs > 2.2 * delayMs + 3) {
    return false;
  }
  if (!idle || sessions.size() != 1 || sessions[0].roundTrips != 1 + pings) {
    *why += ", but " + std::to_string(sessions.empty() ? 0 : sessions[0].roundTrips) +
            " round trips counted (expected " + std::to_string(1 + pings) + ")";
    return false;
  }
  return true;
}

// The texts the floor wrote, with the server's CRLF line ends back to the stored LF, sorted.
std::vector<std::string> floorTexts(const std::string& folder) {
  std::vector<std::string> texts;
  for (const std::string& name : listDir(folder)) {
    std::string wire = readFile(folder + "/" + name);
    std::string text;
    text.reserve(wire.size());
    for (size_t i = 0; i < wire.size(); ++i) {
      if (wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') continue;
      text += wire[i];
    }
    texts.push_back(text);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

size_t countFiles(const std::string& folder) {
  size_t count = 0;
  for (const std::string& name : listDir(folder)) {
    if (name[0] != '.') ++count;
  }
  return count;
}

enum Tool { MAILTRAWL, MPOP, FLOOR, TOOLS };
const char* const TOOL_NAMES[TOOLS] = {"mailtrawl", "mpop", "floor"};

struct Tally {
  std::vector<double> seconds;
  std::vector<double> roundTrips;
  long peakKb = 0;
  std::vector<double> cpuSeconds;
  double longestSilenceMs = 0;
  double longestRun = 0;
};

struct Bench {
  Dovecot* dovecot;
  DelayProxy* proxy;
  passwd user;
  bool direct;  // the tools connect to Dovecot itself, not through the proxy
};

// Runs one tool once over a freshly filled mailbox through the proxy; false (with a message on
// standard error) when it did not fetch and delete everything.
bool runOnce(Tool tool, Tally* tally, const Bench& bench, const std::vector<std::string>& messages,
             const std::vector<std::string>& sortedMessages) {
  Dovecot& dovecot = *bench.dovecot;
  if (!dovecot.messages().empty()) {
    fprintf(stderr, "the mailbox is not empty before a run\n");
    return false;
  }
  for (const std::string& text : messages) {
    if (!dovecot.addMessage(text)) {
      fprintf(stderr, "cannot fill the mailbox\n");
      return false;
    }
  }
  ScopedTempDir scratch;
  const std::string& dir = scratch.path();
  const std::string& user = dovecot.options().user;
  const std::string& password = dovecot.options().password;
  int port = bench.direct ? dovecot.port() : bench.proxy->port();
  double seconds = 0;
  std::string delivered;
  std::string why;
  bool ran = true;
  if (tool == FLOOR) {
    delivered = dir + "/floor";
    mkdir(delivered.c_str(), 0700);
    double start = nowSeconds();
    ran = pipelinedFetch(port, user, password, delivered, start + RUN_LIMIT_SECONDS, &why);
    seconds = nowSeconds() - start;
  } else {
    std::vector<std::string> argv;
    std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (tool == MAILTRAWL) {
      mkdir((dir + "/config").c_str(), 0700);
      mkdir((dir + "/mail").c_str(), 0700);
      writePrivateFile(dir + "/config/mailtrawl.settings",
                       settingsText("127.0.0.1", port, user, password, dir + "/mail/", false));
      argv = {mailtrawlPath};
      env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
      delivered = dir + "/mail";
    } else {
      for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        mkdir((dir + "/Maildir" + sub).c_str(), 0700);
      }
      writePrivateFile(dir + "/mpoprc", "account default\nhost 127.0.0.1\nport " +
                                            std::to_string(port) + "\ntls off\nauth user\nuser " +
                                            user + "\npassword " + password +
                                            "\ndelivery maildir " + dir +
                                            "/Maildir\nkeep off\nuidls_file " + dir + "/uidls\n");
      argv = {"/usr/bin/mpop", "-q", "-C", dir + "/mpoprc"};
      delivered = dir + "/Maildir/new";
    }
    // The tools run as nobody and must own what they write to.
    std::string own = "chown -R " + std::to_string(bench.user.pw_uid) + ":" +
                      std::to_string(bench.user.pw_gid) + " '" + dir + "' && chmod 0755 '" + dir +
                      "'";
    if (system(own.c_str()) != 0) return false;
    Launched run = launch(bench.user.pw_uid, bench.user.pw_gid, dir, argv, env, RUN_LIMIT_SECONDS);
    seconds = run.seconds;
    ran = run.seconds >= 0 && !run.timedOut;
    if (!ran)
      why = run.timedOut ? "killed after " + std::to_string(RUN_LIMIT_SECONDS) + " s" : "not run";
    tally->peakKb = std::max(tally->peakKb, run.peakKb);
    tally->cpuSeconds.push_back(run.cpuSeconds);
  }
  bool idle = false;
  std::vector<DelayProxy::Session> sessions = bench.proxy->takeSessions(PROXY_IDLE_MS, &idle);
  size_t files = countFiles(delivered);
  size_t left = dovecot.messages().size();
  if (!ran || !idle || files != messages.size() || left != 0) {
    fprintf(stderr, "%s: %s%s%zu of %zu messages delivered, %zu left on the server\n",
            TOOL_NAMES[tool], why.c_str(), why.empty() ? "" : "; ", files, messages.size(), left);
    return false;
  }
  if (tool == FLOOR && floorTexts(delivered) != sortedMessages) {
    fprintf(stderr, "floor: the texts fetched through the proxy differ from the mailbox\n");
    return false;
  }
  long roundTrips = 0;
  for (const DelayProxy::Session& session : sessions) {
    roundTrips += session.roundTrips;
    tally->longestSilenceMs = std::max(tally->longestSilenceMs, session.longestSilenceMs);
  }
  tally->longestRun = std::max(tally->longestRun, seconds);
  if (bench.direct) roundTrips = -1;
  if (!bench.direct && sessions.size() != 1) {
    fprintf(stderr, "note: %s used %zu connections\n", TOOL_NAMES[tool], sessions.size());
  }
  tally->seconds.push_back(seconds);
  tally->roundTrips.push_back(static_cast<double>(roundTrips));
  return true;
}

struct Row {
  std::string label;
  double delayMs;
  bool direct;
  Tally tallies[TOOLS];
};

bool runCase(const Case& c, double delayMs, int runs, const Bench& bench, Row* row) {
  std::vector<std::string> messages;
  for (int n = 1; n <= c.count; ++n) messages.push_back(benchMessage(c.size, n, "\n"));
  std::vector<std::string> sorted = messages;
  std::sort(sorted.begin(), sorted.end());
  bench.proxy->setDelayMs(delayMs);
  row->label = caseLabel(c);
  row->delayMs = delayMs;
  row->direct = bench.direct;
  fprintf(stderr, "%s at D = %g ms%s ...\n", row->label.c_str(), delayMs,
          bench.direct ? ", direct" : "");
  for (int run = 0; run < runs; ++run) {
    for (int tool = 0; tool < TOOLS; ++tool) {
      if (!runOnce(static_cast<Tool>(tool), &row->tallies[tool], bench, messages, sorted)) {
        return false;
      }
    }
  }
  return true;
}

void printTable(const std::vector<Row>& rows, int runs) {
  printf(
      "\nFetch and delete a private Dovecot mailbox through a proxy delaying each direction by D"
      "\n(direct: without the proxy); medians of %d runs, taken in turns:\n\n",
      runs);
  printf("%-12s %6s %10s %8s %8s %9s %8s   %s\n", "case", "D ms", "mailtrawl", "mpop", "floor",
         "mt/floor", "mt/mpop", "round trips mailtrawl / mpop / floor");
  for (const Row& row : rows) {
    double mt = median(row.tallies[MAILTRAWL].seconds);
    double mpop = median(row.tallies[MPOP].seconds);
    double floor = median(row.tallies[FLOOR].seconds);
    char delay[32];
    snprintf(delay, sizeof delay, "%g", row.delayMs);
    char trips[64] = "(not counted without the proxy)";
    if (!row.direct) {
      snprintf(trips, sizeof trips, "%.0f / %.0f / %.0f", median(row.tallies[MAILTRAWL].roundTrips),
               median(row.tallies[MPOP].roundTrips), median(row.tallies[FLOOR].roundTrips));
    }
    printf("%-12s %6s %9.3fs %7.3fs %7.3fs %9.2f %8.2f   %s\n", row.label.c_str(),
           row.direct ? "direct" : delay, mt, mpop, floor, mt / floor, mt / mpop, trips);
  }
  printf("\npeak memory and CPU time (user + system, median):\n");
  for (const Row& row : rows) {
    long mt = row.tallies[MAILTRAWL].peakKb;
    long mpop = row.tallies[MPOP].peakKb;
    printf("  %-12s D %-6g mailtrawl %6.1f MB %7.3fs   mpop %6.1f MB %7.3fs   memory mailtrawl/mpop "
           "%.2f\n",
           row.label.c_str(), row.delayMs, mt / 1024.0,
           median(row.tallies[MAILTRAWL].cpuSeconds), mpop / 1024.0,
           median(row.tallies[MPOP].cpuSeconds),
           static_cast<double>(mt) / static_cast<double>(mpop));
  }
  // Each wait of mailtrawl for the server is bounded by 60 s: the longest silence a client met
  // (its own work in between included) shows how far the delays are from that.
  double silence[TOOLS] = {0, 0, 0};
  double longest = 0;
  for (const Row& row : rows) {
    for (int tool = 0; tool < TOOLS; ++tool) {
      silence[tool] = std::max(silence[tool], row.tallies[tool].longestSilenceMs);
      longest = std::max(longest, row.tallies[tool].longestRun);
    }
  }
  printf(
      "\nlongest a client went without a byte from the server: mailtrawl %.0f ms, mpop %.0f ms, "
      "floor %.0f ms\n(mailtrawl's bound on each wait: 60 s); longest run %.1f s (runs are killed "
      "after %d s)\n",
      silence[MAILTRAWL], silence[MPOP], silence[FLOOR], longest, RUN_LIMIT_SECONDS);
  printf(
      "\nfloor: the benchmarks' pipelined client: greeting, USER, PASS, STAT in lock-step, then\n"
      "every LIST n + RETR n and a second STAT in one batch, then every DELE and QUIT once that\n"
      "STAT's reply came; it writes each message to a file of its own (plain write, no flush).\n"
      "round trips: the connect plus every time the client sent after the server's bytes reached\n"
      "it; the proxy lets the greeting arrive two round trips after the connect, as over TCP.\n"
      "targets: at D = 50 ms mailtrawl within 1.25x of the floor in both cases, at most 0.8x mpop\n"
      "for 100 x 10 KB and at most mpop for 10 x 2 MB; at D = 0 500 x 10 KB at most 0.25x mpop,\n"
      "20 x 2 MB at most 0.6x mpop, peak memory below mpop's in both.\n");
  fflush(stdout);
}

int usage() {
  fprintf(stderr,
          "usage: latency_bench [--runs N] [--case 100x10KB|10x2MB|500x10KB|20x2MB|1200x1MB] "
          "[--delay MS | --direct] [--mailtrawl PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  startLauncher();
  int runs = 3;
  const Case* only = nullptr;
  double delay = -1;
  bool direct = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--direct") {
      direct = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--runs") {
      runs = atoi(value.c_str());
      if (runs < 1) return usage();
    } else if (arg == "--delay") {
      char* end = nullptr;
      delay = strtod(value.c_str(), &end);
      if (*end != '\0' || delay < 0 || delay > 1000) return usage();
    } else if (arg == "--mailtrawl") {
      mailtrawlPath = value;
    } else if (arg == "--case") {
      for (const Case& c : CASES) {
        if (strcasecmp(c.name, value.c_str()) == 0) only = &c;
      }
      if (only == nullptr) return usage();
    } else {
      return usage();
    }
  }
  if (direct) {
    if (delay > 0) return usage();
    delay = 0;
  }
  std::vector<std::pair<const Case*, double>> plan;
  for (const Case& c : CASES) {
    if (only != nullptr ? only != &c : c.onlyWhenAsked) continue;
    for (double d : c.delays) {
      if (delay < 0 || d == delay) plan.push_back({&c, d});
    }
  }
  if (plan.empty()) {
    // A delay none of the standard cases has: the two cases that run at every delay.
    for (const Case& c : CASES) {
      if ((only == nullptr && c.delays.size() > 1) || only == &c) plan.push_back({&c, delay});
    }
  }

  passwd user{};
  if (!readyForPeers("latency_bench", "Dovecot's mail user, tools run as nobody",
                     !Dovecot::programPath().empty(), {"/usr/bin/mpop"}, "mpop", &user)) {
    return 2;
  }

  std::string why;
  if (!checkProxy(&why)) {
    fprintf(stderr, "the delay proxy is off: %s\n", why.c_str());
    return 2;
  }
  fprintf(stderr, "proxy check: bytes exact both ways; %s\n", why.c_str());

  Dovecot dovecot;
  if (dovecot.start(&why) != Dovecot::Started::YES) {
    fprintf(stderr, "cannot start Dovecot: %s\n", why.c_str());
    return 2;
  }
  DelayProxy proxy(dovecot.port());
  if (!proxy.start(&why)) {
    fprintf(stderr, "cannot start the proxy: %s\n", why.c_str());
    return 2;
  }
  Bench bench = {&dovecot, &proxy, user, direct};
  std::vector<Row> rows;
  for (const auto& step : plan) {
    rows.emplace_back();
    if (!runCase(*step.first, step.second, runs, bench, &rows.back())) {
      rows.pop_back();
      if (!rows.empty()) printTable(rows, runs);
      return 2;
    }
  }
  printTable(rows, runs);
  return 0;
}
