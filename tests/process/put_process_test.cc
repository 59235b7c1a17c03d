// PUT through the binary: the exact reply, and what a process that dies
// mid-body or runs beside another leaves in the tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gateway/http_date.h"
#include "props/etag.h"
#include "store/directory_store.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::Names;
using testing::RunFolvane;
using testing::Running;
using testing::SpawnFolvane;
using testing::TempDir;
using testing::WaitExit;
using testing::WaitForTemporary;

bool Send(int fd, const std::string& data) {
  return WriteFully(fd, data.data(), data.size());
}

// Starts folvane as SpawnFolvane does, but in a mount namespace of its own
// with an empty /proc: a host where an unnamed temporary file cannot be
// named, so the body goes to a named one. Needs root; pid -1 otherwise.
Running SpawnWithoutProc(const std::map<std::string, std::string>& env,
                         const std::string& out_path) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  testing::SpawnEnv envp(env);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out, 1) < 0 ||
        ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(99);
    }
    char bin[] = FOLVANE_BINARY;
    char* argv[] = {bin, nullptr};
    ::execve(bin, argv, envp.Get());
    ::_exit(98);
  }
  ::close(in[0]);
  Running r;
  r.pid = pid;
  r.body = UniqueFd(in[1]);
  return r;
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

// Without /proc the body waits under a named temporary file for the whole
// upload; a web server's SIGTERM used to leave that file for ever. The
// process must remove it and still die of the signal.
TEST(PutProcessTest, TerminatedMidBodyRemovesANamedTemporary) {
  TempDir dir, out;
  dir.WriteFile("old.txt", "old content");
  const std::set<std::string> before = Names(dir.Path());
  for (const char* target : {"old.txt", "new.txt"}) {
    SCOPED_TRACE(target);
    std::map<std::string, std::string> env =
        CgiEnv("PUT", std::string("/dav/") + target, dir.Path());
    env["CONTENT_LENGTH"] = "1000000";
    Running p = SpawnWithoutProc(env, out.Abs("reply"));
    ASSERT_GT(p.pid, 0);
    EXPECT_TRUE(Send(p.body.Get(), std::string(4096, 'x')));
    bool named = false;
    for (int i = 0; i < 500 && !named; ++i) {
      named = Names(dir.Path()).size() > before.size();
      if (!named) ::usleep(10000);
    }
    if (!named) {
      int status = WaitExit(p.pid);
      GTEST_SKIP() << "no mount namespace here, exit "
                   << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    EXPECT_TRUE(WaitForTemporary(p.pid, dir.Path(), 4096));
    ::kill(p.pid, SIGTERM);
    int status = WaitExit(p.pid);
    p.body.Close().IgnoreError();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(Names(dir.Path()), before);
    EXPECT_EQ(dir.ReadFile("old.txt"), "old content");
  }
}

// The server's temporary names are not for clients: a PUT made a file that
// no listing shows, a GET could read another request's half-written body.
// Names that only look alike stay ordinary.
TEST(PutProcessTest, ReservedNamesAreRefused) {
  TempDir dir;
  dir.MakeDir("h");
  dir.WriteFile("h/a", "a");
  struct Case {
    const char* method;
    const char* uri;
    const char* destination;
    const char* status;
  };
  const Case cases[] = {
      {"PUT", "/dav/h/.folvane-aside-1-1", "", "403 Forbidden"},
      {"PUT", "/dav/.folvane-0123456789abcdef", "", "403 Forbidden"},
      {"PUT", "/dav/h/.folvane-12-345-0a1b2c3d-0123456789abcdef", "",
       "403 Forbidden"},
      {"MKCOL", "/dav/.folvane-aside-12-345-0a1b2c3d-0/x", "", "403 Forbidden"},
      {"GET", "/dav/h/.folvane-aside-1-1", "", "403 Forbidden"},
      {"COPY", "/dav/h/a", "/dav/h/.folvane-aside-7-0", "403 Forbidden"},
      {"MOVE", "/dav/h/a", "http://localhost/dav/.folvane-aside-7-0/b",
       "403 Forbidden"},
      {"PUT", "/dav/h/.folvane-notes", "", "201 Created"},
      {"COPY", "/dav/h/a", "/dav/h/.folvane-aside-x", "201 Created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri + " " + c.destination);
    std::map<std::string, std::string> env =
        CgiEnv(c.method, c.uri, dir.Path());
    if (c.destination[0] != '\0') env["HTTP_DESTINATION"] = c.destination;
    testing::ProcessResult r = RunFolvane(env);
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")),
              std::string("Status: ") + c.status);
  }
  EXPECT_EQ(Names(dir.Abs("h")),
            (std::set<std::string>{".", "..", "a", ".folvane-notes",
                                   ".folvane-aside-x"}));
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{".", "..", "h"}));
}

