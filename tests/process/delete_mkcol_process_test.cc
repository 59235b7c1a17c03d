// DELETE and MKCOL through the binary: the exact bytes on standard output
// and what the requests leave on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::ProcessResult;
using testing::RunFolvane;

// Runs the binary once per request against a temporary tree, compares its whole output with the
// expected bytes, and then looks at what is left on disk. The fixture lays out one file and a
// nested collection, and its Run ties the CGI environment to that tree and expects a quiet,
// successful exit. Requests within one test share the tree, so earlier ones decide the answers to
// later ones. The deep-tree test starts the binary by hand, since the lower descriptor limit must
// hold in that process alone.
std::string StatusOnly(const std::string& line, const std::string& body) {
  return "Status: " + line +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

class DeleteMkcolProcessTest : public ::testing::Test {
 protected:
  DeleteMkcolProcessTest() {
    dir_.WriteFile("file.txt", "f");
    dir_.MakeDir("col");
    dir_.MakeDir("col/sub");
    dir_.WriteFile("col/sub/a", "a");
  }
  ProcessResult Run(const std::string& method, const std::string& uri,
                    std::map<std::string, std::string> extra = {},
                    const std::string& input = "") {
    std::map<std::string, std::string> env = CgiEnv(method, uri, dir_.Path());
    // merge moves over just the keys that env lacks: extra can add a variable but cannot replace
    // one that CgiEnv has set.
    env.merge(extra);
    ProcessResult r = RunFolvane(env, input);
    // EXPECT, not ASSERT, because ASSERT needs a function returning void. A refused request still
    // has to exit with 0.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    return r;
  }
  testing::TempDir dir_;
};

TEST_F(DeleteMkcolProcessTest, Replies) {
  struct Case {
    const char* method;
    const char* uri;
    std::map<std::string, std::string> env;
    std::string input;
    std::string out;
  };
  // The order matters. The first MKCOL of /dav/new makes it, so the second gets 405; likewise the
  // first DELETE of /dav/col gets 204 and the second 404. The 204 is spelled out because it has no
  // Content-Length, which StatusOnly would add.
  const std::vector<Case> cases = {
      {"MKCOL", "/dav/new", {}, "", StatusOnly("201 Created", "Created")},
      {"MKCOL",
       "/dav/new",
       {},
       "",
       StatusOnly("405 Method Not Allowed", "Method Not Allowed")},
      {"MKCOL", "/dav/no/x", {}, "", StatusOnly("409 Conflict", "Conflict")},
      // The body waits unread on standard input.
      {"MKCOL",
       "/dav/body",
       {{"CONTENT_LENGTH", "7"}},
       "<x></x>",
       StatusOnly("415 Unsupported Media Type", "Unsupported Media Type")},
      {"MKCOL",
       "/dav/iffed",
       {{"HTTP_IF", "(<urn:x>)"}},
       "",
       StatusOnly("412 Precondition Failed", "Precondition Failed")},
      {"DELETE",
       "/dav/col",
       {},
       "",
       "Status: 204 No Content\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"DELETE", "/dav/col", {}, "", StatusOnly("404 Not Found", "Not Found")},
      {"DELETE",
       "/dav",
       {},
       "",
       StatusOnly("405 Method Not Allowed", "Method Not Allowed")},
      {"DELETE",
       "/dav/file.txt",
       {{"HTTP_IF", "(<urn:x>"}},
       "",
       StatusOnly("400 Bad Request", "Bad Request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    EXPECT_EQ(Run(c.method, c.uri, c.env, c.input).out, c.out);
  }
  EXPECT_TRUE(dir_.Exists("new"));
  // The 409 for /dav/no/x must not have made the missing parent on the way.
  EXPECT_FALSE(dir_.Exists("no"));
  EXPECT_FALSE(dir_.Exists("body"));
  EXPECT_FALSE(dir_.Exists("iffed"));
  EXPECT_FALSE(dir_.Exists("col"));
  // The unclosed If list has to stop the DELETE before it removes anything.
  EXPECT_EQ(dir_.ReadFile("file.txt"), "f");
}

// The binary leaves the umask it inherits alone: the web server's decides.
TEST_F(DeleteMkcolProcessTest, MkcolBitsUnderTheInheritedUmask) {
  // The mask belongs to the whole test process and passes to the binary through fork and exec. It
  // is put back before the first ASSERT, which could return early and leave 027 in force for later
  // tests.
  mode_t saved = ::umask(0);
  ProcessResult open = Run("MKCOL", "/dav/open");
  ::umask(027);
  ProcessResult narrow = Run("MKCOL", "/dav/narrow");
  ::umask(saved);
  EXPECT_EQ(open.out, StatusOnly("201 Created", "Created"));
  EXPECT_EQ(narrow.out, StatusOnly("201 Created", "Created"));
  struct stat st;
  ASSERT_EQ(::stat(dir_.Abs("open").c_str(), &st), 0);
  // 07777 drops the file type but keeps the set-id and sticky bits, so a stray one would show. The
  // binary asks for 0777: a mask of 0 leaves 0777, and 027 leaves 0750.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat(dir_.Abs("narrow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A removal used to hold one descriptor per level: under the common limit
// of 1024 open files a 1,100-level tree (MKCOL builds one) answered 405 and
// nothing was removed. The limit is set in the child that runs the binary.
TEST_F(DeleteMkcolProcessTest, DeepTreeGoesUnderTheCommonFileLimit) {
  {
    // Each level is made relative to its parent's descriptor, because the full path, about 5,500
    // bytes for 1,100 times "/deep", is longer than Linux takes in one call.
    UniqueFd level(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 1100 && level.Valid(); ++i) {
      ASSERT_EQ(::mkdirat(level.Get(), "deep", 0755), 0);
      level = UniqueFd(::openat(level.Get(), "deep", O_RDONLY | O_DIRECTORY));
    }
    // A failed open ends the loop quietly; this is where it shows.
    ASSERT_TRUE(level.Valid());
  }
  // The reply goes to a second directory, so that it is not part of the tree being served.
  testing::TempDir out;
  testing::SpawnEnv envp(CgiEnv("DELETE", "/dav/deep", dir_.Path()));
  const std::string reply = out.Abs("reply");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so the test runner's buffers and exit handlers do not run
  // twice. Status 99 means the setup failed, 98 that exec did.
  if (pid == 0) {
    struct rlimit limit = {1024, 1024};
    int fd = ::open(reply.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      ::_exit(99);
    char bin[] = FOLVANE_BINARY;
    char* argv[] = {bin, nullptr};
    ::execve(bin, argv, envp.Get());
    ::_exit(98);
  }
  // Waiting comes first: the reply file is complete only once the child has ended.
  EXPECT_EQ(testing::WaitExit(pid), 0);
  EXPECT_EQ(out.ReadFile("reply"),
            "Status: 204 No Content\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_FALSE(dir_.Exists("deep"));
}

}  // namespace
}  // namespace folvane
