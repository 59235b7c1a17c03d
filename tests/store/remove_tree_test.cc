// Removal of whole trees: links inside are removed as links, whatever they
// point at, and the depth bound fails cleanly.

#include "store/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/socket_file.h"
#include "testing/temp_dir.h"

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

// Each open level costs a descriptor; past the bound the walk must fail
// there and go on with the rest, not run out of descriptors or recurse.
TEST(RemoveTreeTest, DepthBeyondTheBoundFailsAndTheRestGoes) {
  TempDir tree;
  tree.MakeDir("a");
  tree.WriteFile("a/x", "");
  tree.MakeDir("a/b");
  tree.WriteFile("a/b/y", "");
  tree.MakeDir("a/b/c");
  tree.MakeDir("a/b/c/d");
  tree.WriteFile("a/b/c/d/f", "kept");
  tree.WriteFile("a/b/c/z", "");

  Status s = RemoveTreeAt(tree.Abs("a"), 3);
  EXPECT_EQ(s.Kind(), ErrorKind::IoError);
  EXPECT_EQ(s.Message(),
            "remove " + tree.Abs("a/b/c/d") + ": more than 3 levels deep");
  EXPECT_FALSE(tree.Exists("a/x"));
  EXPECT_FALSE(tree.Exists("a/b/y"));
  EXPECT_FALSE(tree.Exists("a/b/c/z"));
  EXPECT_EQ(tree.ReadFile("a/b/c/d/f"), "kept");

  // One level more is enough.
  s = RemoveTreeAt(tree.Abs("a"), 4);
  EXPECT_TRUE(s.Ok()) << s.Message();
  EXPECT_FALSE(tree.Exists("a"));
}

}  // namespace
}  // namespace folvane
