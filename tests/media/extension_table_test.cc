/*
 * Checks four ways of finding the type of an extension against one set of rules: a loaded table, a
 * search in text already read, a search in the files, and a lookup that turns from searching to an
 * index. A slow reference made of two maps states the rules. ExpectAgreement takes queries from
 * the files' own text and compares the four ways with that reference, while ExpectAnswers compares
 * them with types written out by hand. The fixtures aim at edges: lines across search borders,
 * over-long lines, spellings with one lowered form, and keys that are not ASCII.
 */
#include "media/extension_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/extension_lookup.h"
#include "media/lower_text.h"
#include "media/media_type.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::TempDir;

// The plain way, to check the fast ones against: every registration
// applied in order to two maps, as the rules read. Files are read whole,
// lines split one by one, fields split by hand.
class ReferenceTable {
 public:
  // Precedence follows from the order of the steps: built-in rows go in first, then the lines of
  // one glob file or, when none can be read, those of the types files. Moving the built-in rows to
  // the end would let them overwrite what the types files replace.
  explicit ReferenceTable(const MediaTypeFiles& files) {
    const std::pair<const char*, const char*> built_in[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (const auto& [ext, type] : built_in) Add(ext, type);
    for (const std::string& path : files.glob_files) {
      std::string text;
      if (!ReadWhole(path, &text)) continue;
      for (const std::string& line : Lines(text)) GlobLine(line);
      // The first glob file that can be read ends the loading, even if it registers nothing. Later
      // glob files and the types files then have no say.
      return;
    }
    for (const std::string& path : files.type_files) {
      std::string text;
      if (!ReadWhole(path, &text)) continue;
      for (const std::string& line : Lines(text)) TypesLine(line);
    }
  }

  // Tries the spelling as given, then its lowered form. Where .C and .c are both registered, each
  // gets its own type; .Json with just .json registered is found in the second map. An extension
  // that is in neither gives an empty string.
  std::string Lookup(const std::string& ext) const {
    if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
    if (auto it = lowered_.find(LowerText(ext)); it != lowered_.end()) {
      return it->second;
    }
    return "";
  }

 private:
  static bool ReadWhole(const std::string& path, std::string* text) {
    std::optional<std::string> read = testing::ReadWholeFile(path);
    if (read) text->append(*read);
    return read.has_value();
  }

  // Splits at line feeds and drops them, but keeps a CR at the end of its line. A last line
  // without a line feed still counts, and an empty text gives no lines.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      // The bound is inclusive: 65536 bytes are kept, 65537 are not. A longer line is dropped
      // whole, so its tail is not mistaken for a line of its own.
      if (nl - start <= 65536) lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // Overwrites in both maps, so the last registration of a key stands. After .AB and then .Ab,
  // exact_ holds both, while lowered_ holds one entry, .ab, with the type of .Ab; that entry
  // answers for .aB.
  void Add(const std::string& ext, const std::string& type) {
    exact_[ext] = type;
    lowered_[LowerText(ext)] = type;
  }

  // An invalid type is dropped before it touches either map. An earlier registration therefore
  // stays, and a later glob line can still claim the extension, as *.inv does in the fixture.
  void Record(const std::string& ext, const std::string& type) {
    FileTypeForm form = ClassifyFileType(type);
    if (form == FileTypeForm::Invalid) return;
    Add(ext,
        form == FileTypeForm::WithCharset ? type + "; charset=utf-8" : type);
  }

  // Takes weight, type and glob from the first three fields and ignores the rest:
  // "50:text/x-csrc:*.C:cs" registers .C. The weight must not be empty, but its value is not
  // compared; the order of the lines decides.
  void GlobLine(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < 3) {
      size_t colon = line.find(':', start);
      // Without a further colon the count is huge, and substr cuts it to the rest of the line.
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 3 || fields[0].empty() || fields[0][0] == '#') return;
    const std::string& glob = fields[2];
    // Three bytes are the least that leave something after "*."; "*.tar.gz" then becomes ".tar.gz"
    // by losing its star.
    if (glob.size() < 3 || glob.compare(0, 2, "*.") != 0) return;
    std::string ext = glob.substr(1);
    if (ext.find_first_of("?*[") != std::string::npos) return;
    // Tests the exact spelling alone. A second *.txt and a line for the built-in .png are passed
    // over, but *.PNG gets through and also takes over the lowered key, so .Png then follows it.
    if (exact_.count(ext) != 0) return;
    Record(ext, fields[1]);
  }

