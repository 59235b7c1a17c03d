#include "testing/fastcgi_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace folvane::testing::fcgi {
namespace {

constexpr uid_t kNobody = 65534;

void PutLength(std::string& out, size_t n, bool long_length) {
  if (n < 128 && !long_length) {
    out.push_back(static_cast<char>(n));
    return;
  }
  out.push_back(static_cast<char>(((n >> 24) & 0x7f) | 0x80));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

bool GetLength(const std::string& in, size_t* pos, size_t* n) {
  if (*pos >= in.size()) return false;
  const auto byte = [&](size_t i) {
    return static_cast<size_t>(static_cast<unsigned char>(in[i]));
  };
  if ((byte(*pos) & 0x80) == 0) {
    *n = byte((*pos)++);
    return true;
  }
  if (in.size() - *pos < 4) return false;
  *n = ((byte(*pos) & 0x7f) << 24) | (byte(*pos + 1) << 16) |
       (byte(*pos + 2) << 8) | byte(*pos + 3);
  *pos += 4;
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An address literal with port into storage; false when it is neither an
// IPv4 nor an IPv6 literal.
bool ParseAddress(const std::string& text, uint16_t port, sockaddr_storage* ss,
                  socklen_t* len) {
  *ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

// fd moved to a descriptor at or above 10, so that placing the others
// on 0 to 3 cannot overwrite it.
int Lift(int fd) { return ::fcntl(fd, F_DUPFD, 10); }

}  // namespace

std::string EncodeRecord(uint8_t type, uint16_t id, const std::string& content,
                         uint8_t padding) {
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xff));
  out.push_back(static_cast<char>(content.size() >> 8));
  out.push_back(static_cast<char>(content.size() & 0xff));
  out.push_back(static_cast<char>(padding));
  out.push_back(0);
  out += content;
  // Padding bytes are not zero, so that a reader that takes them for
  // content shows it.
  out.append(padding, '\xa5');
  return out;
}

std::string EncodePairs(const Pairs& pairs, bool long_lengths) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    PutLength(out, name.size(), long_lengths);
    PutLength(out, value.size(), long_lengths);
    out += name;
    out += value;
  }
  return out;
}

std::optional<Pairs> DecodePairs(const std::string& content) {
  Pairs pairs;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t name_len = 0, value_len = 0;
    if (!GetLength(content, &pos, &name_len) ||
        !GetLength(content, &pos, &value_len) ||
        content.size() - pos < name_len + value_len) {
      return std::nullopt;
    }
    pairs.emplace_back(content.substr(pos, name_len),
                       content.substr(pos + name_len, value_len));
    pos += name_len + value_len;
  }
  return pairs;
}

std::string BeginBody(uint16_t role, uint8_t flags) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(role >> 8);
  out[1] = static_cast<char>(role & 0xff);
  out[2] = static_cast<char>(flags);
  return out;
}

std::string EncodeStream(uint8_t type, uint16_t id, const std::string& data,
                         size_t record_size, uint8_t padding, bool close) {
  std::string out;
  for (size_t pos = 0; pos < data.size(); pos += record_size) {
    out += EncodeRecord(type, id, data.substr(pos, record_size), padding);
  }
  if (close) out += EncodeRecord(type, id, "", padding);
  return out;
}

std::string EncodeRequest(const std::map<std::string, std::string>& params,
                          const std::string& body, const RequestShape& shape) {
  Pairs pairs(params.begin(), params.end());
  std::string out = EncodeRecord(
      kBeginRequest, shape.id,
      BeginBody(shape.role, shape.keep_conn ? kKeepConn : 0), shape.padding);
  out += EncodeStream(kParams, shape.id, EncodePairs(pairs, shape.long_lengths),
                      shape.params_record_size, shape.padding);
  out += EncodeStream(kStdin, shape.id, body, shape.stdin_record_size,
                      shape.padding, shape.close_stdin);
  return out;
}

