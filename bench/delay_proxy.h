// A TCP proxy on 127.0.0.1 that puts a one-way delay on each direction, as a distant server would
// see it: every chunk read from one side is written to the other side `delay` after it arrived, in
// order. It keeps reading while earlier chunks wait, so the delay costs latency, never throughput.
// It serves one client connection at a time on a thread of its own and counts the round trips of
// each connection.
#ifndef MAILTRAWL_BENCH_DELAY_PROXY_H_
#define MAILTRAWL_BENCH_DELAY_PROXY_H_

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "unique_fd.h"

class DelayProxy {
 public:
  // What one client connection cost.
  struct Session {
    // The connect, plus every time the client sent something after the server had sent
    // something since the client's previous send (the client's turns).
    long roundTrips = 0;
    long long bytesToServer = 0;
    long long bytesToClient = 0;
    // The longest the client went without a byte from the server, from the connect on: what a
    // client's bound on each wait for the server has to allow.
    double longestSilenceMs = 0;
    bool failed = false;  // the target refused the connection, or a socket error cut it short
  };

  // Forwards to 127.0.0.1:targetPort.
  explicit DelayProxy(int targetPort) : targetPort_(targetPort) {}
  // Stops the thread; a connection in progress is dropped.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // Listens on a free port of 127.0.0.1 and starts the thread. False with *why on failure.
  bool start(std::string* why);
  int port() const { return port_; }

  // The one-way delay for connections accepted from now on.
  void setDelayMs(double ms) { delayNs_ = static_cast<int64_t>(ms * 1e6); }

  // Waits until no connection is open (at most timeoutMs) and returns the connections that ended
  // since the last call, oldest first. *idle tells whether the wait ended because none was open.
  std::vector<Session> takeSessions(int timeoutMs, bool* idle);

 private:
  void run();
  // Serves one accepted client until both directions are closed, an error, or stop.
  Session serve(UniqueFd client);

  int targetPort_;
  int port_ = 0;
  std::atomic<int64_t> delayNs_{0};
  UniqueFd listener_;
  // The thread's wake-up: a byte written here makes it end.
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool busy_ = false;
  std::vector<Session> ended_;
};

#endif  // MAILTRAWL_BENCH_DELAY_PROXY_H_