  // Unlike GlobLine, this does not ask whether the extension is taken: a later line replaces an
  // earlier one and the built-in rows too.
  void TypesLine(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    // The added blank ends the last field, so nothing is left over after the loop.
    for (char c : line + " ") {
      if (std::string_view(" \t\r\n\v\f").find(c) == std::string_view::npos) {
        field.push_back(c);
      } else if (!field.empty()) {
        fields.push_back(field);
        field.clear();
      }
    }
    // Fields are stored when they are not empty, so their first byte can be read without a further
    // check.
    if (fields.size() < 2 || fields[0][0] == '#') return;
    // A field that starts with # ends the list, while a # inside a field is part of the extension.
    for (size_t f = 1; f < fields.size() && fields[f][0] != '#'; ++f) {
      Record("." + fields[f], fields[0]);
    }
  }

  // Keyed by the extension as written, with its dot. GlobLine also relies on this map to tell
  // which spellings are taken.
  std::map<std::string, std::string> exact_;
  // Keyed by the lowered extension; holds the type of the spelling registered last.
  std::map<std::string, std::string> lowered_;
};

// The ways to look an extension up, each answering for the same files.
enum class Way { Table, Text, Files, Lookup };
// The checks loop over this list, so a new Way left out here would go untested without any error.
constexpr Way kWays[] = {Way::Table, Way::Text, Way::Files, Way::Lookup};

const char* Name(Way way) {
  switch (way) {
    case Way::Table:
      return "ExtensionTable";
    case Way::Text:
      return "LookupInText";
    case Way::Files:
      return "LookupInFiles";
    case Way::Lookup:
      return "ExtensionLookup";
  }
  return "";
}

// Holds what the four ways need, all made from the same files. The ExtensionLookup member changes
// as it is asked, so Lookup cannot be const, and the order and number of queries matter to it.
class Ways {
 public:
  explicit Ways(const MediaTypeFiles& files)
      : files_(files),
        text_(ReadMediaTypeFiles(files)),
        table_(ExtensionTable::Load(files)),
        lookup_(files) {}

  std::string Lookup(Way way, std::string_view ext) {
    switch (way) {
      case Way::Table:
        return table_.Lookup(ext);
      case Way::Text:
        return LookupInText(text_, ext);
      case Way::Files:
        // This way gets the paths at each call, which is why files_ is kept beside the text read
        // from them.
        return LookupInFiles(files_, ext);
      case Way::Lookup:
        return lookup_.Lookup(ext);
    }
    return "";
  }

  const MediaTypeText& Text() const { return text_; }

 private:
  MediaTypeFiles files_;
  MediaTypeText text_;
  ExtensionTable table_;
  ExtensionLookup lookup_;
};

// Extensions worth asking for in a text: every glob and field in it, each
// as written and in other cases, the built-in rows, and a few that nothing
// registers.
std::vector<std::string> Queries(const std::string& text) {
  // The sets drop duplicates, so the queries built from them are distinct. The last entry is a
  // lowered key that is not ASCII, asked for even where the text does not hold it.
  std::set<std::string> keys = {"avif", "css", "gif",  "htm",  "html",
                                "jpeg", "jpg", "js",   "json", "mjs",
                                "pdf",  "png", "svg",  "wasm", "webp",
                                "xml",  "",    "zzqq", "i",    "\xC3\xA4z"};
  std::string word;
  // The added line feed ends the last word, for texts such as the glob fixture that lack a final
  // one.
  for (char c : text + "\n") {
    // With the colon among the separators, one loop takes apart both glob lines and types lines.
    // Weights and types become keys too, which does no harm: all the ways must agree on them as
    // well.
    if (std::string_view(" \t\r\n\v\f:").find(c) == std::string_view::npos) {
      word.push_back(c);
      continue;
    }
    if (word.starts_with("*.")) word.erase(0, 2);
    if (!word.empty() && word.size() < 100) keys.insert(word);
    word.clear();
  }
  // These are asked without a leading dot. Registered keys start with one, so the answer must be
  // empty even for "txt".
  std::set<std::string> queries = {"", "noext", "txt"};
  for (const std::string& key : keys) {
    std::string upper = key, toggled = key;
    for (char& c : upper) {
      // Raises ASCII letters alone; bytes of other characters stay as they are.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (!toggled.empty() &&
        std::isalpha(static_cast<unsigned char>(toggled[0]))) {
      // Flipping bit 0x20 changes the case of an ASCII letter: "json" becomes "Json" and "C"
      // becomes "c". The result is often a spelling that no file holds, which has to be found by
      // its lowered form.
      toggled[0] = static_cast<char>(toggled[0] ^ 0x20);
    }
    for (const std::string& q : {key, upper, toggled, LowerText(key)}) {
      queries.insert("." + q);
    }
  }
  return {queries.begin(), queries.end()};
}