std::string Reply::Joined(uint8_t type, uint16_t id) const {
  std::string out;
  for (const Record& r : records) {
    if (r.type == type && r.id == id) out += r.content;
  }
  return out;
}

bool Reply::StreamClosed(uint8_t type, uint16_t id) const {
  int empty = 0;
  bool last_empty = false;
  for (const Record& r : records) {
    if (r.type != type || r.id != id) continue;
    last_empty = r.content.empty();
    if (last_empty) ++empty;
  }
  return empty == 1 && last_empty;
}

std::string Reply::Describe() const {
  std::ostringstream out;
  for (const Record& r : records) {
    out << "[type " << int(r.type) << " id " << r.id << " " << r.content.size()
        << " bytes]";
  }
  if (ended) {
    out << " app " << app_status << " protocol " << int(protocol_status);
  }
  if (eof) out << " eof";
  if (timed_out) out << " timed out";
  if (bad_record) out << " bad record";
  return out.str();
}

bool Connection::Send(const std::string& bytes, size_t write_size) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p = {fd_.Get(), POLLOUT, 0};
    if (::poll(&p, 1, kReplyTimeoutMs) <= 0) return false;
    size_t n = bytes.size() - done;
    if (write_size > 0 && n > write_size) n = write_size;
    ssize_t w =
        ::send(fd_.Get(), bytes.data() + done, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(w);
    if (write_size > 0) ::usleep(1000);
  }
  return true;
}

