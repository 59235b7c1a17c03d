// A file replaced while a GET streams it. The client must get one version
// whole, or a body cut short of its Content-Length (an error it can see),
// never a body of the promised length that mixes two versions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "faults/live_server.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::LiveServer;
using testing::TempDir;

constexpr size_t kOld = 16 << 20;
// What the reader takes before the file changes under it: well past the
// pipe's buffer, so the server is mid-stream, far from the end.
constexpr size_t kBeforeChange = 1 << 20;

struct Split {
  std::string head, body;
  long long length = -1;  // Content-Length
};

Split SplitReply(const std::string& out) {
  Split s;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return s;
  s.head = out.substr(0, end + 2);
  s.body = out.substr(end + 4);
  size_t at = s.head.find("\r\nContent-Length: ");
  if (at != std::string::npos) s.length = std::atoll(s.head.c_str() + at + 18);
  return s;
}

// "one version of n bytes of v", "cut short", or what is wrong.
std::string Judge(const Split& reply) {
  if (reply.length < 0) return "no Content-Length in " + reply.head;
  if (static_cast<long long>(reply.body.size()) < reply.length) {
    return "cut short";
  }
  if (static_cast<long long>(reply.body.size()) > reply.length) {
    return "longer than promised";
  }
  if (reply.body.empty()) return "empty";
  char v = reply.body[0];
  size_t other = reply.body.find_first_not_of(v);
  if (other != std::string::npos) {
    return std::string("mix: '") + v + "' then '" + reply.body[other] +
           "' at " + std::to_string(other);
  }
  return "one version of " + std::to_string(reply.body.size()) + " bytes of " +
         v;
}

enum class Change { RenameOver, PutOver, PutThroughLink };

struct Case {
  const char* name;
  Change change;
  size_t new_size;
};

class GetDuringReplaceTest : public ::testing::TestWithParam<Case> {};

TEST_P(GetDuringReplaceTest, BodyIsOneVersionOrCutShort) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string new_content(c.new_size, 'b');
  std::string served = "f.bin";
  if (c.change == Change::PutThroughLink) {
    dir.WriteFile("target.bin", std::string(kOld, 'a'));
    dir.MakeLink("target.bin", "f.bin");
  } else {
    dir.WriteFile("f.bin", std::string(kOld, 'a'));
  }

  LiveServer get(CgiEnv("GET", "/dav/" + served, dir.Path()));
  ASSERT_TRUE(get.Started());
  get.CloseIn();
  std::string out = get.Read(kBeforeChange);
  ASSERT_EQ(out.size(), kBeforeChange);

  if (c.change == Change::RenameOver) {
    dir.WriteFile(".staged", new_content);
    ASSERT_EQ(::rename(dir.Abs(".staged").c_str(), dir.Abs("f.bin").c_str()),
              0);
  } else {
    std::map<std::string, std::string> env =
        CgiEnv("PUT", "/dav/" + served, dir.Path());
    env["CONTENT_LENGTH"] = std::to_string(new_content.size());
    testing::ProcessResult put = testing::RunFolvane(env, new_content);
    ASSERT_EQ(put.out.rfind("Status: 201 ", 0), 0u) << put.out << put.err;
  }

  out += get.ReadToEnd();
  testing::LiveExit e = get.Wait(std::chrono::seconds(30));
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.exit_status, 0) << e.err;
  Split reply = SplitReply(out);
  EXPECT_EQ(reply.length, static_cast<long long>(kOld)) << reply.head;
  std::string verdict = Judge(reply);
  EXPECT_TRUE(verdict == "cut short" || verdict == "one version of " +
                                                       std::to_string(kOld) +
                                                       " bytes of a")
      << verdict;
  // Whatever the reader got, the file now holds the new version whole.
  EXPECT_TRUE(dir.ReadFile("f.bin") == new_content);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GetDuringReplaceTest,
    ::testing::Values(
        Case{"RenameSameSize", Change::RenameOver, kOld},
        Case{"RenameShorter", Change::RenameOver, 1 << 20},
        Case{"PutSameSize", Change::PutOver, kOld},
        // A link stays a link: PUT writes into its target in place.
        Case{"PutThroughLinkSameSize", Change::PutThroughLink, kOld},
        Case{"PutThroughLinkShorter", Change::PutThroughLink, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace folvane
