/*
 * Checks how a path becomes a media type: from the extension of its last element where that is
 * registered, otherwise from the first bytes of the content. The fixture fills a temporary
 * directory with small files, and the cases ask either by path through the store or through a file
 * that is already open. The two routes treat failure differently: by path a read error is the
 * result, while through an open file it counts as an empty sample and a failed seek back is the
 * error.
 */
#include "media/content_type.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::TempDir;

TEST(ContentTypeTest, ExtensionOfLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/notes.txt", ".txt"},
      {"archive.tar.gz", ".gz"},
      {"/home/.profile", ".profile"},
      {"/dir.d/file", ""},
      {"/a.txt/", ""},
      {"/a.", "."},
      {"", ""},
      {"/", ""},
      {"noext", ""},
  };
  for (const auto& [path, ext] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ExtensionOf(path), ext);
  }
}

class ComputeContentTypeTest : public ::testing::Test {
 protected:
  // dir_ is declared ahead of store_, so the directory exists when its path is handed over; the
  // initializers run in the order of the members.
  ComputeContentTypeTest()
      : media_types_(MediaTypeFiles{}), store_(dir_.Path()) {
    dir_.WriteFile("notes.JSON", "{}");
    dir_.WriteFile("archive.tar.gz", "plain text");
    dir_.WriteFile("page", "<html><body>hi");
    // The length is passed because the first byte is NUL: built from the literal alone, the string
    // would be empty and repeat the case below.
    dir_.WriteFile("binary", std::string("\x00\x01\x02", 3));
    dir_.WriteFile("empty", "");
    dir_.WriteFile("unknown.zzq", "%PDF-1.4");
    dir_.MakeDir("dir");
  }
  TempDir dir_;
  // No host file: the built-in rows alone.
  ExtensionLookup media_types_;
  DirectoryStore store_;
};

TEST_F(ComputeContentTypeTest, ByExtensionElseSniffed) {
  const std::pair<const char*, const char*> cases[] = {
      {"/notes.JSON", "application/json"},
      {"archive.tar.gz", "text/plain; charset=utf-8"},  // .gz unknown: sniffed
      {"/page", "text/html; charset=utf-8"},
      {"/binary", "application/octet-stream"},
      {"/empty", "text/plain; charset=utf-8"},
      {"/unknown.zzq", "application/pdf"},
      {"/page/", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    Result<std::string> got = ComputeContentType(store_, path, media_types_);
    ASSERT_TRUE(got.Ok()) << got.Error().Message();
    EXPECT_EQ(*got, type);
  }
}

TEST_F(ComputeContentTypeTest, FailuresOfTheLivePropertyVariant) {
  Result<std::string> missing =
      ComputeContentType(store_, "/nope", media_types_);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Kind(), ErrorKind::NotFound);
  // Reading a collection fails; that failure is the error here.
  EXPECT_FALSE(ComputeContentType(store_, "/dir", media_types_).Ok());
}

TEST_F(ComputeContentTypeTest, OpenFileVariantRestoresThePosition) {
  Result<StoreFile> file = store_.Open("/page", AccessMode::ReadOnly);
  ASSERT_TRUE(file.Ok());
  Result<std::string> got = ContentTypeOfOpenFile(*file, "/page", media_types_);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "text/html; charset=utf-8");
  char buf[6];
  // Reading "<html>" shows that the offset is back at 0. Without the seek this read would begin
  // after the sample.
  Result<size_t> n = file->Read(buf, sizeof buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(std::string(buf, *n), "<html>");
}

TEST_F(ComputeContentTypeTest, OpenFileVariantIgnoresReadFailure) {
  Result<StoreFile> dir = store_.Open("/dir", AccessMode::ReadOnly);
  ASSERT_TRUE(dir.Ok());
  Result<std::string> got = ContentTypeOfOpenFile(*dir, "/dir", media_types_);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "text/plain; charset=utf-8");  // nothing read: empty sample
}

TEST_F(ComputeContentTypeTest, OpenFileVariantFailsWhenItCannotSeekBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Six bytes fit in the pipe's buffer, so the write returns although nothing has been read yet.
  ASSERT_TRUE(WriteFully(fds[1], "GIF89a", 6));
  ::close(fds[1]);  // so the sample read meets the end
  // The read end passes to the UniqueFd, which is why the test closes just the write end by hand.
  StoreFile pipe_file(UniqueFd(fds[0]), "pipe");
  EXPECT_FALSE(ContentTypeOfOpenFile(pipe_file, "/x", media_types_).Ok());
  // An extension that is registered needs no sniffing, so no seek.
  Result<std::string> typed =
      ContentTypeOfOpenFile(pipe_file, "/x.gif", media_types_);
  ASSERT_TRUE(typed.Ok());
  EXPECT_EQ(*typed, "image/gif");
}

}  // namespace
}  // namespace folvane
