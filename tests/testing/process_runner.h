#pragma once
// Runs the built folvane binary with exactly the given environment and
// standard input, and captures standard output, standard error and the exit
// status. Also starts it in the background, for tests that feed a body a
// piece at a time, kill a process mid-request or run several at once.
// Header-only so that every process-level test can use it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace folvane::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
};

// An environment in the form posix_spawn takes: "NAME=value" strings and
// the null-ended array of pointers into them, which live as long as this.
class SpawnEnv {
 public:
  explicit SpawnEnv(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) strings_.push_back(k + "=" + v);
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  SpawnEnv(const SpawnEnv&) = delete;
  SpawnEnv& operator=(const SpawnEnv&) = delete;
  char** Get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Starts binary with no arguments, env as its whole environment and the
// descriptors arranged by actions; returns its PID, or -1 when it could not
// be started.
inline pid_t SpawnBinary(const std::map<std::string, std::string>& env,
                         const posix_spawn_file_actions_t& actions,
                         const std::string& binary = FOLVANE_BINARY) {
  SpawnEnv envp(env);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.Get()) !=
      0) {
    return -1;
  }
  return pid;
}

inline ProcessResult RunFolvane(const std::map<std::string, std::string>& env,
                                const std::string& input = "",
                                const std::string& binary = FOLVANE_BINARY) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = SpawnBinary(env, actions, binary);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Feed stdin and drain both outputs together so no pipe fills up.
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      out_i = n;
      fds[n++] = {out_pipe[0], POLLIN, 0};
    }
    if (err_open) {
      err_i = n;
      fds[n++] = {err_pipe[0], POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_i = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (poll(fds, n, 30000) <= 0) break;
    char buf[65536];
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t r = read(out_pipe[0], buf, sizeof buf);
      if (r <= 0)
        out_open = false;
      else
        result.out.append(buf, r);
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t r = read(err_pipe[0], buf, sizeof buf);
      if (r <= 0)
        err_open = false;
      else
        result.err.append(buf, r);
    }
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += w;
      if (w <= 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// folvane started in the background with a pipe as standard input, so a
// test can send the body a piece at a time; pid is -1 when it could not be
// started. The caller closes body and waits for pid.
struct Running {
  pid_t pid = -1;
  UniqueFd body;  // the write end of standard input
};

// Starts folvane with env and standard output going to out_path (created or
// emptied).
inline Running SpawnFolvane(const std::map<std::string, std::string>& env,
                            const std::string& out_path = "/dev/null") {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Running r;
  r.pid = SpawnBinary(env, actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  r.body = UniqueFd(in[1]);
  return r;
}

// Starts folvane with env, standard input from /dev/null and standard
// output into out_path; returns its PID or -1.
inline pid_t StartFolvane(const std::map<std::string, std::string>& env,
                          const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = SpawnBinary(env, actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for pid to end, through interruptions; returns its wait status.
inline int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The names in dir, "." and ".." among them; none when it cannot be read.
inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

// pid holds a file below dir with at least size bytes: a body has reached
// its temporary file.
inline bool HoldsFileBelow(pid_t pid, const std::string& dir, off_t size) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& n : Names(fds)) {
    char target[4096];
    ssize_t len = ::readlink((fds + "/" + n).c_str(), target, sizeof target);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    struct stat st;
    if (t.rfind(dir + "/", 0) == 0 &&
        ::stat((fds + "/" + n).c_str(), &st) == 0 && st.st_size >= size) {
      return true;
    }
  }
  return false;
}

// Waits (a bounded while) until HoldsFileBelow.
inline bool WaitForTemporary(pid_t pid, const std::string& dir, off_t size) {
  for (int i = 0; i < 500; ++i) {
    if (HoldsFileBelow(pid, dir, size)) return true;
    ::usleep(10000);
  }
  return false;
}

// The environment of a typical request through a web server.
inline std::map<std::string, std::string> CgiEnv(const std::string& method,
                                                 const std::string& uri,
                                                 const std::string& root) {
  return {{"REQUEST_METHOD", method},      {"REQUEST_URI", uri},
          {"SERVER_PROTOCOL", "HTTP/1.1"}, {"HTTP_HOST", "localhost"},
          {"FOLVANE_DIR", root},           {"FOLVANE_URL_PREFIX", "/dav"}};
}

}  // namespace folvane::testing
