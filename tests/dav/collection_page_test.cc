// The collection page as bytes: what a browser makes of names, links and
// order depends on nothing else.

#include "dav/collection_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace folvane {
namespace {

// The positional fields are name, folder flag, size and modification time in seconds since the
// epoch. The defaults let a test that looks only at names or links leave size and time out.
PageMember File(std::string name, int64_t size = 1, int64_t mtime = 0) {
  return PageMember{std::move(name), false, size, mtime};
}
PageMember Folder(std::string name, int64_t mtime = 0) {
  return PageMember{std::move(name), true, 0, mtime};
}

// Undoes the character references the page writes.
std::string Unescape(const std::string& text) {
  // Only these three names and the numeric forms are undone. Another reference, such as &quot;,
  // would stay as it stands and show up as a name that differs from the expected one.
  static const std::regex kReference("&(amp|lt|gt|#[0-9]+|#x[0-9A-Fa-f]+);");
  std::string out;
  // Matches are found in the input while the result is built apart from it, so decoded text is not
  // scanned again: "&amp;lt;" comes back as "&lt;", not as "<".
  auto it = std::sregex_iterator(text.begin(), text.end(), kReference);
  size_t done = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out.append(text, done, it->position() - done);
    const std::string ref = (*it)[1];
    if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else {
      // ref still holds its "#": "#34" gives "34" in base 10, a double quote, and "#x9" gives "9"
      // in base 16, a tab. The pattern demands a digit or an "x" after "#", so ref[1] exists. The
      // cast to one char suits ASCII references only.
      const bool hex = ref[1] == 'x';
      out.push_back(static_cast<char>(
          std::stoi(ref.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10)));
    }
    done = it->position() + it->length();
  }
  out.append(text, done);
  return out;
}

// All fields are strings and Rows fills them by position, so a changed order here would still
// compile but mix up the columns. They are copies, which lets Rows be called on a temporary page.
struct Row {
  std::string kind, name, href, link, text;
};

// The rows in page order: class, data-name, data-href, the link's href and
// text, each unescaped.
std::vector<Row> Rows(const std::string& page) {
  // A raw double quote in an attribute, or a raw "<" in the link text, ends its group early and
  // the row no longer matches. Such a row is missing from the result rather than reported, so
  // callers also check how many rows they got.
  static const std::regex kRow(
      "<tr class=\"(dir|file)\" data-name=\"([^\"]*)\" data-href=\"([^\"]*)\">"
      "<td class=\"name\"><a href=\"([^\"]*)\">([^<]*)</a>");
  std::vector<Row> rows;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kRow);
       it != std::sregex_iterator(); ++it) {
    rows.push_back(Row{(*it)[1], Unescape((*it)[2]), Unescape((*it)[3]),
                       Unescape((*it)[4]), Unescape((*it)[5])});
  }
  return rows;
}

std::vector<std::string> Names(const std::string& page) {
  std::vector<std::string> names;
  for (const Row& r : Rows(page)) names.push_back(r.name);
  return names;
}

// The page less its style and script: what the names could have reached.
std::string Markup(std::string page) {
  // Only what lies between the tags is cut; the tags stay, so the element check sees them too. The
  // opening tag must carry no attributes to be found. If a tag is missing, the result is "", which
  // the caller's ASSERT_FALSE catches.
  for (const char* element : {"style", "script"}) {
    const std::string open = std::string("<") + element + ">";
    const std::string close = std::string("</") + element + ">";
    const size_t from = page.find(open);
    const size_t to = page.find(close);
    if (from == std::string::npos || to == std::string::npos) return "";
    page.erase(from + open.size(), to - from - open.size());
  }
  return page;
}

