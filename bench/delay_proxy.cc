#include "delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform.h"

namespace {

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The proxy's own sends must not wait for acknowledgements (Nagle's algorithm with delayed
// acknowledgements stalls small writes by tens of milliseconds): it adds only the delay asked for.
void prepare(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A chunk as read, due for the other side at `due`; `end` stands for the sender's close.
struct Chunk {
  int64_t due;
  std::string bytes;
  bool end;
};

// One direction of a connection: what was read and waits to be written.
struct Direction {
  std::deque<Chunk> queue;
  size_t headWritten = 0;  // bytes of the first chunk already written
  bool readEnded = false;  // the sender closed (or its side failed)
  bool closed = false;     // the close went on to the receiver
  long long bytes = 0;

  // When the first waiting chunk is due; INT64_MAX when none waits.
  int64_t nextDue() const { return queue.empty() ? INT64_MAX : queue.front().due; }
};

const size_t READ_SIZE = 256 * 1024;
// Reads per direction and turn of the loop, so that a fast sender cannot starve the other side.
const int READS_PER_TURN = 16;

// Reads what `from` has, stamped due at now + delay. Returns the bytes read, or -1 on an error
// (the direction is then ended too).
long long readSide(int from, Direction* direction, int64_t delay, std::vector<char>* buffer) {
  long long total = 0;
  for (int i = 0; i < READS_PER_TURN && !direction->readEnded; ++i) {
    ssize_t got = recv(from, buffer->data(), buffer->size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    int64_t due = nowNs() + delay;
    if (got <= 0) {
      direction->readEnded = true;
      direction->queue.push_back({due, std::string(), true});
      if (got < 0) return -1;
      break;
    }
    direction->queue.push_back({due, std::string(buffer->data(), static_cast<size_t>(got)), false});
    direction->bytes += got;
    total += got;
  }
  return total;
}

// Writes every chunk that is due to `to`, as far as it takes it. *wrote tells whether any byte
// went out. False on an error.
bool writeSide(int to, Direction* direction, bool* wrote) {
  *wrote = false;
  while (!direction->queue.empty() && direction->queue.front().due <= nowNs()) {
    Chunk& head = direction->queue.front();
    if (head.end) {
      shutdown(to, SHUT_WR);
      direction->closed = true;
      direction->queue.clear();
      return true;
    }
    ssize_t sent = send(to, head.bytes.data() + direction->headWritten,
                        head.bytes.size() - direction->headWritten, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (sent <= 0) return false;
    *wrote = true;
    direction->headWritten += static_cast<size_t>(sent);
    if (direction->headWritten == head.bytes.size()) {
      direction->queue.pop_front();
      direction->headWritten = 0;
    }
  }
  return true;
}

// Whether the first waiting chunk is due but could not be written yet.
bool blocked(const Direction& direction, int64_t now) {
  return !direction.queue.empty() && direction.queue.front().due <= now;
}

}  // namespace

DelayProxy::~DelayProxy() {
  if (thread_.joinable()) {
    char stop = 's';
    while (write(stopWrite_.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
}

bool DelayProxy::start(std::string* why) {
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackPort(0);
  socklen_t length = sizeof address;
  if (!listener_.valid() ||
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), 16) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *why = "cannot listen on 127.0.0.1: " + platform::errorText(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = "no pipe: " + platform::errorText(errno);
    return false;
  }
  stopRead_.reset(fds[0]);
  stopWrite_.reset(fds[1]);
  thread_ = std::thread([this] { run(); });
  return true;
}

std::vector<DelayProxy::Session> DelayProxy::takeSessions(int timeoutMs, bool* idle) {
  std::unique_lock<std::mutex> lock(mutex_);
  *idle = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !busy_; });
  std::vector<Session> sessions;
  sessions.swap(ended_);
  return sessions;
}

void DelayProxy::run() {
  // Chunks leave on their due time to the microsecond, not whenever the kernel's default timer
  // slack lets a wake-up slip.
  prctl(PR_SET_TIMERSLACK, 1UL);
  for (;;) {
    pollfd fds[2] = {{stopRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = true;
    }
    Session session = serve(std::move(client));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
      ended_.push_back(session);
    }
    changed_.notify_all();
  }
}

DelayProxy::Session DelayProxy::serve(UniqueFd client) {
  const int64_t delay = delayNs_;
  prepare(client.get());
  Session session;
  session.roundTrips = 1;  // the connect
  // Over a real path the server hears of the client when the handshake's third packet arrives,
  // one and a half round trips after the client began, and its greeting needs another half: the
  // proxy holds its own connect back by three one-way delays, and the greeting gets the fourth.
  const int64_t connectAt = nowNs() + 3 * delay;
  UniqueFd server;
  Direction up;    // client to server
  Direction down;  // server to client
  // Whether the server's bytes reached the client since the client last sent.
  bool serverSpoke = false;
  // A server that never closes after the client did is given up on.
  int64_t giveUpAt = INT64_MAX;
  int64_t lastDelivery = nowNs();
  std::vector<char> buffer(READ_SIZE);

  for (;;) {
    int64_t now = nowNs();
    if (!server.valid() && now >= connectAt) {
      server.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in target = loopbackPort(targetPort_);
      if (!server.valid() ||
          connect(server.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        session.failed = true;
        return session;
      }
      prepare(server.get());
    }
    if (up.closed && giveUpAt == INT64_MAX) giveUpAt = now + 10 * 1000000000LL;
    if (now >= giveUpAt) {
      session.failed = true;
      break;
    }

    pollfd fds[3] = {{stopRead_.get(), POLLIN, 0}, {client.get(), 0, 0}, {-1, 0, 0}};
    if (!up.readEnded) fds[1].events |= POLLIN;
    if (blocked(down, now)) fds[1].events |= POLLOUT;
    int64_t wake = INT64_MAX;
    if (server.valid()) {
      fds[2].fd = server.get();
      if (!down.readEnded) fds[2].events |= POLLIN;
      if (blocked(up, now)) fds[2].events |= POLLOUT;
      if (!blocked(up, now)) wake = std::min(wake, up.nextDue());
    } else {
      wake = connectAt;
    }
    if (!blocked(down, now)) wake = std::min(wake, down.nextDue());
    wake = std::min(wake, giveUpAt);
    // A side with nothing to wait for stays out of the poll: a closed socket would report its
    // hang-up again and again while the other direction's last chunks wait for their time.
    for (pollfd& entry : fds) {
      if (entry.events == 0) entry.fd = -1;
    }
    timespec timeout = {0, 0};
    timespec* timeoutPointer = nullptr;
    if (wake != INT64_MAX) {
      int64_t wait = wake > now ? wake - now : 0;
      timeout.tv_sec = static_cast<time_t>(wait / 1000000000);
      timeout.tv_nsec = static_cast<long>(wait % 1000000000);
      timeoutPointer = &timeout;
    }
    if (ppoll(fds, 3, timeoutPointer, nullptr) < 0) {
      if (errno == EINTR) continue;
      session.failed = true;
      break;
    }
    if (fds[0].revents != 0) {
      session.failed = true;
      break;
    }

    // Reads come before writes, so that what the client sent before the server's bytes reached
    // it is not taken for an answer to them.
    if (fds[1].revents != 0 && !up.readEnded) {
      long long got = readSide(client.get(), &up, delay, &buffer);
      if (got < 0) session.failed = true;
      if (got > 0 && serverSpoke) {
        ++session.roundTrips;
        serverSpoke = false;
      }
    }
    if (server.valid() && fds[2].revents != 0 && !down.readEnded) {
      if (readSide(server.get(), &down, delay, &buffer) < 0) session.failed = true;
    }
    bool wrote = false;
    if (!down.closed && !writeSide(client.get(), &down, &wrote)) {
      session.failed = true;
      break;
    }
    if (wrote) {
      serverSpoke = true;
      int64_t delivered = nowNs();
      session.longestSilenceMs =
          std::max(session.longestSilenceMs, static_cast<double>(delivered - lastDelivery) / 1e6);
      lastDelivery = delivered;
    }
    if (server.valid() && !up.closed && !writeSide(server.get(), &up, &wrote)) {
      session.failed = true;
      break;
    }
    if (up.closed && down.closed) break;
  }
  session.bytesToServer = up.bytes;
  session.bytesToClient = down.bytes;
  return session;
}
