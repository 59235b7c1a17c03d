// PUT through the binary: the exact reply, and what a process that dies
// mid-body or runs beside another leaves in the tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
using testing::Names;
using testing::RunFolvane;
using testing::Running;
using testing::SpawnFolvane;
using testing::TempDir;
using testing::WaitExit;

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
            "Content-Length: 7\r\n"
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
            "Content-Length: 11\r\n"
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
      Running p = SpawnFolvane(env, out.Abs("reply"));
      ASSERT_GT(p.pid, 0);
      EXPECT_TRUE(Send(p.body.Get(), std::string(4096, 'x')));
      EXPECT_TRUE(WaitForTemporary(p.pid, dir.Path(), 4096));
      ::kill(p.pid, sig);
      int status = WaitExit(p.pid);
      p.body.Close().IgnoreError();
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
  Running a = SpawnFolvane(env, out.Abs("a"));
  Running b = SpawnFolvane(env, out.Abs("b"));
  ASSERT_TRUE(a.pid > 0 && b.pid > 0);
  EXPECT_TRUE(Send(a.body.Get(), std::string(half, 'a')));
  EXPECT_TRUE(Send(b.body.Get(), std::string(half, 'b')));
  EXPECT_TRUE(Send(a.body.Get(), std::string(half, 'a')));
  EXPECT_TRUE(Send(b.body.Get(), std::string(half, 'b')));
  a.body.Close().IgnoreError();
  b.body.Close().IgnoreError();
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