// Names that could break out of an attribute or a text, or start markup
// of their own: each is shown and linked as itself, and the page holds
// no element or attribute but its own.
TEST(CollectionPageTest, HostileNamesStayText) {
  // The fourth name already looks like references. Were its "&" not escaped again, Unescape would
  // yield "<b> &" and the lookup in shown would fail.
  const std::vector<std::string> hostile = {
      "\"><img src=x onerror=alert(1)>",
      "' onmouseover='alert(1)",
      "<script>alert(1)</script>",
      "&lt;b&gt; &amp;",
      "a\tb\nc\rd",
      "javascript:alert(1)",
  };
  std::vector<PageMember> members;
  for (const std::string& name : hostile) members.push_back(File(name));
  members.push_back(Folder("<svg onload=alert(1)>"));
  // The path carries quotes, angle brackets and "&" as well, so the places that show the path are
  // tested along with the rows.
  const std::string page =
      RenderCollectionPage("/dav", "/\"<x>'&/", std::move(members));
  std::set<std::string> shown;
  for (const Row& r : Rows(page)) {
    EXPECT_EQ(r.text, r.name);
    shown.insert(r.name);
  }
  for (const std::string& name : hostile) EXPECT_TRUE(shown.count(name));
  EXPECT_TRUE(shown.count("<svg onload=alert(1)>"));
  // Six names and the folder make seven. A row that kRow could not match lowers the count, and a
  // name cut short or made up changes the set.
  EXPECT_EQ(shown.size(), hostile.size() + 1);

  const std::string markup = Markup(page);
  ASSERT_FALSE(markup.empty());
  // Deliberately narrow: values are in double quotes and free of angle brackets, with no closing
  // "/" before ">". Whatever does not fit is left in outside, where its "<" fails the last check.
  // The "!" lets the DOCTYPE match, with "html" as an attribute without a value, hence "html" in
  // the attribute list.
  static const std::regex kTag(
      R"(<(/?)([a-zA-Z0-9!]+)((?:\s+[a-zA-Z-]+(?:="[^"<>]*")?)*)\s*>)");
  static const std::regex kAttribute(R"(\s+([a-zA-Z-]+)(?:="[^"]*")?)");
  const std::set<std::string> elements = {
      "!DOCTYPE", "html", "head",  "meta",  "title", "style", "body",
      "h1",       "a",    "div",   "label", "input", "form",  "button",
      "span",     "ul",   "table", "thead", "tr",    "th",    "tbody",
      "td",       "time", "p",     "script"};
  const std::set<std::string> attributes = {
      "html",      "lang",        "charset",    "name",         "content",
      "data-base", "href",        "id",         "class",        "type",
      "multiple",  "placeholder", "aria-label", "autocomplete", "role",
      "data-name", "data-href",   "title",      "datetime",     "data-act",
      "colspan"};
  std::string outside;
  size_t done = 0;
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), kTag);
       it != std::sregex_iterator(); ++it) {
    outside.append(markup, done, it->position() - done);
    done = it->position() + it->length();
    EXPECT_TRUE(elements.count((*it)[2])) << it->str();
    const std::string attrs = (*it)[3];
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), kAttribute);
         a != std::sregex_iterator(); ++a) {
      EXPECT_TRUE(attributes.count((*a)[1])) << it->str();
    }
  }
  outside.append(markup, done);
  // Every "<" and ">" of the page is in one of its own tags.
  EXPECT_EQ(outside.find_first_of("<>"), std::string::npos) << outside;
  EXPECT_EQ(page.find("<img"), std::string::npos);
}

// Collections first, then without regard to ASCII case, byte order
// breaking ties; whatever order the directory gave.
TEST(CollectionPageTest, Order) {
  // "_x" precedes "A" because "_" sorts below lower-case letters but above upper-case ones, so
  // names compare as if lower-cased. "A" precedes "a" by the byte tie-break, "B10" precedes "B2"
  // as digits are not read as numbers, and the name starting with byte 0xC3 comes last, so bytes
  // compare as unsigned.
  const std::string page = RenderCollectionPage(
      "/dav", "/",
      {File("b"), Folder("Zeta"), File("C"), File("a"), File("_x"), File("A"),
       Folder("alpha"), File("\xC3\xA9"), File("ab"), File("B10"), File("B2")});
  EXPECT_EQ(Names(page),
            (std::vector<std::string>{"alpha", "Zeta", "_x", "A", "a", "ab",
                                      "b", "B10", "B2", "C", "\xC3\xA9"}));
  // The two folders fill rows 0 and 1, so row 2 is the first file.
  EXPECT_EQ(Rows(page)[0].kind, "dir");
  EXPECT_EQ(Rows(page)[2].kind, "file");
  EXPECT_NE(page.find("<p id=\"summary\">2 folders, 9 files</p>"),
            std::string::npos);
}

