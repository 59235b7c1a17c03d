#include "fastcgi/worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi/connection.h"
#include "gateway/field_text.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int64_t kMaxWorkers = 1024;

// Set by the stop handler; read between requests. The worker's only
// mutable global: a signal handler reaches nothing else.
volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }
void OnChild(int) {}

bool IsListeningSocket(int fd) {
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 ||
      errno != ENOTCONN) {
    return false;
  }
  // An unconnected socket that is not listening either is no responder's.
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  // No SA_RESTART: a wait between requests must end at a stop.
  act.sa_flags = 0;
  ::sigaction(sig, &act, nullptr);
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// The peers FCGI_WEB_SERVER_ADDRS allows for TCP connections; empty when
// it is unset, when any peer may connect.
struct AllowedPeers {
  std::vector<struct in_addr> v4;
  std::vector<struct in6_addr> v6;
  bool Any() const { return v4.empty() && v6.empty(); }
};

AllowedPeers ReadAllowedPeers(std::string_view list) {
  AllowedPeers peers;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string item(TrimFieldSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view()
                                           : list.substr(comma + 1);
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, item.c_str(), &a4) == 1) {
      peers.v4.push_back(a4);
    } else if (inet_pton(AF_INET6, item.c_str(), &a6) == 1) {
      peers.v6.push_back(a6);
    }
  }
  return peers;
}

bool PeerAllowed(const AllowedPeers& peers, const struct sockaddr_storage& a) {
  if (peers.Any()) return true;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const struct sockaddr_in&>(a).sin_addr;
    for (const auto& p : peers.v4) {
      if (p.s_addr == in.s_addr) return true;
    }
    return false;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(a).sin6_addr;
    for (const auto& p : peers.v6) {
      if (std::memcmp(&p, &in6, sizeof p) == 0) return true;
    }
    // An IPv4 peer on a dual-stack socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      for (const auto& p : peers.v4) {
        if (std::memcmp(&p, in6.s6_addr + 12, 4) == 0) return true;
      }
    }
    return false;
  }
  // A Unix socket's peer is whoever the file's permissions let in.
  return true;
}

// What a request may change in the process and the next must not see.
class ProcessState {
 public:
  ProcessState()
      : cwd_(OpenAtRetry(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    umask_ = ::umask(0);
    ::umask(umask_);
    served_mask_ = StopSet();
  }
  // Back to how the worker began: umask, working directory, the stop
  // handlers and the mask that holds stops off while a request runs.
  void Restore() const {
    ::umask(umask_);
    if (cwd_.Valid()) (void)::fchdir(cwd_.Get());
    for (int sig : kStopSignals) SetHandler(sig, OnStop);
    ::signal(SIGPIPE, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &served_mask_, nullptr);
  }

 private:
  UniqueFd cwd_;
  mode_t umask_ = 022;
  sigset_t served_mask_;
};

int ServeConnections(int listener, const AllowedPeers& peers,
                     const FcgiRequestHandler& handler,
                     const std::function<void(const std::string&)>& report) {
  ProcessState state;
  sigset_t idle_mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &idle_mask);
  for (int sig : kStopSignals) sigdelset(&idle_mask, sig);
  state.Restore();
  // Several workers wait on one socket: the one that loses the race for a
  // connection must go back to waiting, not block in accept, where no
  // stop could reach it.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  }
  // Each worker waits on an epoll of its own that takes the listening
  // socket exclusively: a new connection wakes one idle worker, not all of
  // them (with eight workers behind nginx, waking all cost a third of the
  // throughput). Without epoll, every worker polls the socket.
  UniqueFd wait_set(::epoll_create1(EPOLL_CLOEXEC));
  if (wait_set.Valid()) {
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (::epoll_ctl(wait_set.Get(), EPOLL_CTL_ADD, listener, &ev) != 0) {
      wait_set = UniqueFd();
    }
  }
  while (!g_stop) {
    struct pollfd pfd = {listener, POLLIN, 0};
    struct epoll_event ready;
    if ((wait_set.Valid()
             ? ::epoll_pwait(wait_set.Get(), &ready, 1, -1, &idle_mask)
             : ::ppoll(&pfd, 1, nullptr, &idle_mask)) < 0) {
      if (errno == EINTR) continue;
      report("fastcgi: waiting for a connection failed: " +
             std::string(std::strerror(errno)));
      return 1;
    }
    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    UniqueFd socket(::accept4(listener,
                              reinterpret_cast<struct sockaddr*>(&peer),
                              &peer_len, SOCK_CLOEXEC));
    if (!socket.Valid()) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR ||
          err == ECONNABORTED || err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of a resource for now: wait a little rather than spin.
        struct timespec pause = {0, 100 * 1000 * 1000};
        ::ppoll(nullptr, 0, &pause, &idle_mask);
        continue;
      }
      report("fastcgi: accepting a connection failed: " +
             std::string(std::strerror(err)));
      return 1;
    }
    if (!PeerAllowed(peers, peer)) continue;
    FcgiConnection connection(std::move(socket), &idle_mask);
    for (;;) {
      FcgiConnection::Next next = connection.NextRequest();
      if (next != FcgiConnection::Next::kRequest) break;
      StdinSource body(connection);
      FcgiStream out(connection, FcgiType::kStdout);
      FcgiStream err(connection, FcgiType::kStderr);
      const uint32_t status = handler(connection.Params(), body, out, err);
      connection.EndRequest(connection.Aborted() ? 0 : status);
      state.Restore();
      if (g_stop || connection.Broken()) break;
    }
  }
  return 0;
}

