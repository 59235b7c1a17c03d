// The web server closes folvane's standard output before the reply is out,
// as it does when its client goes away. folvane must then stop at once:
// exit status 1 with its one dated failure line (or the end by SIGPIPE
// where the web server left that signal at its default), no temporary file
// left, and a PUT either whole or not done at all.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "faults/live_server.h"
#include "faults/tree_snapshot.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::LeftoverTemporaries;
using testing::LiveExit;
using testing::LiveServer;
using testing::TempDir;
using Sigpipe = LiveServer::Sigpipe;

// Hang guard, far beyond what a prompt exit takes.
constexpr std::chrono::seconds kBound(30);

// The content of version v: every byte tells which version it belongs to.
std::string Version(char v, size_t size) { return std::string(size, v); }

// The exit that each SIGPIPE disposition calls for.
void ExpectEndedByClosedOutput(const LiveExit& e, Sigpipe sigpipe) {
  ASSERT_TRUE(e.exited) << "still running after " << kBound.count() << " s";
  if (sigpipe == Sigpipe::Default) {
    EXPECT_EQ(e.signal, SIGPIPE) << e.err;
    EXPECT_EQ(e.err, "");
    return;
  }
  EXPECT_EQ(e.exit_status, 1);
  // The dated failure line ends standard error. A handler that reports a
  // status after its body began (PROPFIND, whose walk stops at the write
  // error) makes the sink warn first, without a line end of its own.
  static const std::regex kLine(
      "(CGI attempted to write header twice on request for [^\n]*)?"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]+\n");
  EXPECT_TRUE(std::regex_match(e.err, kLine)) << "standard error: " << e.err;
}

class ClosedOutputTest : public ::testing::TestWithParam<Sigpipe> {};

INSTANTIATE_TEST_SUITE_P(BothDispositions, ClosedOutputTest,
                         ::testing::Values(Sigpipe::Ignored, Sigpipe::Default),
                         [](const auto& info) {
                           return info.param == Sigpipe::Ignored
                                      ? std::string("SigpipeIgnored")
                                      : std::string("SigpipeDefault");
                         });

TEST_P(ClosedOutputTest, GetStopsWhenTheReaderLeaves) {
  TempDir dir;
  dir.WriteFile("big.bin", Version('a', 32 << 20));
  LiveServer server(CgiEnv("GET", "/dav/big.bin", dir.Path()), GetParam());
  ASSERT_TRUE(server.Started());
  server.CloseIn();
  std::string head = server.Read(4096);
  EXPECT_EQ(head.rfind("Status: 200 OK\r\n", 0), 0u) << head.substr(0, 200);
  server.CloseOut();
  ExpectEndedByClosedOutput(server.Wait(kBound), GetParam());
}

TEST_P(ClosedOutputTest, PropfindStopsWhenTheReaderLeaves) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) {
    std::string sub = "d" + std::to_string(i);
    dir.MakeDir(sub);
    for (int j = 0; j < 50; ++j) {
      dir.WriteFile(sub + "/f" + std::to_string(j), "x");
    }
  }
  std::map<std::string, std::string> env =
      CgiEnv("PROPFIND", "/dav/", dir.Path());
  env["HTTP_DEPTH"] = "infinity";
  LiveServer server(env, GetParam());
  ASSERT_TRUE(server.Started());
  server.CloseIn();
  std::string head = server.Read(100);
  EXPECT_EQ(head.rfind("Status: 207", 0), 0u) << head;
  server.CloseOut();
  ExpectEndedByClosedOutput(server.Wait(kBound), GetParam());
}

TEST_P(ClosedOutputTest, PutWithoutReaderStillLandsWhole) {
  TempDir dir;
  dir.WriteFile("f.bin", Version('o', 1000));
  const std::string body = Version('n', 4 << 20);
  std::map<std::string, std::string> env =
      CgiEnv("PUT", "/dav/f.bin", dir.Path());
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  LiveServer server(env, GetParam());
  ASSERT_TRUE(server.Started());
  server.CloseOut();
  EXPECT_TRUE(server.Feed(body));
  server.CloseIn();
  ExpectEndedByClosedOutput(server.Wait(kBound), GetParam());
  EXPECT_TRUE(dir.ReadFile("f.bin") == body) << "the body did not land whole";
  EXPECT_EQ(LeftoverTemporaries(dir.Path()), std::vector<std::string>{});
}

TEST_P(ClosedOutputTest, PutCutShortLeavesTheOldFile) {
  // The client went away mid-body: its input ends early and nobody reads
  // the reply.
  TempDir dir;
  dir.WriteFile("f.bin", Version('o', 1000));
  std::map<std::string, std::string> env =
      CgiEnv("PUT", "/dav/f.bin", dir.Path());
  env["CONTENT_LENGTH"] = std::to_string(4 << 20);
  LiveServer server(env, GetParam());
  ASSERT_TRUE(server.Started());
  EXPECT_TRUE(server.Feed(Version('n', 1 << 20)));
  server.CloseOut();
  server.CloseIn();
  ExpectEndedByClosedOutput(server.Wait(kBound), GetParam());
  EXPECT_TRUE(dir.ReadFile("f.bin") == Version('o', 1000));
  EXPECT_EQ(LeftoverTemporaries(dir.Path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace folvane
