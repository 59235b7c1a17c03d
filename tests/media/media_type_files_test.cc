/*
 * Checks the two steps that come before a lookup: reading the media type files into one text, and
 * walking such a text entry by entry. The reader is tried on literal texts through Dump, which
 * shows the entries in order with repeats and invalid types left in. Reading is tried on real
 * paths, among them a directory, a FIFO and a device. The source found while reading tells the
 * reader which line format to expect, so it is returned together with the text.
 */
#include "media/media_type_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::TempDir;

// Every registration as "key=type", one after the other.
std::string Dump(MediaTypeSource source, std::string_view text) {
  // The same entry is filled again on each turn, so its key and type are appended before the next
  // call to Next.
  std::string out;
  FileEntryReader reader(source, text);
  FileEntry e;
  while (reader.Next(&e)) {
    if (!out.empty()) out += " | ";
    out.append(e.key).append("=").append(e.type);
  }
  return out;
}

TEST(FileEntryReaderTest, GlobLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"50:text/plain:*.txt", "txt=text/plain"},
      {"50:text/plain:*.txt\n40:a/b:*.txt\n", "txt=text/plain | txt=a/b"},
      {"50:text/x-c++src:*.C:cs", "C=text/x-c++src"},
      {"50:a/b:*.tar.gz", "tar.gz=a/b"},
      {"50:a/b:*.ok\r", "ok\r=a/b"},          // the CR belongs to the glob
      {"50:notatype:*.bad", "bad=notatype"},  // types are checked later
      {"50::*.e", "e="},
      {"# comment\n#50:a/b:*.hash\n", ""},
      {"50:a/b\n:a/b:*.nw\n50\n\n", ""},  // too few fields, empty weight
      {"50:a/b:*.\n50:a/b:*x.y\n50:a/b:foo.txt\n50:a/b:\n", ""},
      {"50:a/b:*.[ch]\n50:a/b:*.a?\n50:a/b:*.b*\n", ""},
      {"50:a/b:*.x\n50:a/b:*.y", "x=a/b | y=a/b"},  // no final line feed
  };
  for (const auto& [text, dump] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Dump(MediaTypeSource::GlobFile, text), dump);
  }
}

TEST(FileEntryReaderTest, TypesLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"text/plain\ttxt  text   # conf\n", "txt=text/plain | text=text/plain"},
      {"a/b x#y z\n", "x#y=a/b | z=a/b"},  // only a field starting a comment
      {"  a/b\v c\f\r\n", "c=a/b"},
      {"a/b x\na/c x\n", "x=a/b | x=a/c"},
      {"a/lonely\n#a/b hh\n\n   \n", ""},
      {"a/b x", "x=a/b"},
  };
  for (const auto& [text, dump] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Dump(MediaTypeSource::TypesFiles, text), dump);
  }
  // The text is a valid types line, so the empty result comes from the source alone.
  EXPECT_EQ(Dump(MediaTypeSource::None, "a/b x\n"), "");
}

TEST(FileEntryReaderTest, LinesOverSixtyFourKibibytesGiveNothing) {
  // Sits on both sides of the bound: "a/b " and 65532 letters make 65536 bytes, which is still
  // read, while the a/c line has 65537 and is dropped. The a/d line shows that reading goes on
  // after it.
  std::string longest = "a/b " + std::string(65536 - 4, 'k');
  std::string text =
      longest + "\na/c " + std::string(65536 - 3, 'l') + "\na/d after\n";
  EXPECT_EQ(Dump(MediaTypeSource::TypesFiles, text),
            std::string(65532, 'k') + "=a/b | after=a/d");
}

class ReadMediaTypeFilesTest : public ::testing::Test {
 protected:
  std::string File(const char* name, const std::string& text) {
    dir_.WriteFile(name, text);
    return dir_.Abs(name);
  }
  TempDir dir_;
};

TEST_F(ReadMediaTypeFilesTest, FirstGlobFileThatOpensIsTheOnlyOneRead) {
  std::string first = File("first", "50:a/b:*.one\n");
  std::string second = File("second", "50:a/b:*.two\n");
  std::string types = File("types", "a/b three\n");
  MediaTypeText t =
      ReadMediaTypeFiles({{dir_.Abs("missing"), first, second}, {types}});
  EXPECT_EQ(t.source, MediaTypeSource::GlobFile);
  EXPECT_EQ(t.text, "50:a/b:*.one\n");
}

TEST_F(ReadMediaTypeFilesTest, AGlobFileThatCannotBeReadStillCounts) {
  // A directory can be opened for reading, but reading from it fails. Opening is what counts, so
  // the types file is not used instead.
  dir_.MakeDir("globs");
  std::string types = File("types", "a/b three\n");
  MediaTypeText t = ReadMediaTypeFiles({{dir_.Abs("globs")}, {types}});
  EXPECT_EQ(t.source, MediaTypeSource::GlobFile);
  EXPECT_EQ(t.text, "");
}

// A FIFO without a writer at a file's path: opened and read at once, as an
// empty file, rather than waiting for a writer that never comes.
TEST_F(ReadMediaTypeFilesTest, AFifoDoesNotBlock) {
  ASSERT_EQ(::mkfifo(dir_.Abs("fifo").c_str(), 0644), 0);
  MediaTypeText t = ReadMediaTypeFiles({{dir_.Abs("fifo")}, {}});
  EXPECT_EQ(t.source, MediaTypeSource::GlobFile);
  EXPECT_EQ(t.text, "");
  // The same FIFO among the types files: it opens, so the source is TypesFiles although there is
  // no text.
  t = ReadMediaTypeFiles({{dir_.Abs("none")}, {dir_.Abs("fifo")}});
  EXPECT_EQ(t.source, MediaTypeSource::TypesFiles);
  EXPECT_EQ(t.text, "");
}

TEST_F(ReadMediaTypeFilesTest, TypesFilesOneAfterTheOther) {
  std::string a = File("a", "a/b aa");  // no final line feed
  std::string b = File("b", "a/c bb\n");
  std::string empty = File("empty", "");
  // A line feed has to be added after the first file. Without it the text would read "a/b aaa/c
  // bb" and give bb the wrong type. The empty file adds nothing, not even a blank line.
  MediaTypeText t = ReadMediaTypeFiles(
      {{dir_.Abs("no-globs")}, {a, dir_.Abs("missing"), empty, b}});
  EXPECT_EQ(t.source, MediaTypeSource::TypesFiles);
  EXPECT_EQ(t.text, "a/b aa\na/c bb\n");
}

// None sets this case apart from files that open but hold nothing, which keep their source.
TEST_F(ReadMediaTypeFilesTest, NothingOpens) {
  MediaTypeText t = ReadMediaTypeFiles({{dir_.Abs("g")}, {dir_.Abs("t")}});
  EXPECT_EQ(t.source, MediaTypeSource::None);
  EXPECT_EQ(t.text, "");
}

TEST_F(ReadMediaTypeFilesTest, WholeFilesOfEveryKind) {
  // Larger than a read chunk; then a device, whose size fstat does not give.
  std::string big(40000, 'x');
  big += "\n";
  std::string path = File("big", big);
  MediaTypeText t = ReadMediaTypeFiles({{path}, {}});
  EXPECT_EQ(t.text.size(), big.size());
  // /dev/null opens and is at its end with the first read, so it counts as an empty glob file.
  MediaTypeText dev = ReadMediaTypeFiles({{"/dev/null"}, {}});
  EXPECT_EQ(dev.source, MediaTypeSource::GlobFile);
  EXPECT_EQ(dev.text, "");
}

}  // namespace
}  // namespace folvane
