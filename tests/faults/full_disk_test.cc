// A file system that runs out of space in the middle of a write: the reply
// must say so and the tree must hold what it held before, old content byte
// for byte, with no half-written or temporary file left behind.

#include <gtest/gtest.h>

#include <string>

#include "faults/tree_snapshot.h"
#include "testing/dav_harness.h"
#include "testing/scratch_mount.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::LeftoverTemporaries;
using testing::ScratchMount;
using testing::Snapshot;

constexpr size_t kCapacity = 1 << 20;

// Content whose every position says which version it belongs to.
std::string Pattern(char version, size_t size) {
  std::string s(size, version);
  for (size_t i = 0; i < size; i += 4096) s[i] = '\n';
  return s;
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mount_.Mounted()) GTEST_SKIP() << mount_.Reason();
    WriteFileAt("old.txt", Pattern('o', 20000));
    WriteFileAt("big.bin", Pattern('b', 300000));
  }

  // Fills the file system until fewer than keep bytes are free.
  void FillLeaving(int64_t keep) {
    int64_t fill = mount_.FreeBytes() - keep;
    ASSERT_GT(fill, 0);
    WriteFileAt("filler", std::string(static_cast<size_t>(fill), 'f'));
    ASSERT_LT(mount_.FreeBytes(), keep + 8192);
  }

  void WriteFileAt(const std::string& rel, const std::string& content) {
    std::string p = mount_.Abs(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    EXPECT_TRUE(WriteFully(fd, content.data(), content.size())) << p;
    ::close(fd);
  }

  ScratchMount mount_{kCapacity};
};

TEST_F(FullDiskTest, PutThatDoesNotFitChangesNothing) {
  ASSERT_EQ(::symlink("old.txt", mount_.Abs("link.txt").c_str()), 0);
  FillLeaving(64 * 1024);
  const std::string before = Snapshot(mount_.Path());
  DavHarness dav(mount_.Path(), "/dav");
  struct Case {
    const char* path;
  } cases[] = {
      {"/dav/old.txt"},
      {"/dav/new.txt"},
      {"/dav/link.txt"},  // a link: its target is written in place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::DavReply r =
        dav.Run(DavHarness::Request("PUT", c.path), Pattern('n', 200000));
    EXPECT_EQ(r.status, 405) << r.out;
    EXPECT_EQ(Snapshot(mount_.Path()), before);
  }
  EXPECT_TRUE(testing::ReadWhole(mount_.Abs("old.txt")) == Pattern('o', 20000));
  EXPECT_TRUE(LeftoverTemporaries(mount_.Path()).empty());
}

TEST_F(FullDiskTest, PutThatFitsAfterAFailureLandsWhole) {
  // The space a failed PUT took must come back: a second, smaller PUT
  // right after it fits.
  FillLeaving(64 * 1024);
  DavHarness dav(mount_.Path(), "/dav");
  EXPECT_EQ(
      dav.Run(DavHarness::Request("PUT", "/dav/old.txt"), Pattern('n', 200000))
          .status,
      405);
  EXPECT_EQ(
      dav.Run(DavHarness::Request("PUT", "/dav/old.txt"), Pattern('s', 30000))
          .status,
      201);
  EXPECT_TRUE(testing::ReadWhole(mount_.Abs("old.txt")) == Pattern('s', 30000));
}

TEST_F(FullDiskTest, CopyThatDoesNotFitLeavesNoPartialFile) {
  ASSERT_EQ(::mkdir(mount_.Abs("col").c_str(), 0755), 0);
  WriteFileAt("col/a.bin", Pattern('a', 300000));
  FillLeaving(100 * 1024);
  const std::string before = Snapshot(mount_.Path());
  DavHarness dav(mount_.Path(), "/dav");
  struct Case {
    const char* source;
    const char* destination;
  } cases[] = {
      {"/dav/big.bin", "/dav/old.txt"},  // over an existing file
      {"/dav/big.bin", "/dav/new.bin"},  // to a free name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    testing::DavReply r = dav.Run(DavHarness::Request(
        "COPY", c.source, {{"Destination", c.destination}}));
    EXPECT_EQ(r.status, 500) << r.out;
    EXPECT_EQ(Snapshot(mount_.Path()), before);
  }
  EXPECT_TRUE(testing::ReadWhole(mount_.Abs("old.txt")) == Pattern('o', 20000));

  // A collection: the copy stops at the member that does not fit. What was
  // made before stays, but that member is not there half-written.
  testing::DavReply r = dav.Run(
      DavHarness::Request("COPY", "/dav/col", {{"Destination", "/dav/c2"}}));
  EXPECT_EQ(r.status, 500) << r.out;
  struct stat st;
  EXPECT_EQ(::lstat(mount_.Abs("c2/a.bin").c_str(), &st), -1);
  EXPECT_TRUE(LeftoverTemporaries(mount_.Path()).empty());
}

}  // namespace
}  // namespace folvane
