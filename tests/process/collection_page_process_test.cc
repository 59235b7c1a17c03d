// The collection page through the binary: the setting turns on GET and
// HEAD of a collection and nothing else, the page's header fields, and the
// members it shows against those PROPFIND lists.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "util/sha256.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::ProcessResult;
using testing::RunFolvane;
using Env = std::map<std::string, std::string>;

// The reply split at its blank line.
struct Reply {
  std::string head, body;
  // The value of the field name in head, "" when absent.
  std::string Field(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

Reply Split(const std::string& out) {
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 2), out.substr(end + 4)};
}

// The text between <tag> and </tag>; "" when missing.
std::string Inline(const std::string& page, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t from = page.find(open);
  const size_t to = page.find(close);
  if (from == std::string::npos || to == std::string::npos) return "";
  return page.substr(from + open.size(), to - from - open.size());
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

std::string Digest(const std::string& text) {
  const auto b64 = Base64(Sha256(text));
  return std::string(b64.begin(), b64.end());
}

// The names of the rows of a page, and of the members in a PROPFIND
// Depth 1 reply to the same collection, both still encoded.
std::set<std::string> PageHrefs(const std::string& page) {
  static const std::regex kRow(
      "<tr class=\"(?:dir|file)\" data-name=\"[^\"]*\""
      " data-href=\"([^\"]*)\"");
  std::set<std::string> hrefs;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kRow);
       it != std::sregex_iterator(); ++it) {
    hrefs.insert((*it)[1]);
  }
  return hrefs;
}
std::set<std::string> PropfindHrefs(const std::string& body,
                                    const std::string& self) {
  static const std::regex kHref("<D:href>([^<]*)</D:href>");
  std::set<std::string> hrefs;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kHref);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1] != self) hrefs.insert((*it)[1]);
  }
  return hrefs;
}

class CollectionPageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("hello", "hello world");
    dir_.MakeDir("dir");
    dir_.WriteFile("dir/a b", "a");
    dir_.MakeDir("dir/sub");
  }
  // browser: the value of FOLVANE_BROWSER, nullptr to leave it unset.
  ProcessResult Run(const std::string& method, const std::string& uri,
                    const char* browser, Env extra = {},
                    const std::string& body = "") {
    Env env = CgiEnv(method, uri, dir_.Path());
    if (browser != nullptr) env["FOLVANE_BROWSER"] = browser;
    if (!body.empty()) env["CONTENT_LENGTH"] = std::to_string(body.size());
    env.merge(extra);
    ProcessResult r = RunFolvane(env, body);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    return r;
  }
  testing::TempDir dir_;
};

// What every client but a browser sees does not change with the setting;
// GET and HEAD of a collection change only when it is on, and are 405
// exactly as before otherwise.
TEST_F(CollectionPageProcessTest, OnlyThePageChanges) {
  struct Case {
    const char* method;
    const char* uri;
    Env extra;
    bool page;
  };
  const Case cases[] = {
      {"GET", "/dav/", {}, true},
      {"GET", "/dav/dir", {}, true},
      {"HEAD", "/dav/dir/", {}, true},
      {"GET", "/dav/hello", {}, false},
      {"HEAD", "/dav/hello", {}, false},
      {"GET", "/dav/hello", {{"HTTP_RANGE", "bytes=0-4"}}, false},
      {"GET", "/dav/missing/", {}, false},
      {"POST", "/dav/dir/", {{"CONTENT_LENGTH", "0"}}, false},
      {"OPTIONS", "/dav/", {}, false},
      {"OPTIONS", "/dav/dir/", {}, false},
      {"PROPFIND", "/dav/", {{"HTTP_DEPTH", "1"}}, false},
      {"PROPFIND", "/dav/dir/", {{"HTTP_DEPTH", "infinity"}}, false},
      {"PROPFIND", "/dav/hello", {{"HTTP_DEPTH", "0"}}, false},
  };
  const std::string refused =
      "Status: 405 Method Not Allowed\r\n"
      "Content-Length: 18\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Method Not Allowed";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    const std::string unset = Run(c.method, c.uri, nullptr, c.extra).out;
    for (const char* off : {"", "0", "off", "no"}) {
      EXPECT_EQ(Run(c.method, c.uri, off, c.extra).out, unset) << off;
    }
    const std::string on = Run(c.method, c.uri, "1", c.extra).out;
    if (c.page) {
      EXPECT_EQ(unset, refused);
      EXPECT_EQ(on.substr(0, on.find("\r\n")), "Status: 200 OK");
    } else {
      EXPECT_EQ(on, unset);
    }
    EXPECT_EQ(on.find("Access-Control-"), std::string::npos);
  }
}