// Forks workers and keeps them running until a stop.
int Supervise(int workers, int listener, const AllowedPeers& peers,
              const FcgiRequestHandler& handler,
              const std::function<void(const std::string&)>& report) {
  sigset_t held = StopSet();
  sigaddset(&held, SIGCHLD);
  sigset_t open_mask;
  ::sigprocmask(SIG_BLOCK, &held, &open_mask);
  for (int sig : kStopSignals) SetHandler(sig, OnStop);
  SetHandler(SIGCHLD, OnChild);
  ::signal(SIGPIPE, SIG_IGN);
  for (int sig : kStopSignals) sigdelset(&open_mask, sig);
  sigdelset(&open_mask, SIGCHLD);

  struct Slot {
    pid_t pid = -1;
    struct timespec started = {};
  };
  std::vector<Slot> slots(static_cast<size_t>(workers));
  auto start = [&](Slot& slot) {
    ::clock_gettime(CLOCK_MONOTONIC, &slot.started);
    const pid_t pid = ::fork();
    if (pid == 0) {
      SetHandler(SIGCHLD, SIG_DFL);
      ::_exit(ServeConnections(listener, peers, handler, report));
    }
    if (pid < 0) {
      report("fastcgi: starting a worker failed: " +
             std::string(std::strerror(errno)));
    }
    slot.pid = pid;
  };
  for (Slot& slot : slots) start(slot);
  while (!g_stop) {
    ::sigsuspend(&open_mask);
    for (;;) {
      int wstatus = 0;
      const pid_t pid = ::waitpid(-1, &wstatus, WNOHANG);
      if (pid <= 0) break;
      for (Slot& slot : slots) {
        if (slot.pid == pid) slot.pid = -1;
      }
    }
    if (g_stop) break;
    for (Slot& slot : slots) {
      if (slot.pid > 0) continue;
      // A worker that dies as soon as it starts would otherwise be
      // restarted in a tight loop: the next waits a second.
      struct timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - slot.started.tv_sec < 1) {
        struct timespec pause = {1, 0};
        ::ppoll(nullptr, 0, &pause, &open_mask);
        if (g_stop) break;
      }
      start(slot);
    }
  }
  for (const Slot& slot : slots) {
    if (slot.pid > 0) ::kill(slot.pid, SIGTERM);
  }
  for (const Slot& slot : slots) {
    if (slot.pid <= 0) continue;
    while (::waitpid(slot.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace

int FastCgiListener(const EnvMap& env) {
  int64_t fds = 0;
  int64_t pid = 0;
  if (ParseDecimalInt64(EnvValue(env, "LISTEN_FDS"), &fds) && fds == 1 &&
      ParseDecimalInt64(EnvValue(env, "LISTEN_PID"), &pid) &&
      pid == static_cast<int64_t>(::getpid()) && IsListeningSocket(3)) {
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
  }
  return IsListeningSocket(0) ? 0 : -1;
}

int RunFastCgi(int listener, const EnvMap& env,
               const FcgiRequestHandler& handler,
               const std::function<void(const std::string&)>& report) {
  const AllowedPeers peers =
      ReadAllowedPeers(EnvValue(env, "FCGI_WEB_SERVER_ADDRS"));
  std::string_view workers_text = EnvValue(env, "FOLVANE_WORKERS");
  if (workers_text.empty()) {
    return ServeConnections(listener, peers, handler, report);
  }
  int64_t workers = 0;
  if (!ParseDecimalInt64(workers_text, &workers) || workers < 1 ||
      workers > kMaxWorkers) {
    report("fastcgi: FOLVANE_WORKERS must be a number from 1 to " +
           std::to_string(kMaxWorkers) + ": " + std::string(workers_text));
    return 1;
  }
  return Supervise(static_cast<int>(workers), listener, peers, handler, report);
}

}  // namespace folvane