// Every way agrees with the reference on every query, in one order of
// queries (so ExtensionLookup passes from searching to its index).
void ExpectAgreement(const MediaTypeFiles& files) {
  ReferenceTable reference(files);
  Ways ways(files);
  std::vector<std::string> queries = Queries(ways.Text().text);
  // With fewer distinct queries ExtensionLookup would stay with searching, and its index would go
  // unchecked.
  ASSERT_GT(queries.size(), ExtensionLookup::kSearchesBeforeIndex);
  for (const std::string& q : queries) {
    std::string want = reference.Lookup(q);
    for (Way way : kWays) {
      EXPECT_EQ(ways.Lookup(way, q), want) << Name(way) << " of \"" << q << '"';
    }
  }
}

class ExtensionTableTest : public ::testing::Test {
 protected:
  std::string File(const char* name, const std::string& text) {
    dir_.WriteFile(name, text);
    return dir_.Abs(name);
  }
  // Each way's answers for the files, checked against the expected ones.
  void ExpectAnswers(
      const MediaTypeFiles& files,
      const std::vector<std::pair<std::string, std::string>>& cases) {
    for (Way way : kWays) {
      Ways ways(files);
      for (const auto& [ext, type] : cases) {
        EXPECT_EQ(ways.Lookup(way, ext), type) << Name(way) << " of " << ext;
      }
    }
  }
  TempDir dir_;
};

// Filler lines up to just before offset at, so that the next line runs
// across it: searches go a few kilobytes at a time, and a line across
// their border once went unseen.
void PadBefore(std::string& text, size_t at) {
  // A filler line is at most 32 bytes long while its number has three digits, so this loop stops 9
  // to 40 bytes before the offset. The text must be at least 5 bytes short of it on entry, or the
  // subtraction below wraps around.
  for (int n = 0; text.size() + 40 < at; ++n) {
    text += "50:application/x-fill:*.fill" + std::to_string(n) + "\n";
  }
  // The comment line brings the text to exactly at - 3 bytes: one for #, at - 5 - size dashes, one
  // for the line feed. For 4096 the next line starts at byte 4093 and crosses the border.
  text += "#" + std::string(at - 5 - text.size(), '-') + "\n";
}

std::string GlobFixture() {
  std::string text =
      "# comment line\n"
      "50:text/plain:*.txt\n"
      "40:application/x-other:*.txt\n"  // the first line of .txt wins
      "50:application/x-tar:*.tar.gz\n"
      "50:text/x-csrc:*.C:cs\n"  // extra fields are fine
      "50:text/x-c:*.c\n"
      "50:text/x-patch; charset=latin1:*.diff\n"
      "50:application/x-glob:*.[ch]\n"
      "50:application/x-glob:*.a?\n"
      "50:application/x-short:*.\n"
      "50:application/x-noglob:foo.txt2\n"
      "50:application/x-two-fields\n"
      ":application/x-noweight:*.nw\n"
      "#50:application/x-hash:*.hash\n"
      "50:notatype:*.bad\n"
      "50:notatype:*.inv\n"
      "50:application/x-inv-later:*.inv\n"  // an invalid line blocks nothing
      "50:image/x-over:*.png\n"             // built-in rows win
      "50:image/x-json:*.JSON\n"            // as written: no built-in row
      "50:application/x-ok:*.ok\r\n";
  // The *.AB line below must come directly after this call, as it is the one laid across the
  // border.
  PadBefore(text, 4096);
  // Spellings of one lowered form: the last registered one answers for
  // the others, a repeated spelling is passed over.
  text += "50:application/x-ab1:*.AB\n";
  text += "50:application/x-ab2:*.Ab\n";
  text += "50:application/x-ab3:*.AB\n";
  // The filler numbers start at 0 again, so names such as .fill7 repeat with the same type. The
  // *.PNG line is the one that crosses this border.
  PadBefore(text, 8192);
  text += "50:image/x-png-upper:*.PNG:cs\n";
  text += "50:application/x-tail:*.tail";  // no final line feed
  return text;
}