// The header fields of the page, the same for HEAD, and a Content-Length
// that is the body's; the URL without its trailing slash gets the same
// page, since every link in it is absolute.
TEST_F(CollectionPageProcessTest, HeaderFields) {
  const Reply get = Split(Run("GET", "/dav/dir/", "yes").out);
  const std::string& page = get.body;
  EXPECT_EQ(get.head,
            "Status: 200 OK\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Length: " +
                std::to_string(page.size()) +
                "\r\n"
                "Content-Security-Policy: " +
                get.Field("Content-Security-Policy") +
                "\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "X-Content-Type-Options: nosniff\r\n");
  const std::string head = Run("HEAD", "/dav/dir/", "yes").out;
  EXPECT_EQ(head, get.head + "\r\n");
  EXPECT_EQ(Run("GET", "/dav/dir", "yes").out, get.head + "\r\n" + page);
  EXPECT_NE(page.find("<a href=\"/dav/dir/a%20b\">a b</a>"), std::string::npos);
}

// The policy allows the page's one inline style and one inline script by
// their digests and nothing else: no other source of anything, requests
// to its own origin only.
TEST_F(CollectionPageProcessTest, PolicyNamesTheInlineTexts) {
  const Reply get = Split(Run("GET", "/dav/", "1").out);
  const std::string& page = get.body;
  EXPECT_EQ(Occurrences(page, "<script"), 1u);
  EXPECT_EQ(Occurrences(page, "<style"), 1u);
  EXPECT_EQ(Occurrences(page, " style="), 0u);
  const std::string script = Inline(page, "script");
  const std::string style = Inline(page, "style");
  ASSERT_GT(script.size(), 1000u);
  ASSERT_GT(style.size(), 100u);
  EXPECT_EQ(get.Field("Content-Security-Policy"),
            "default-src 'none'; script-src 'sha256-" + Digest(script) +
                "'; style-src 'sha256-" + Digest(style) +
                "'; connect-src 'self'; form-action 'none'; base-uri 'none'; "
                "frame-ancestors 'none'");
}

// The page lists what PROPFIND lists: not the server's temporary files,
// not the state database reached through a link in the tree, and, for a
// server that may not open them, not the members PROPFIND leaves out.
TEST_F(CollectionPageProcessTest, MembersAreThoseOfPropfind) {
  testing::TempDir state_dir;
  dir_.WriteFile("dir/.folvane-0123456789abcdef", "half a PUT");
  dir_.WriteFile("dir/.hidden", "dot files are files");
  dir_.WriteFile("dir/closed", "mode 000");
  ASSERT_EQ(::chmod(dir_.Abs("dir/closed").c_str(), 0), 0);
  dir_.MakeDir("dir/shut");
  ASSERT_EQ(::chmod(dir_.Abs("dir/shut").c_str(), 0), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.Abs("dir/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(state_dir.Abs("state.db").c_str(),
                      dir_.Abs("dir/database").c_str()),
            0);
  const Env state = {{"FOLVANE_STATE_DB", state_dir.Abs("state.db")}};
  for (const testing::TempDir* d : {&dir_, &state_dir}) {
    testing::GiveTree(d->Path());
    ASSERT_EQ(::chmod(d->Path().c_str(), 0755), 0);
  }
  testing::RunUnprivileged([&] {
    const std::string locked =
        Run("LOCK", "/dav/hello", nullptr, state,
            "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\">"
            "<D:lockscope><D:exclusive/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype></D:lockinfo>")
            .out;
    ASSERT_EQ(locked.substr(0, locked.find("\r\n")), "Status: 200 OK");
    // A lock makes the database.
    ASSERT_TRUE(state_dir.Exists("state.db"));
    const std::string page =
        Split(Run("GET", "/dav/dir/", "1", state).out).body;
    Env depth_one = state;
    depth_one["HTTP_DEPTH"] = "1";
    const std::string propfind =
        Split(Run("PROPFIND", "/dav/dir/", nullptr, depth_one).out).body;
    const std::set<std::string> want = {"/dav/dir/.hidden", "/dav/dir/a%20b",
                                        "/dav/dir/sub/"};
    EXPECT_EQ(PropfindHrefs(propfind, "/dav/dir/"), want) << propfind;
    EXPECT_EQ(PageHrefs(page), want) << page;
  });
}

}  // namespace
}  // namespace folvane
