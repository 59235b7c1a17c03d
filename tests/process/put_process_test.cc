// PUT through the binary: the exact reply, and what a process that dies
// mid-body or runs beside another leaves in the tree.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "props/etag.h"
#include "store/directory_store.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::RunFolvane;
using testing::TempDir;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

// folvane with a pipe as standard input, so a test can send the body a
// piece at a time; standard output goes to out_path.
struct Running {
  pid_t pid = -1;
  int body = -1;  // the write end of standard input
};

Running Spawn(const std::map<std::string, std::string>& env,
              const std::string& out_path) {
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = FOLVANE_BINARY;
  char* argv[] = {bin.data(), nullptr};
  Running r;
  if (posix_spawn(&r.pid, bin.c_str(), &actions, nullptr, argv, envp.data()) !=
      0) {
    r.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  r.body = in[1];
  return r;
}

bool Send(int fd, const std::string& data) {
  return WriteFully(fd, data.data(), data.size());
}

// Waits (a bounded while) until pid holds a file below dir with at least
// size bytes: the body has reached its temporary file.
bool WaitForTemporary(pid_t pid, const std::string& dir, off_t size) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 500; ++i) {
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
    ::usleep(10000);
  }
  return false;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(PutProcessTest, RepliesByteForByte) {
  TempDir dir;
  dir.WriteFile("old.txt", "old content");
  DirectoryStore store(dir.Path());

  std::map<std::string, std::string> env =
      CgiEnv("PUT", "/dav/new.txt", dir.Path());
  env["CONTENT_LENGTH"] = "5";
  testing::ProcessResult r = RunFolvane(env, "hello");
  Result<EntryInfo> info = store.Examine("/new.txt");
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(r.out,
            "Status: 201 Created\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Etag: " +
                ComputeETag(*info) + "\r\n\r\nCreated");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);

  // Standard input closes after 3 of the 10 bytes announced.
  env = CgiEnv("PUT", "/dav/old.txt", dir.Path());
  env["CONTENT_LENGTH"] = "10";
  r = RunFolvane(env, "abc");
  EXPECT_EQ(r.out,
            "Status: 400 Bad Request\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\nBad Request");
  EXPECT_EQ(dir.ReadFile("old.txt"), "old content");
  EXPECT_EQ(Names(dir.Path()),
            (std::set<std::string>{".", "..", "new.txt", "old.txt"}));
}

// A web server kills the CGI program when its client goes away: the old
// file stays, and no temporary file outlives the process.
TEST(PutProcessTest, KilledMidBodyLeavesNoTrace) {
  TempDir out;
  for (int sig : {SIGKILL, SIGTERM}) {
    for (const char* target : {"old.txt", "new.txt"}) {
      SCOPED_TRACE(std::string(target) + " signal " + std::to_string(sig));
      TempDir dir;
      dir.WriteFile("old.txt", "old content");
      const std::set<std::string> before = Names(dir.Path());
      std::map<std::string, std::string> env =
          CgiEnv("PUT", std::string("/dav/") + target, dir.Path());
      env["CONTENT_LENGTH"] = "1000000";
      Running p = Spawn(env, out.Abs("reply"));
      ASSERT_GT(p.pid, 0);
      EXPECT_TRUE(Send(p.body, std::string(4096, 'x')));
      EXPECT_TRUE(WaitForTemporary(p.pid, dir.Path(), 4096));
      ::kill(p.pid, sig);
      int status = WaitExit(p.pid);
      ::close(p.body);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
      EXPECT_EQ(Names(dir.Path()), before);
      EXPECT_EQ(dir.ReadFile("old.txt"), "old content");
    }
  }
}

// Two uploads to one path, their bodies interleaved on the way in: the
// file ends with one of them whole.
TEST(PutProcessTest, ConcurrentUploadsDoNotMix) {
  TempDir dir, out;
  dir.WriteFile("f", "old");
  const size_t half = 300 * 1024;
  std::map<std::string, std::string> env = CgiEnv("PUT", "/dav/f", dir.Path());
  env["CONTENT_LENGTH"] = std::to_string(2 * half);
  Running a = Spawn(env, out.Abs("a"));
  Running b = Spawn(env, out.Abs("b"));
  ASSERT_TRUE(a.pid > 0 && b.pid > 0);
  EXPECT_TRUE(Send(a.body, std::string(half, 'a')));
  EXPECT_TRUE(Send(b.body, std::string(half, 'b')));
  EXPECT_TRUE(Send(a.body, std::string(half, 'a')));
  EXPECT_TRUE(Send(b.body, std::string(half, 'b')));
  ::close(a.body);
  ::close(b.body);
  WaitExit(a.pid);
  WaitExit(b.pid);
  for (const char* reply : {"a", "b"}) {
    EXPECT_EQ(out.ReadFile(reply).rfind("Status: 201 Created\r\n", 0), 0u);
  }
  std::string content = dir.ReadFile("f");
  EXPECT_TRUE(content == std::string(2 * half, 'a') ||
              content == std::string(2 * half, 'b'))
      << "size " << content.size();
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{".", "..", "f"}));
}

}  // namespace
}  // namespace folvane