// Neither path exists. An upper-case .JSON is still found by its lowered form, while "json"
// without its dot is not an extension.
TEST_F(ExtensionTableTest, BuiltInRowsWithoutAnyFile) {
  ExpectAnswers({{dir_.Abs("none")}, {dir_.Abs("x")}},
                {{".json", "application/json"},
                 {".JSON", "application/json"},
                 {".html", "text/html; charset=utf-8"},
                 {".xml", "text/xml; charset=utf-8"},
                 {".txt", ""},
                 {"", ""},
                 {".", ""},
                 {"json", ""}});
}

TEST_F(ExtensionTableTest, GlobFile) {
  std::string globs = File("globs2", GlobFixture());
  // Must have no effect, since the glob file opens: .ok stays unknown and .txt keeps its type from
  // the glob file.
  std::string types = File("mime.types", "application/x-never ok txt ab\n");
  ExpectAnswers(
      {{globs}, {types}},
      {
          {".txt", "text/plain; charset=utf-8"},
          {".TXT", "text/plain; charset=utf-8"},
          {".tar.gz", "application/x-tar"},
          {".gz", ""},
          {".C", "text/x-csrc; charset=utf-8"},  // exact beats lowered .c
          {".c", "text/x-c; charset=utf-8"},
          {".diff", "text/x-patch; charset=latin1"},
          {".[ch]", ""},
          {".a?", ""},
          {".", ""},
          {".txt2", ""},
          {".nw", ""},
          {".hash", ""},
          {".bad", ""},
          {".inv", "application/x-inv-later"},
          {".png", "image/png"},
          {".PNG", "image/x-png-upper"},
          {".Png", "image/x-png-upper"},  // the later spelling of png
          {".JSON", "image/x-json"},
          {".json", "application/json"},
          {".Json", "image/x-json"},
          {".ok", ""},  // "*.ok\r" holds a CR: not the same glob
          {".AB", "application/x-ab1"},
          {".Ab", "application/x-ab2"},
          {".ab", "application/x-ab2"},
          {".aB", "application/x-ab2"},
          {".fill7", "application/x-fill"},
          {".tail", "application/x-tail"},
      });
}

TEST_F(ExtensionTableTest, TypesFilesWhenNoGlobFileOpens) {
  std::string text =
      "# comment\n"
      "text/plain\ttxt  text   # conf\n"
      "application/x-a   aa   bb\n"
      "application/x-lonely\n"
      "#application/x-hash hh\n"
      "image/x-png png\n"  // replaces the built-in row
      "notatype nt\n"
      "application/x-Mixed Mx\n"
      "application/x-mixed mX\n"
      "text/x-set;charset=latin1 set\n"
      "application/x-dd dd dd\n"
      "text/x-crlf crlf\r\n";
  // Puts the x-near line across the 4096 border.
  PadBefore(text, 4096);
  text += "application/x-near near\n";
  // Longer than a search window, shorter than the 64 KiB bound.
  text += "application/x-long " + std::string(20000, 'a') + " lng\n";
  std::string a = File("a.types", text);
  std::string b = File("b.types",
                       "application/x-b bb\n"  // a later file replaces
                       "\n   \n"
                       "  application/x-indented   ind\n"
                       "application/x-noeol eol");
  // The file before this one has no final line feed. Expecting both .eol and .sep shows that its
  // last line and this first one are not run together.
  std::string c = File("c.types", "application/x-c sep\n");
  ExpectAnswers({{dir_.Abs("no-globs")}, {a, dir_.Abs("missing"), b, c}},
                {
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
                    {".MX", "application/x-mixed"},  // the last of its form
                    {".set", "text/x-set;charset=latin1"},
                    {".dd", "application/x-dd"},
                    {".crlf", "text/x-crlf; charset=utf-8"},
                    {".near", "application/x-near"},
                    {".lng", "application/x-long"},
                    {".ind", "application/x-indented"},
                    {".eol", "application/x-noeol"},
                    {".sep", "application/x-c"},
                    {".json", "application/json"},
                });
}

