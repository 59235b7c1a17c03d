// Removal of whole trees: links inside are removed as links, whatever they
// point at, and trees of any depth go within a few open descriptors.

#include "store/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/socket_file.h"
#include "testing/temp_dir.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

using folvane::testing::TempDir;

// The outside directory is a sibling of the served tree, as /etc would be:
// only links lead there.
TEST(RemoveTreeTest, LinksToTheOutsideAreRemovedAsLinks) {
  TempDir outside;
  outside.WriteFile("precious", "p");
  outside.MakeDir("sub");
  outside.WriteFile("sub/deeper", "d");
  TempDir tree;
  tree.MakeDir("col");
  tree.MakeDir("col/inner");
  tree.WriteFile("col/inner/f", "");
  tree.MakeLink(outside.Path(), "col/to_outside");
  tree.MakeLink(outside.Path(), "col/inner/again");
  tree.MakeLink(outside.Abs("precious"), "col/to_file");
  tree.MakeLink(outside.Abs("sub"), "top_link");

  Status s = RemoveTreeAt(tree.Abs("col"));
  EXPECT_TRUE(s.Ok()) << s.Message();
  EXPECT_FALSE(tree.Exists("col"));
  // A link named by the path itself goes too, its target stays.
  s = RemoveTreeAt(tree.Abs("top_link"));
  EXPECT_TRUE(s.Ok()) << s.Message();
  EXPECT_FALSE(tree.Exists("top_link"));

  EXPECT_EQ(outside.ReadFile("precious"), "p");
  EXPECT_EQ(outside.ReadFile("sub/deeper"), "d");
}

// Entries that open would block on or refuse are only ever unlinked.
TEST(RemoveTreeTest, SpecialFilesAreUnlinked) {
  TempDir tree;
  tree.MakeDir("col");
  ASSERT_EQ(::mkfifo(tree.Abs("col/fifo").c_str(), 0644), 0);
  testing::MakeSocketFile(tree.Abs("col/sock"));
  tree.MakeLink("nowhere", "col/dangling");
  ASSERT_EQ(::mkfifo(tree.Abs("fifo").c_str(), 0644), 0);

  Status s = RemoveTreeAt(tree.Abs("col"));
  EXPECT_TRUE(s.Ok()) << s.Message();
  EXPECT_FALSE(tree.Exists("col"));
  s = RemoveTreeAt(tree.Abs("fifo"));
  EXPECT_TRUE(s.Ok()) << s.Message();
  EXPECT_FALSE(tree.Exists("fifo"));
}

TEST(RemoveTreeTest, MissingPathsCountAsRemovedButAFileParentDoesNot) {
  TempDir tree;
  tree.WriteFile("file", "f");
  EXPECT_TRUE(RemoveTreeAt(tree.Abs("missing")).Ok());
  EXPECT_TRUE(RemoveTreeAt(tree.Abs("missing/below")).Ok());
  Status s = RemoveTreeAt(tree.Abs("file/below"));
  EXPECT_FALSE(s.Ok());
  EXPECT_NE(s.Kind(), ErrorKind::NotFound);
  EXPECT_EQ(tree.ReadFile("file"), "f");
}

// Only a window of levels is held open; the levels above it are opened
// again through ".." on the way back up. Every level must still go, files
// listed before and after the deep branch too.
TEST(RemoveTreeTest, TreesDeeperThanTheOpenWindowGoWhole) {
  TempDir tree;
  std::string rel = "a";
  tree.MakeDir(rel);
  for (int level = 0; level < 6; ++level) {
    tree.WriteFile(rel + "/before", "");
    tree.MakeDir(rel + "/d");
    tree.WriteFile(rel + "/zafter", "");
    rel += "/d";
  }
  for (size_t window : {size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(window);
    Status s = RemoveTreeAt(tree.Abs("a"), window);
    EXPECT_TRUE(s.Ok()) << s.Message();
    EXPECT_FALSE(tree.Exists("a"));
    tree.MakeDir("a");
    tree.MakeDir("a/d");
    tree.MakeDir("a/d/d");
  }
}

// Under the common limit of 1024 open files, one descriptor per level made
// a 1,100-level tree impossible to remove. The limit is lowered in a child
// process, so the test runner keeps its own.
TEST(RemoveTreeTest, DeepTreeGoesUnderALowDescriptorLimit) {
  TempDir tree;
  constexpr int kLevels = 1100;
  {
    UniqueFd dir(::open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.Valid());
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(::mkdirat(dir.Get(), "d", 0755), 0);
      dir = UniqueFd(::openat(dir.Get(), "d", O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(dir.Valid());
    }
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit = {256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    ::_exit(RemoveTreeAt(tree.Abs("d")).Ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(tree.Exists("d"));
}

}  // namespace
}  // namespace folvane
