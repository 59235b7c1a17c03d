/*
 * These tests pin down how a content type is chosen from a path, an extension table and, failing
 * those, the first bytes of the content. They start with the two string helpers, go on to how the
 * table is loaded from glob and types files, and end with the lookups that fall back to sniffing.
 * Nearly all cases are tables of input and expected result, run in one loop. The fixtures write
 * their files into a temporary directory, so results depend on the text given here and on the
 * built-in rows.
 */
#include "props/content_type.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::TempDir;

// The extension runs from the last dot of the last path element and keeps that dot. A dot in a
// directory name does not count, and a trailing slash leaves an empty last element, so "/a.txt/"
// gives "". A leading dot counts too: ".profile" is its own extension.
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

// Lowering works on whole code points, not only ASCII. Bytes that are not valid UTF-8 pass through
// unchanged and do not stop the rest from being lowered: in the last case C3 84 becomes C3 A4
// while FF stays.
TEST(ContentTypeTest, LowerText) {
  const std::pair<const char*, const char*> cases[] = {
      {".JSON", ".json"},
      {".Tar-Gz_1", ".tar-gz_1"},
      {".\xC3\x84Z", ".\xC3\xA4z"},                // Ä
      {".\xCE\xA3\xD0\x96", ".\xCF\x83\xD0\xB6"},  // Greek Sigma, Cyrillic Zhe
      {".\xC4\xB0", ".i"},                         // dotted capital I
      {".\xEF\xBC\xA1", ".\xEF\xBD\x81"},          // fullwidth A
      {".\xFF\xC3", ".\xFF\xC3"},                  // not UTF-8: kept
      {".\xC3\x84\xFF", ".\xC3\xA4\xFF"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(LowerText(in), out);
  }
}

class ExtensionTableTest : public ::testing::Test {
 protected:
  // Returns the absolute path, ready to go into a Load list. The text is a C string, so it ends at
  // its first NUL.
  std::string File(const char* name, const char* text) {
    dir_.WriteFile(name, text);
    return dir_.Abs(name);
  }
  TempDir dir_;
};

TEST_F(ExtensionTableTest, BuiltInRowsWithoutAnyFile) {
  // The first list names glob files, the second types files. Neither path exists here, which must
  // leave the built-in rows usable rather than fail the load.
  ExtensionTable t =
      ExtensionTable::Load({{dir_.Abs("none")}, {dir_.Abs("x")}});
  EXPECT_EQ(t.Lookup(".json"), "application/json");
  EXPECT_EQ(t.Lookup(".JSON"), "application/json");
  EXPECT_EQ(t.Lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.Lookup(".xml"), "text/xml; charset=utf-8");
  // An unregistered extension gives an empty string, which is how callers can tell that there is
  // no row.
  EXPECT_EQ(t.Lookup(".txt"), "");
  EXPECT_EQ(t.Lookup(""), "");
}

TEST_F(ExtensionTableTest, GlobFileLines) {
  std::string globs =
      File("globs2",
           "# comment line\n"
           "50:text/plain:*.txt\n"
           "40:application/x-other:*.txt\n"  // first line for .txt wins
           "50:application/x-tar:*.tar.gz\n"
           "50:text/x-csrc:*.C:cs\n"  // extra fields are fine
           "50:text/x-c:*.c\n"
           "50:text/x-patch; charset=latin1:*.diff\n"
           "50:application/x-glob:*.[ch]\n"
           "50:application/x-glob:*.a?\n"
           "50:application/x-glob:*.b*\n"
           "50:application/x-short:*.\n"
           "50:application/x-noglob:foo.txt2\n"
           "50:application/x-star:*x.y\n"
           "50:application/x-two-fields\n"
           ":application/x-noweight:*.nw\n"
           "#50:application/x-hash:*.hash\n"
           "50:notatype:*.bad\n"
           "50:image/x-over:*.png\n"   // built-in rows win
           "50:image/x-json:*.JSON\n"  // as written: no built-in row
           "50:application/x-ok:*.ok\r\n");
  // This file would give .ok a type if it were read. The empty result for .ok below shows that an
  // opened glob file keeps the types files out.
  std::string types = File("mime.types", "application/x-never ok txt\n");
  ExtensionTable t = ExtensionTable::Load({{globs}, {types}});
  const std::pair<const char*, const char*> cases[] = {
      {".txt", "text/plain; charset=utf-8"},
      {".TXT", "text/plain; charset=utf-8"},
      {".tar.gz", "application/x-tar"},
      {".gz", ""},
      {".C", "text/x-csrc; charset=utf-8"},  // exact beats the lowered .c
      {".c", "text/x-c; charset=utf-8"},
      {".diff", "text/x-patch; charset=latin1"},
      {".[ch]", ""},
      {".a?", ""},
      {".b*", ""},
      {".", ""},
      {".txt2", ""},
      {".y", ""},
      {".nw", ""},
      {".hash", ""},
      {".bad", ""},
      {".png", "image/png"},
      {".JSON", "image/x-json"},
      {".json", "application/json"},
      {".ok", ""},  // "*.ok\r" holds a CR: not a plain glob
  };
  // Lookup tries the extension as written, then lowered. So .TXT finds the .txt row, while .JSON
  // stops at its own row and .json keeps the built-in type.
  for (const auto& [ext, type] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(t.Lookup(ext), type);
  }
}

TEST_F(ExtensionTableTest, FirstOpenableGlobFileIsTheOnlyOneRead) {
  std::string first = File("first", "50:application/x-first:*.one\n");
  std::string second = File("second", "50:application/x-second:*.two\n");
  std::string types = File("types", "application/x-types two three\n");
  // A missing path is passed over, but the search ends at the first file that opens. Both .two and
  // .three stay empty, although existing files list them.
  ExtensionTable t =
      ExtensionTable::Load({{dir_.Abs("missing"), first, second}, {types}});
  EXPECT_EQ(t.Lookup(".one"), "application/x-first");
  EXPECT_EQ(t.Lookup(".two"), "");
  EXPECT_EQ(t.Lookup(".three"), "");
}

TEST_F(ExtensionTableTest, TypesFilesWhenNoGlobFileOpens) {
  std::string a = File("a.types",
                       "# comment\n"
                       "text/plain\ttxt  text   # conf\n"
                       "application/x-a   aa   bb\n"
                       "application/x-lonely\n"
                       "#application/x-hash hh\n"
                       "image/x-png png\n"  // replaces the built-in row
                       "notatype nt\n"
                       "application/x-Mixed Mx\n"
                       "text/x-set;charset=latin1 set\n");
  std::string b = File("b.types",
                       "application/x-b bb\n"  // a later file replaces
                       "\n   \n"
                       "  application/x-indented   ind\n");
  // Unlike glob files, all types files that open are read in order, and the missing one in the
  // middle does not end the loop. For .bb, the first file sets application/x-a and the second
  // replaces it with application/x-b.
  ExtensionTable t = ExtensionTable::Load(
      {{dir_.Abs("no-globs")}, {a, dir_.Abs("missing"), b}});
  const std::pair<const char*, const char*> cases[] = {
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".conf", ""},
      {".aa", "application/x-a"},
      {".bb", "application/x-b"},
      {".hh", ""},
      {".png", "image/x-png"},
      {".PNG", "image/x-png"},
      {".nt", ""},
      {".Mx", "application/x-Mixed"},
      {".MX", "application/x-Mixed"},
      {".set", "text/x-set;charset=latin1"},
      {".ind", "application/x-indented"},
  };
  // The .MX case has no row as written, so a row for Mx must also be reachable by its lowered
  // form. A type that already carries a charset gets no second one.
  for (const auto& [ext, type] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(t.Lookup(ext), type);
  }
}

