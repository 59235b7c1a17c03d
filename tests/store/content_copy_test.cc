// CopyContent in the kernel and through its fallback loop.

#include "store/content_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::TempDir;

StoreFile OpenFd(const std::string& path, int flags) {
  return StoreFile(UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0644)),
                   path);
}

// Bytes that no block of zeros or repeated pattern could pass for.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(CopyContentTest, CopiesFileToFile) {
  TempDir dir;
  // Sizes around the fallback's buffer, and one the kernel copies in more
  // than one piece on most file systems.
  const size_t sizes[] = {0, 1, 65535, 65537, 3 * 1024 * 1024 + 7};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size);
    dir.WriteFile("src", content);
    StoreFile src = OpenFd(dir.Abs("src"), O_RDONLY);
    StoreFile dst = OpenFd(dir.Abs("dst"), O_RDWR | O_CREAT | O_TRUNC);
    Status s = CopyContent(src, dst, "/dst");
    ASSERT_TRUE(s.Ok()) << s.Message();
    ASSERT_TRUE(dst.Close().Ok());
    EXPECT_EQ(dir.ReadFile("dst"), content);
  }
}

// The kernel refuses a pipe as the destination; the loop takes over.
TEST(CopyContentTest, FallsBackWhenTheKernelRefuses) {
  TempDir dir;
  const std::string content = Pattern(4000);  // fits in a pipe's buffer
  dir.WriteFile("src", content);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  StoreFile src = OpenFd(dir.Abs("src"), O_RDONLY);
  StoreFile pipe(UniqueFd(fds[1]), "pipe");
  Status s = CopyContent(src, pipe, "pipe");
  ASSERT_TRUE(s.Ok()) << s.Message();
  ASSERT_TRUE(pipe.Close().Ok());
  std::string got;
  char buf[8192];
  for (long n; (n = ReadRetry(read_end.Get(), buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, content);
}

// A generated file reports size 0 and lives on another file system; its
// content still arrives.
TEST(CopyContentTest, CopiesAFileWithoutASize) {
  TempDir dir;
  StoreFile src = OpenFd("/proc/self/status", O_RDONLY);
  ASSERT_GE(src.Fd(), 0);
  StoreFile dst = OpenFd(dir.Abs("dst"), O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(CopyContent(src, dst, "/dst").Ok());
  ASSERT_TRUE(dst.Close().Ok());
  EXPECT_EQ(dir.ReadFile("dst").rfind("Name:", 0), 0u) << dir.ReadFile("dst");
}

// A failure of the data is not taken for a refusal: a destination open for
// reading only fails the copy.
TEST(CopyContentTest, UnwritableDestinationFails) {
  TempDir dir;
  dir.WriteFile("src", "some bytes");
  dir.WriteFile("dst", "");
  StoreFile src = OpenFd(dir.Abs("src"), O_RDONLY);
  StoreFile dst = OpenFd(dir.Abs("dst"), O_RDONLY);
  Status s = CopyContent(src, dst, "/dst");
  EXPECT_FALSE(s.Ok());
  EXPECT_EQ(s.SysErrno(), EBADF) << s.Message();
  EXPECT_NE(s.Message().find("/dst"), std::string::npos) << s.Message();
}

// The spool of a replaced file is copied by offsets: exactly the length
// asked for, from the start of both files whatever their positions, which
// stay where they were; a spool shorter than its recorded length fails.
TEST(CopyContentTest, FromStartCopiesByOffsets) {
  TempDir dir;
  const std::string content = Pattern(100000);
  dir.WriteFile("src", content);
  struct Case {
    const char* name;
    int64_t length;
    bool ok;
  };
  const Case cases[] = {
      {"whole", 100000, true},
      {"prefix", 65537, true},
      {"empty", 0, true},
      {"longer than the source", 100001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("dst", "previous content that stays past the copy");
    StoreFile src = OpenFd(dir.Abs("src"), O_RDONLY);
    StoreFile dst = OpenFd(dir.Abs("dst"), O_RDWR);
    ASSERT_EQ(::lseek(src.Fd(), 7, SEEK_SET), 7);
    ASSERT_EQ(::lseek(dst.Fd(), 3, SEEK_SET), 3);
    Status s = CopyContentFromStart(src.Fd(), dst.Fd(), c.length, "/dst");
    EXPECT_EQ(::lseek(src.Fd(), 0, SEEK_CUR), 7);
    EXPECT_EQ(::lseek(dst.Fd(), 0, SEEK_CUR), 3);
    if (!c.ok) {
      EXPECT_EQ(s.Kind(), ErrorKind::IoError) << s.Message();
      continue;
    }
    ASSERT_TRUE(s.Ok()) << s.Message();
    std::string got = dir.ReadFile("dst");
    const size_t n = static_cast<size_t>(c.length);
    EXPECT_EQ(got.substr(0, n), content.substr(0, n));
    EXPECT_EQ(got.size(), std::max<size_t>(n, 41));
  }
}

// A generated file reports size 0, so the kernel copies nothing from it:
// the offsets go on through the buffer and still start at 0.
TEST(CopyContentTest, FromStartFallsBackWhenTheKernelCopiesNothing) {
  TempDir dir;
  StoreFile src = OpenFd("/proc/self/status", O_RDONLY);
  ASSERT_GE(src.Fd(), 0);
  StoreFile dst = OpenFd(dir.Abs("dst"), O_RDWR | O_CREAT | O_TRUNC);
  Status s = CopyContentFromStart(src.Fd(), dst.Fd(), 5, "/dst");
  ASSERT_TRUE(s.Ok()) << s.Message();
  EXPECT_EQ(dir.ReadFile("dst"), "Name:");
}

}  // namespace
}  // namespace folvane
