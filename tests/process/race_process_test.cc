// Requests that race on one path, each in its own process as a web server
// runs them: every reply is one that the situation allows, and the tree
// holds one request's result whole. The rounds are bounded; a fault shows in
// some of them, not necessarily in every one.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::Names;
using testing::StartFolvane;
using testing::TempDir;
using testing::WaitExit;

std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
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
      pids.push_back(StartFolvane(env, out.Abs("reply" + std::to_string(i))));
      ASSERT_GT(pids.back(), 0);
    }
    for (pid_t pid : pids) WaitExit(pid);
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