// Two PUTs with If-None-Match: * to one new name: the first still uploading
// when the second lands. Both used to answer 201, the first replacing the
// second's file. The first must find the name taken at its commit.
TEST(PutProcessTest, IfNoneMatchStarHoldsAtTheCommit) {
  TempDir dir, out;
  std::map<std::string, std::string> env =
      CgiEnv("PUT", "/dav/new.txt", dir.Path());
  env["HTTP_IF_NONE_MATCH"] = "*";
  env["CONTENT_LENGTH"] = "8192";
  Running first = SpawnFolvane(env, out.Abs("first"));
  ASSERT_GT(first.pid, 0);
  EXPECT_TRUE(Send(first.body.Get(), std::string(4096, 'a')));
  EXPECT_TRUE(WaitForTemporary(first.pid, dir.Path(), 4096));

  env["CONTENT_LENGTH"] = "6";
  testing::ProcessResult second = RunFolvane(env, "second");
  EXPECT_EQ(second.out.rfind("Status: 201 Created\r\n", 0), 0u) << second.out;

  EXPECT_TRUE(Send(first.body.Get(), std::string(4096, 'a')));
  first.body.Close().IgnoreError();
  WaitExit(first.pid);
  EXPECT_EQ(out.ReadFile("first"),
            "Status: 412 Precondition Failed\r\n"
            "Content-Length: 19\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\nPrecondition Failed");
  EXPECT_EQ(dir.ReadFile("new.txt"), "second");
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{".", "..", "new.txt"}));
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