TEST_F(ExtensionTableTest, KeysLoweredByUnicodeRules) {
  // Text that is not all ASCII: a key may lower onto an ASCII one (U+0130,
  // capital I with dot, lowers to i) without containing it.
  std::string globs = File("globs2",
                           "50:application/x-umlaut:*.\xC3\x84Z\n"
                           "50:application/x-dotted:*.\xC4\xB0\n"
                           "50:application/x-small-i:*.j\n");
  // .I has no exact row; it lowers to .i, the key that U+0130 was lowered onto, and so gets the
  // dotted type.
  ExpectAnswers({{globs}, {}}, {
                                   {".\xC3\xA4z", "application/x-umlaut"},
                                   {".\xC3\x84z", "application/x-umlaut"},
                                   {".i", "application/x-dotted"},
                                   {".I", "application/x-dotted"},
                                   {".J", "application/x-small-i"},
                               });
  // The same two characters as plain fields, since a types file is split by other rules than a
  // glob file.
  std::string types =
      File("types", "application/x-u \xC3\x84Z\napplication/x-d \xC4\xB0\n");
  ExpectAnswers({{}, {types}}, {
                                   {".\xC3\xA4z", "application/x-u"},
                                   {".i", "application/x-d"},
                               });
}

TEST_F(ExtensionTableTest, OverLongLineIsSkipped) {
  // The first line is more than 70000 bytes long, over the bound of 65536. Its last field must not
  // be registered, and reading must pick up again after its line feed.
  std::string text = "application/x-long " + std::string(70000, 'a') +
                     " skipped\napplication/x-after after\n";
  ExpectAnswers({{}, {File("t", text)}},
                {{".after", "application/x-after"}, {".skipped", ""}});
}

TEST_F(ExtensionTableTest, EveryWayAgreesWithThePlainOneOnTheFixtures) {
  std::string globs = File("globs2", GlobFixture());
  ExpectAgreement({{globs}, {}});
  std::string types = File("types",
                           "text/plain txt\napplication/x-Mx Mx mX MX\n"
                           "image/x-png png PNG\n"
                           "application/x-dd dd dd DD\n");
  // Adds lowered forms that the first file already has. Afterwards .txt keeps its exact row, while
  // .Txt goes by the lowered key and gets the type of the later TXT line.
  std::string more = File("more", "application/x-more mx\ntext/x-t\tTXT\n");
  ExpectAgreement({{dir_.Abs("none")}, {types, more}});
  // Two pairs share a lowered form: U+0130 with I, and the two spellings of the umlaut key. In
  // both the later line owns the lowered key.
  std::string mixed = File("mixed",
                           "50:a/u:*.\xC3\x84Z\n50:a/d:*.\xC4\xB0\n"
                           "50:a/i:*.I\n50:a/z:*.\xC3\xA4z\n");
  ExpectAgreement({{mixed}, {}});
}

TEST(ExtensionTableHostTest, EveryWayAgreesWithThePlainOneOnTheHostsFiles) {
  // Whatever this host has: its glob file, its mime.types files, or neither
  // (then the built-in rows alone). Without its glob file as well.
  MediaTypeFiles host = HostMediaTypeFiles();
  ExpectAgreement(host);
  // On a host with a glob file, the types files would otherwise not be consulted at all.
  ExpectAgreement({{}, host.type_files});
}

TEST_F(ExtensionTableTest, LookupIndexesAfterAFewDistinctExtensions) {
  std::string globs = File("globs2", GlobFixture());
  ReferenceTable reference({{globs}, {}});
  ExtensionLookup lookup({{globs}, {}});
  // Repeats are remembered, not searched for again.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(lookup.Lookup(".txt"), reference.Lookup(".txt"));
  // Twenty calls for one extension count as a single search.
  EXPECT_FALSE(lookup.Indexed());
  std::vector<std::string> distinct = {".txt", ".TXT", ".c",  ".C",   ".png",
                                       ".PNG", ".ab",  ".aB", ".none"};
  // The constant is thus 8: .txt to .aB are the eight searched, and .none, the ninth, makes the
  // lookup build its index. The earlier calls for .txt do not shift this count.
  ASSERT_EQ(distinct.size(), ExtensionLookup::kSearchesBeforeIndex + 1);
  for (const std::string& ext : distinct) {
    EXPECT_FALSE(lookup.Indexed()) << "before " << ext;
    EXPECT_EQ(lookup.Lookup(ext), reference.Lookup(ext)) << ext;
  }
  EXPECT_TRUE(lookup.Indexed());
  // Asks again after the change to the index, where the answers must be the same as before it.
  for (const std::string& ext : distinct) {
    EXPECT_EQ(lookup.Lookup(ext), reference.Lookup(ext)) << ext;
  }
}

}  // namespace
}  // namespace folvane
