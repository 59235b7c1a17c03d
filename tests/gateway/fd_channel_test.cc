// FdChannel::CopyFromFile copies in the kernel where it can; these cases
// check that every road gives the same bytes and tells output failures
// from a file that ends early.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "gateway/response_sink.h"
#include "testing/temp_dir.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

class FdChannelTest : public ::testing::Test {
 protected:
  FdChannelTest() {
    for (int i = 0; i < 300000; ++i)
      content_.push_back(static_cast<char>('a' + i % 23));
    dir_.WriteFile("in", content_);
    in_ = UniqueFd(::open(dir_.Abs("in").c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::string CopyInto(int flags, int64_t offset, int64_t length,
                       int64_t* copied) {
    std::string out_path = dir_.Abs("out");
    ::unlink(out_path.c_str());
    UniqueFd out(
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
    FdChannel channel(out.Get(), "out");
    Result<int64_t> n = channel.CopyFromFile(in_.Get(), offset, length);
    EXPECT_TRUE(n.Ok());
    *copied = n.Ok() ? *n : -1;
    return dir_.ReadFile("out");
  }

  testing::TempDir dir_;
  std::string content_;
  UniqueFd in_;
};

TEST_F(FdChannelTest, SameBytesOnEveryRoad) {
  struct Case {
    const char* name;
    int flags;  // O_APPEND makes sendfile refuse, forcing the plain copy
    int64_t offset, length, want;
  };
  const Case cases[] = {
      {"kernel copy", 0, 0, 300000, 300000},
      {"kernel copy from an offset", 0, 12345, 100000, 100000},
      {"plain copy", O_APPEND, 777, 250000, 250000},
      {"file ends early", 0, 299990, 100, 10},
      {"file ends early, plain copy", O_APPEND, 299990, 100, 10},
      {"nothing", 0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t copied = 0;
    std::string out = CopyInto(c.flags, c.offset, c.length, &copied);
    EXPECT_EQ(copied, c.want);
    EXPECT_TRUE(out == content_.substr(c.offset, c.want)) << out.size();
  }
  // The descriptor's own position is left alone: offsets are explicit.
  EXPECT_EQ(::lseek(in_.Get(), 0, SEEK_CUR), 0);
}

TEST_F(FdChannelTest, ClosedPipeIsAnOutputError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  UniqueFd write_end(fds[1]);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  FdChannel channel(fds[1], "/dev/stdout");
  Result<int64_t> n = channel.CopyFromFile(in_.Get(), 0, 1000);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(n.Ok());
  EXPECT_EQ(n.Error().Message(), "write /dev/stdout: Broken pipe");
}

// What GET relies on to know how much zero-copy output may still be
// waiting: a pipe tells its capacity, a file cannot bound it.
TEST_F(FdChannelTest, ZeroCopyLagOfPipesAndFiles) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 17), 0);
  EXPECT_EQ(FdChannel(fds[1], "pipe").ZeroCopyLag(), 1 << 17);
  EXPECT_EQ(FdChannel(in_.Get(), "file").ZeroCopyLag(), -1);
}

}  // namespace
}  // namespace folvane