std::optional<Record> Connection::ReadRecord(int timeout_ms, bool* timed_out,
                                             bool* bad) {
  *timed_out = false;
  size_t need = 8;
  for (;;) {
    if (buffered_.size() >= 8) {
      const auto byte = [&](size_t i) {
        return static_cast<size_t>(static_cast<unsigned char>(buffered_[i]));
      };
      if (byte(0) != 1) {
        if (bad != nullptr) *bad = true;
        return std::nullopt;
      }
      need = 8 + ((byte(4) << 8) | byte(5)) + byte(6);
      if (buffered_.size() >= need) {
        Record r;
        r.type = static_cast<uint8_t>(byte(1));
        r.id = static_cast<uint16_t>((byte(2) << 8) | byte(3));
        r.content = buffered_.substr(8, (byte(4) << 8) | byte(5));
        buffered_.erase(0, need);
        return r;
      }
    }
    pollfd p = {fd_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *timed_out = true;
      return std::nullopt;
    }
    char buf[65536];
    ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Reply Connection::ReadReply(uint16_t id, int timeout_ms) {
  Reply reply;
  for (;;) {
    std::optional<Record> r =
        ReadRecord(timeout_ms, &reply.timed_out, &reply.bad_record);
    if (!r) {
      reply.eof = !reply.timed_out && !reply.bad_record;
      return reply;
    }
    reply.records.push_back(*r);
    if (r->type == kEndRequest && r->id == id) {
      reply.ended = true;
      if (r->content.size() >= 5) {
        const auto byte = [&](size_t i) {
          return static_cast<uint32_t>(
              static_cast<unsigned char>(r->content[i]));
        };
        reply.app_status =
            (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        reply.protocol_status = static_cast<uint8_t>(byte(4));
      }
      return reply;
    }
  }
}

bool Connection::WaitClosed(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p = {fd_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

Reply Connection::Exchange(const std::map<std::string, std::string>& params,
                           const std::string& body, const RequestShape& shape,
                           size_t write_size) {
  if (!Send(EncodeRequest(params, body, shape), write_size)) {
    Reply reply;
    reply.eof = true;
    return reply;
  }
  return ReadReply(shape.id);
}

Worker::Worker(const std::string& dir, WorkerOptions options) : dir_(dir) {
  UniqueFd sock;
  if (options.tcp_address.empty()) {
    socket_path_ = dir + "/fcgi.sock";
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof addr.sun_path) return;
    socket_path_.copy(addr.sun_path, socket_path_.size());
    sock = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid() || ::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr),
                                sizeof addr) != 0) {
      return;
    }
  } else {
    if (!ParseAddress(options.tcp_address, 0, &tcp_, &tcp_len_)) return;
    sock = UniqueFd(::socket(tcp_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid() ||
        ::bind(sock.Get(), reinterpret_cast<sockaddr*>(&tcp_), tcp_len_) != 0 ||
        ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&tcp_),
                      &tcp_len_) != 0) {
      return;
    }
  }
  if (::listen(sock.Get(), 64) != 0) return;
  UniqueFd log(::open((dir + "/worker.err").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!log.Valid() || !null.Valid()) return;

  // The environment is built before the fork; only LISTEN_PID, which
  // names the child itself, is written after it, into room kept for it.
  std::vector<std::string> strings;
  for (const auto& [k, v] : options.env) strings.push_back(k + "=" + v);
  size_t listen_pid_index = strings.size();
  if (options.socket_activation) {
    strings.push_back("LISTEN_FDS=1");
    listen_pid_index = strings.size();
    strings.push_back(std::string(40, '\0'));
  }
  std::vector<char*> envp;
  for (std::string& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = FOLVANE_BINARY;
  char* argv[] = {bin.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (options.unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
         ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    if (options.socket_activation) {
      std::snprintf(strings[listen_pid_index].data(), 40, "LISTEN_PID=%ld",
                    static_cast<long>(::getpid()) + options.listen_pid_offset);
    }
    const int s = Lift(sock.Get()), l = Lift(log.Get()), n = Lift(null.Get());
    const int target = options.socket_activation ? 3 : 0;
    if (s < 0 || l < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(n, 1) < 0 ||
        ::dup2(l, 2) < 0 || ::dup2(s, target) < 0) {
      ::_exit(125);
    }
    // Nothing else of the test process reaches the worker: an inherited
    // client connection would keep a connection open that the test
    // expects to see closed.
    ::close_range(target + 1, ~0U, 0);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Worker::~Worker() {
  if (pid_ <= 0) return;
  // Children first: killed workers of a supervisor would otherwise go on
  // holding the socket.
  for (pid_t child : Children()) ::kill(child, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Connection Worker::Connect(const std::string& source_address) const {
  if (!socket_path_.empty()) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    socket_path_.copy(addr.sun_path, socket_path_.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr),
                                 sizeof addr) != 0) {
      return Connection();
    }
    return Connection(std::move(fd));
  }
  UniqueFd fd(::socket(tcp_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Connection();
  if (!source_address.empty()) {
    sockaddr_storage src;
    socklen_t len = 0;
    if (!ParseAddress(source_address, 0, &src, &len) ||
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), len) != 0) {
      return Connection();
    }
  }
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&tcp_), tcp_len_) !=
      0) {
    return Connection();
  }
  return Connection(std::move(fd));
}

Reply Worker::Serve(const std::map<std::string, std::string>& params,
                    const std::string& body, RequestShape shape) const {
  Connection c = Connect();
  if (!c.Valid()) {
    Reply reply;
    reply.eof = true;
    return reply;
  }
  return c.Exchange(params, body, shape);
}

std::optional<int> Worker::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (NowMs() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

std::optional<int> Worker::Stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, sig);
  return WaitExit(timeout_ms);
}

std::vector<pid_t> Worker::Children() const {
  std::vector<pid_t> children;
  if (pid_ <= 0) return children;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return children;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // Read without a stream: a process that ends between the open and the
    // read fails the read (ESRCH), which a file stream would throw for.
    std::string stat =
        ReadWholeFile(std::string("/proc/") + e->d_name + "/stat").value_or("");
    // "pid (comm) state ppid ...": the name may hold anything, so the
    // fields are counted from its last parenthesis.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) {
      continue;
    }
    if (ppid == pid_ && state != 'Z') children.push_back(pid);
  }
  ::closedir(d);
  return children;
}

std::string Worker::StderrLog() const {
  std::ifstream in(dir_ + "/worker.err");
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

int DescriptorCount(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

}  // namespace folvane::testing::fcgi