TEST_F(ExtensionTableTest, OverLongLineIsSkipped) {
  // The first line is 19 + 70000 bytes before its newline. Only that line may be lost; the short
  // one after it must still register.
  std::string text = "application/x-long " + std::string(70000, 'a') + "\n" +
                     "application/x-after after\n";
  std::string types = File("t", text.c_str());
  // With an empty glob list no glob file can open, so the types file is read.
  ExtensionTable t = ExtensionTable::Load({{}, {types}});
  EXPECT_EQ(t.Lookup(".after"), "application/x-after");
  EXPECT_EQ(t.Lookup("." + std::string(70000, 'a')), "");
}

class ComputeContentTypeTest : public ::testing::Test {
 protected:
  // The table is loaded from no files, so only built-in rows apply and the host's own type files
  // cannot change the results.
  ComputeContentTypeTest()
      : table_(ExtensionTable::Load({{}, {}})), store_(dir_.Path()) {
    dir_.WriteFile("notes.JSON", "{}");
    dir_.WriteFile("archive.tar.gz", "plain text");
    dir_.WriteFile("page", "<html><body>hi");
    // The length is given because the content starts with a NUL; without it the string would be
    // empty and sniffed as text.
    dir_.WriteFile("binary", std::string("\x00\x01\x02", 3));
    dir_.WriteFile("empty", "");
    dir_.WriteFile("unknown.zzq", "%PDF-1.4");
    dir_.MakeDir("dir");
  }
  // Must stay declared before store_, since members are initialised in declaration order and
  // store_ is built from this directory's path.
  TempDir dir_;
  ExtensionTable table_;
  DirectoryStore store_;
};