// The value of the reply's header field name (as folvane writes it), or
// "(none)".
std::string ReplyField(const std::string& out, const std::string& name) {
  const std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

testing::ProcessResult PutWithMtime(const std::string& root,
                                    const std::string& uri,
                                    const std::string& body,
                                    const std::string& mtime) {
  std::map<std::string, std::string> env = CgiEnv("PUT", uri, root);
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  env["HTTP_X_OC_MTIME"] = mtime;
  return RunFolvane(env, body);
}

// X-OC-Mtime: a usable value becomes the new file's time before the reply
// is made, so that its Etag is the one every later GET and PROPFIND shows;
// any other value is ignored and the PUT goes on as without it.
TEST(PutProcessTest, ClientModificationTime) {
  struct Case {
    std::string value;
    int64_t kept;  // -1: ignored
  };
  const Case cases[] = {
      {"1234567890", 1234567890},
      {" 1000000000\t", 1000000000},
      {"0", 0},
      {"00042", 42},
      {"4102444800", 4102444800},  // 2100-01-01, beyond 32 bits
      {"-86400", -1},
      {"1234567890.5", -1},
      {"1e9", -1},
      {"+1234567890", -1},
      {"0x10", -1},
      {"12 34", -1},
      {"", -1},
      {"soon", -1},
      {"253402300800", -1},  // past 9999-12-31 23:59:59
      {"99999999999999999999", -1},
  };
  TempDir dir;
  DirectoryStore store(dir.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE("X-OC-Mtime: '" + c.value + "'");
    const int64_t before = ::time(nullptr);
    testing::ProcessResult r =
        PutWithMtime(dir.Path(), "/dav/f.txt", "content " + c.value, c.value);
    EXPECT_EQ(r.out.rfind("Status: 201 Created\r\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.ReadFile("f.txt"), "content " + c.value);
    Result<EntryInfo> info = store.Examine("/f.txt");
    ASSERT_TRUE(info.Ok());
    EXPECT_EQ(ReplyField(r.out, "Etag"), ComputeETag(*info));
    if (c.kept >= 0) {
      EXPECT_EQ(ReplyField(r.out, "X-Oc-Mtime"), "accepted");
      EXPECT_EQ(info->mtime_sec, c.kept);
      EXPECT_EQ(info->mtime_nsec, 0);
    } else {
      EXPECT_EQ(ReplyField(r.out, "X-Oc-Mtime"), "(none)");
      EXPECT_GE(info->mtime_sec, before);
    }
  }

  // What the PUT answered is what GET and PROPFIND see after it.
  testing::ProcessResult put =
      PutWithMtime(dir.Path(), "/dav/f.txt", "kept", "1234567890");
  const std::string etag = ReplyField(put.out, "Etag");
  testing::ProcessResult get =
      RunFolvane(CgiEnv("GET", "/dav/f.txt", dir.Path()));
  EXPECT_EQ(ReplyField(get.out, "Etag"), etag);
  EXPECT_EQ(ReplyField(get.out, "Last-Modified"), FormatHttpDate(1234567890));
  std::map<std::string, std::string> env =
      CgiEnv("PROPFIND", "/dav/f.txt", dir.Path());
  const std::string body =
      "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/>"
      "<getlastmodified/></prop></propfind>";
  env["HTTP_DEPTH"] = "0";
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  testing::ProcessResult found = RunFolvane(env, body);
  EXPECT_NE(found.out.find("<D:getetag>" + etag +
                           "</D:getetag>"
                           "<D:getlastmodified>" +
                           FormatHttpDate(1234567890) + "</D:getlastmodified>"),
            std::string::npos)
      << found.out;
}

// A file with a second hard link gets its content copied in place; the time
// comes after the copy, which moved it. Such a file may belong to another
// user, who alone may set its time: the content is still replaced, but
// nothing is claimed.
TEST(PutProcessTest, ClientModificationTimeOnAFileCopiedInPlace) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  dir.WriteFile("mine", "old");
  ASSERT_EQ(::link(dir.Abs("mine").c_str(), dir.Abs("mine-too").c_str()), 0);
  testing::ProcessResult r =
      PutWithMtime(dir.Path(), "/dav/mine", "new", "1234567890");
  EXPECT_EQ(ReplyField(r.out, "X-Oc-Mtime"), "accepted") << r.out;
  struct stat st;
  ASSERT_EQ(::stat(dir.Abs("mine-too").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(dir.ReadFile("mine-too"), "new");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file for another";
  dir.WriteFile("theirs", "old");
  ASSERT_EQ(::chmod(dir.Abs("theirs").c_str(), 0666), 0);
  ASSERT_EQ(::link(dir.Abs("theirs").c_str(), dir.Abs("theirs-too").c_str()),
            0);
  testing::RunUnprivileged([&] {
    testing::ProcessResult theirs =
        PutWithMtime(dir.Path(), "/dav/theirs", "new", "1234567890");
    EXPECT_EQ(theirs.out.rfind("Status: 201 Created\r\n", 0), 0u) << theirs.out;
    EXPECT_EQ(ReplyField(theirs.out, "X-Oc-Mtime"), "(none)");
    struct stat after;
    ASSERT_EQ(::stat(dir.Abs("theirs").c_str(), &after), 0);
    EXPECT_NE(after.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(ReplyField(theirs.out, "Etag"),
              ComputeETag(EntryInfoFromStat(after, "theirs")));
  });
  EXPECT_EQ(dir.ReadFile("theirs-too"), "new");
}

}  // namespace
}  // namespace folvane
