// FileReplacement on its own: the refusals of Begin by kind, replacements
// that overlap, and replacements abandoned without Commit.

#include "store/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::TempDir;

class FileReplaceTest : public ::testing::Test {
 protected:
  FileReplaceTest() : store_(dir_.Path()) {
    dir_.WriteFile("file", "old");
    dir_.MakeDir("dir");
    dir_.MakeLink("file", "link");
    ::mkfifo(dir_.Abs("fifo").c_str(), 0644);
  }
  size_t EntryCount() const {
    size_t n = 0;
    for (const char* name : {"file", "dir", "link", "fifo", "new"}) {
      n += dir_.Exists(name) ? 1 : 0;
    }
    return n;
  }
  TempDir dir_;
  DirectoryStore store_;
};

TEST_F(FileReplaceTest, BeginRefuses) {
  struct Case {
    std::string path;
    ErrorKind kind;
  } cases[] = {
      {"/missing/x", ErrorKind::NotFound},
      {std::string("/a\0b", 4), ErrorKind::NotFound},
      {"/dir", ErrorKind::InvalidTarget},
      {"/", ErrorKind::InvalidTarget},
      {"/fifo", ErrorKind::InvalidTarget},
      {"/file/x", ErrorKind::IoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<FileReplacement> r = FileReplacement::Begin(store_, c.path, 0666);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Error().Kind(), c.kind) << r.Error().Message();
  }
}

// Two requests for one path at once: each ends with one whole body in the
// file, the last to commit winning, never a mix of both.
TEST_F(FileReplaceTest, OverlappingReplacementsDoNotMix) {
  for (const char* path : {"/new", "/file", "/link"}) {
    SCOPED_TRACE(path);
    Result<FileReplacement> a = FileReplacement::Begin(store_, path, 0666);
    Result<FileReplacement> b = FileReplacement::Begin(store_, path, 0666);
    ASSERT_TRUE(a.Ok() && b.Ok());
    ASSERT_TRUE(a->Write("aaaa").Ok());
    ASSERT_TRUE(b->Write("bbbbbbbb").Ok());
    ASSERT_TRUE(a->Write("aaaa").Ok());
    Result<EntryInfo> info = a->Commit();
    ASSERT_TRUE(info.Ok()) << info.Error().Message();
    EXPECT_EQ(info->size, 8);
    const char* name = std::string(path) == "/new" ? "new" : "file";
    EXPECT_EQ(dir_.ReadFile(name), "aaaaaaaa");
    ASSERT_TRUE(b->Commit().Ok());
    EXPECT_EQ(dir_.ReadFile(name), "bbbbbbbb");
  }
  EXPECT_EQ(EntryCount(), 5u);
}

// If-None-Match: * and Overwrite: F are judged at the commit: a file made
// by someone else after Begin found the path free is kept, and the
// temporary file goes. Both ways of naming: an unnamed file linked, and a
// copy's entry replacement.
TEST_F(FileReplaceTest, OnlyIfAbsentKeepsAFileThatAppeared) {
  for (ReplaceWhat what : {ReplaceWhat::Content, ReplaceWhat::Entry}) {
    SCOPED_TRACE(what == ReplaceWhat::Content ? "content" : "entry");
    Result<FileReplacement> r =
        FileReplacement::Begin(store_, "/new", 0644, what);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_FALSE(r->Existing());
    ASSERT_TRUE(r->Write("mine").Ok());
    dir_.WriteFile("new", "theirs");
    Result<EntryInfo> info = r->Commit(Placement::OnlyIfAbsent);
    ASSERT_FALSE(info.Ok());
    EXPECT_EQ(info.Error().Kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(dir_.ReadFile("new"), "theirs");
    EXPECT_EQ(EntryCount(), 5u);
    ASSERT_EQ(::unlink(dir_.Abs("new").c_str()), 0);

    Result<FileReplacement> again =
        FileReplacement::Begin(store_, "/new", 0644, what);
    ASSERT_TRUE(again.Ok());
    ASSERT_TRUE(again->Write("mine").Ok());
    ASSERT_TRUE(again->Commit(Placement::OnlyIfAbsent).Ok());
    EXPECT_EQ(dir_.ReadFile("new"), "mine");
    ASSERT_EQ(::unlink(dir_.Abs("new").c_str()), 0);
  }
  EXPECT_EQ(testing::Names(dir_.Path()).size(), 6u);  // ".", "..", the four
}

TEST_F(FileReplaceTest, AbandonedReplacementChangesNothing) {
  for (const char* path : {"/file", "/new", "/link"}) {
    SCOPED_TRACE(path);
    {
      Result<FileReplacement> r = FileReplacement::Begin(store_, path, 0666);
      ASSERT_TRUE(r.Ok());
      ASSERT_TRUE(r->Write("never seen").Ok());
    }
    EXPECT_EQ(dir_.ReadFile("file"), "old");
    EXPECT_FALSE(dir_.Exists("new"));
    EXPECT_EQ(EntryCount(), 4u);
  }
}

}  // namespace
}  // namespace folvane