// Links are absolute and encoded as PROPFIND's hrefs are; a collection's
// ends in "/". Bytes that are not UTF-8 are kept in the link, so it names
// the file, and shown as U+FFFD.
TEST(CollectionPageTest, LinksEncodedAsHrefs) {
  struct Case {
    std::string prefix, path, name;
    bool folder;
    std::string href;
  };
  // Covers reserved characters (";&+=@" stay, "%#?" and the space are encoded), doubled slashes
  // and "." segments that vanish, ".." that cannot climb above the root, and a prefix whose own
  // trailing slash is not doubled.
  const Case cases[] = {
      {"/dav", "/", "a b%#?\xC3\xA9;&+=@", false,
       "/dav/a%20b%25%23%3F%C3%A9;&+=@"},
      {"/dav", "/sub", "x", true, "/dav/sub/x/"},
      {"/dav", "/sub/", "x", false, "/dav/sub/x"},
      {"/dav", "sub//deeper/./", "x", false, "/dav/sub/deeper/x"},
      {"/dav", "/../../etc", "passwd", false, "/dav/etc/passwd"},
      {"", "/", "x", false, "/x"},
      {"", "/a", "x", true, "/a/x/"},
      {"/my dav/", "/", "\xFF", false, "/my%20dav/%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.path + " " + c.name);
    const std::string page = RenderCollectionPage(
        c.prefix, c.path, {c.folder ? Folder(c.name) : File(c.name)});
    const std::vector<Row> rows = Rows(page);
    // Fatal on purpose: rows[0] below must exist.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].href, c.href);
    EXPECT_EQ(rows[0].link, c.href);
  }
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  const std::vector<Row> rows = Rows(RenderCollectionPage("/dav", "/",
                                                          {File("a\xFF"
                                                                "b")}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text,
            "a\xEF\xBF\xBD"
            "b");
}

// The path above the listing: one link per ancestor, the root under the
// prefix's name, and data-base, where the script sends its requests.
TEST(CollectionPageTest, PathLinks) {
  struct Case {
    std::string prefix, path, heading, base;
  };
  // Heading and base are compared as raw page bytes, without Unescape, so "&" appears as "&amp;"
  // even inside links. With an empty prefix the root link is itself "/", and no separator follows
  // it.
  const Case cases[] = {
      {"/dav", "/", "<h1><a href=\"/dav/\">/dav</a>/</h1>", "/dav/"},
      {"/dav", "", "<h1><a href=\"/dav/\">/dav</a>/</h1>", "/dav/"},
      {"/dav", "/a b/<c>",
       "<h1><a href=\"/dav/\">/dav</a>/<a href=\"/dav/a%20b/\">a b</a>/"
       "<a href=\"/dav/a%20b/%3Cc%3E/\">&lt;c&gt;</a>/</h1>",
       "/dav/a%20b/%3Cc%3E/"},
      {"", "/", "<h1><a href=\"/\">/</a></h1>", "/"},
      {"", "/x/../y/", "<h1><a href=\"/\">/</a><a href=\"/y/\">y</a>/</h1>",
       "/y/"},
      {"/a&b", "/", "<h1><a href=\"/a&amp;b/\">/a&amp;b</a>/</h1>",
       "/a&amp;b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.path);
    const std::string page = RenderCollectionPage(c.prefix, c.path, {});
    EXPECT_NE(page.find(c.heading), std::string::npos) << page.substr(0, 2000);
    EXPECT_NE(page.find("<body data-base=\"" + c.base + "\">"),
              std::string::npos);
  }
}

TEST(CollectionPageTest, SizeTimeAndEmptyFolder) {
  // 20971520 is 20 * 1024 * 1024. The folder's time is the last second of a leap day: the
  // attribute keeps the seconds, while the visible text drops them without rounding up to the next
  // minute.
  const std::string page = RenderCollectionPage(
      "/dav", "/", {File("f", 20971520, 1704067200), Folder("d", 1709251199)});
  EXPECT_NE(page.find("<td class=\"size\" title=\"20971520 bytes\">20 MiB</td>"
                      "<td class=\"time\"><time datetime=\"2024-01-01T00:00:"
                      "00Z\">2024-01-01 00:00</time></td>"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"size\"></td><td class=\"time\"><time "
                      "datetime=\"2024-02-29T23:59:59Z\">2024-02-29 23:59"),
            std::string::npos);
  const std::string empty = RenderCollectionPage("/dav", "/", {});
  EXPECT_TRUE(Rows(empty).empty());
  EXPECT_NE(empty.find(">Empty folder<"), std::string::npos);
  EXPECT_NE(empty.find("<p id=\"summary\">0 folders, 0 files</p>"),
            std::string::npos);
}

TEST(CollectionPageTest, HumanSize) {
  // The pairs sit on the rounding edges. 10188 / 1024 is about 9.949 and gives "9.9", while 10189
  // / 1024 is about 9.9502 and would round to 10.0, so the decimal goes. 1048064 / 1024 is 1023.5,
  // which rounds to 1024 and so moves up to "1.0 MiB".
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {10188, "9.9 KiB"},      {10189, "10 KiB"},
      {524288, "512 KiB"},  {1048063, "1023 KiB"},   {1048064, "1.0 MiB"},
      {20971520, "20 MiB"}, {1610612736, "1.5 GiB"}, {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(HumanSize(bytes), text) << bytes;
  }
}

TEST(CollectionPageTest, Setting) {
  for (const char* on : {"1", "on", "yes", "true", "ON", "Yes", "TRUE"}) {
    EXPECT_TRUE(BrowserSettingEnables(on)) << on;
  }
  // Blanks around a value are not trimmed, and near misses such as "2" or "y" leave the setting
  // off.
  for (const char* off :
       {"", "0", "off", "no", "false", " 1", "1 ", "2", "enabled", "y"}) {
    EXPECT_FALSE(BrowserSettingEnables(off)) << off;
  }
}

}  // namespace
}  // namespace folvane
