#pragma once
// One folvane process whose pipes the test holds itself, to do what a web
// server may do to a CGI program while it runs: read its output slowly,
// stop reading and close the pipe, feed its input in pieces. Unlike
// RunFolvane, which drains everything to the end, each step here is the
// test's. The process is always reaped: Wait() bounds the wait and kills
// the child (by its pid) when the bound passes, and the destructor does the
// same for a test that returned early.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.h"

namespace folvane::testing {

struct LiveExit {
  bool exited = false;   // false: it had to be killed after the bound
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  std::string err;       // everything on standard error
};

class LiveServer {
 public:
  // The web server's disposition of SIGPIPE, which the child inherits:
  // ignored, a write to a closed pipe fails with EPIPE; default, the
  // signal ends the process.
  enum class Sigpipe { Ignored, Default };

  explicit LiveServer(const std::map<std::string, std::string>& env,
                      Sigpipe sigpipe = Sigpipe::Ignored) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    UniqueFd in_read(in[0]);
    in_ = UniqueFd(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    UniqueFd out_write(out[1]);
    out_ = UniqueFd(out[0]);
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) return;
    UniqueFd err_write(err[1]);
    err_ = UniqueFd(err[0]);
    // The test itself must survive writing to a child that went away.
    ::signal(SIGPIPE, SIG_IGN);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.Get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (sigpipe == Sigpipe::Default) sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string bin = FOLVANE_BINARY;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, bin.c_str(), &actions, &attr, argv, envp.data()) ==
        0) {
      pid_ = pid;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~LiveServer() {
    if (pid_ > 0) Wait(std::chrono::seconds(0));
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  bool Started() const { return pid_ > 0; }
  int In() const { return in_.Get(); }
  int Out() const { return out_.Get(); }
  void CloseIn() { in_ = UniqueFd(); }
  // What a web server does when its client went away.
  void CloseOut() { out_ = UniqueFd(); }

  // Writes all of data to the child's standard input.
  bool Feed(std::string_view data) {
    return WriteFully(in_.Get(), data.data(), data.size());
  }

  // Reads up to max bytes of the child's output, waiting at most timeout
  // for each piece; stops early at the end of the output.
  std::string Read(size_t max, std::chrono::milliseconds timeout =
                                   std::chrono::milliseconds(10000)) {
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < max) {
      pollfd p{out_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      ssize_t n = ::read(out_.Get(), buf.data(),
                         std::min(buf.size(), max - got.size()));
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    return got;
  }
  std::string ReadToEnd() { return Read(size_t(-1)); }

  // Waits for the child to end, at most bound; after that it is killed.
  // Standard error is drained meanwhile.
  LiveExit Wait(std::chrono::milliseconds bound) {
    LiveExit result;
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
      DrainErr();
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        result.exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    DrainErr();
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && result.exited) result.signal = WTERMSIG(status);
    result.err = err_text_;
    return result;
  }

 private:
  void DrainErr() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_.Get(), buf, sizeof buf);
      if (n <= 0) return;
      err_text_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  std::string err_text_;
};

}  // namespace folvane::testing