// The content of notes.JSON is just "{}", so its type comes from the table by way of the lowered
// extension. The PDF case goes the other way: .zzq has no row, so the bytes "%PDF-1.4" decide.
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
    Result<std::string> got = ComputeContentType(store_, path, &table_);
    // Stops the test before *got is used on a failed result.
    ASSERT_TRUE(got.Ok()) << got.Error().Message();
    EXPECT_EQ(*got, type);
  }
}

TEST_F(ComputeContentTypeTest, FailuresOfTheLivePropertyVariant) {
  Result<std::string> missing = ComputeContentType(store_, "/nope", &table_);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Kind(), ErrorKind::NotFound);
  // Reading a collection fails; that failure is the error here.
  EXPECT_FALSE(ComputeContentType(store_, "/dir", &table_).Ok());
}

// Sniffing consumes bytes from the caller's file, so the position has to be put back. If it were
// not, the read below would begin after the sample instead of at "<html>".
TEST_F(ComputeContentTypeTest, OpenFileVariantRestoresThePosition) {
  Result<StoreFile> file = store_.Open("/page", AccessMode::ReadOnly);
  ASSERT_TRUE(file.Ok());
  Result<std::string> got = ContentTypeOfOpenFile(*file, "/page", &table_);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "text/html; charset=utf-8");
  char buf[6];
  Result<size_t> n = file->Read(buf, sizeof buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(std::string(buf, *n), "<html>");
}

// Opening a directory read-only succeeds but reading it fails. This variant treats that as an
// empty sample and still gives a type, where ComputeContentType reports an error for the same
// path.
TEST_F(ComputeContentTypeTest, OpenFileVariantIgnoresReadFailure) {
  Result<StoreFile> dir = store_.Open("/dir", AccessMode::ReadOnly);
  ASSERT_TRUE(dir.Ok());
  Result<std::string> got = ContentTypeOfOpenFile(*dir, "/dir", &table_);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "text/plain; charset=utf-8");  // nothing read: empty sample
}

// A pipe can be read but not repositioned. The six bytes would sniff well enough, so the failure
// comes from the seek back.
TEST_F(ComputeContentTypeTest, OpenFileVariantFailsWhenItCannotSeekBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(WriteFully(fds[1], "GIF89a", 6));
  ::close(fds[1]);  // so the sample read meets the end
  StoreFile pipe_file(UniqueFd(fds[0]), "pipe");
  EXPECT_FALSE(ContentTypeOfOpenFile(pipe_file, "/x", &table_).Ok());
  // An extension that is registered needs no sniffing, so no seek.
  Result<std::string> typed =
      ContentTypeOfOpenFile(pipe_file, "/x.gif", &table_);
  // Success here on the same pipe, already drained and still unseekable, shows that the type came
  // from the table alone.
  ASSERT_TRUE(typed.Ok());
  EXPECT_EQ(*typed, "image/gif");
}

}  // namespace
}  // namespace folvane
