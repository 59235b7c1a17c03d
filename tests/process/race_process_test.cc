// Requests that race on one path, each in its own process as a web server
// runs them: every reply is one that the situation allows, and the tree
// holds one request's result whole. The rounds are bounded; a fault shows in
// some of them, not necessarily in every one.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::TempDir;

// Starts folvane with env, standard input from /dev/null and standard
// output into out_path; returns its PID or -1.
pid_t Start(const std::map<std::string, std::string>& env,
            const std::string& out_path) {
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = FOLVANE_BINARY;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()) !=
      0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

// Copies of two sources onto one destination at once used to write into
// the same new file together, leaving the head of one and the tail of the
// other. Each copy must land whole.
TEST(RaceProcessTest, ConcurrentCopiesOntoOneFileLandWhole) {
  TempDir dir, out;
  const std::string a(1 << 20, 'a'), b((1 << 20) + 4099, 'b');
  dir.WriteFile("a", a);
  dir.WriteFile("b", b);
  constexpr int kRounds = 40, kCopies = 4;
  int mixed = 0;
  for (int round = 0; round < kRounds && mixed == 0; ++round) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kCopies; ++i) {
      std::map<std::string, std::string> env =
          CgiEnv("COPY", i % 2 ? "/dav/a" : "/dav/b", dir.Path());
      env["HTTP_DESTINATION"] = "http://localhost/dav/dst";
      pids.push_back(Start(env, out.Abs("reply" + std::to_string(i))));
      ASSERT_GT(pids.back(), 0);
    }
    for (pid_t pid : pids) Wait(pid);
    for (int i = 0; i < kCopies; ++i) {
      std::string status =
          StatusLine(out.ReadFile("reply" + std::to_string(i)));
      EXPECT_TRUE(status == "Status: 201 Created" ||
                  status == "Status: 204 No Content")
          << status;
    }
    std::string content = dir.ReadFile("dst");
    if (content != a && content != b) ++mixed;
    EXPECT_EQ(Names(dir.Path()),
              (std::set<std::string>{".", "..", "a", "b", "dst"}));
  }
  EXPECT_EQ(mixed, 0) << "a destination that is neither source whole";
}

}  // namespace
}  // namespace folvane
