/*
 * Runs whole PROPFIND requests against a temporary directory and compares the status, headers and
 * XML that come back. Run turns a Request into headers and a body and hands them to a DavHarness
 * made for that call, so the directory is what requests of one test share. Two helpers build the
 * expected XML for the fixture's collections and its one file, which lets full replies be compared
 * byte for byte; where directory order or times vary, tests reduce the reply to its hrefs.
 */
#include "props/propfind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "testing/dav_harness.h"
#include "testing/socket_file.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using folvane::testing::TempDir;

// 10^18 ns, in hex de0b6b3a7640000; with the size 5 appended this is the ETag in HelloResponse.
constexpr int64_t kTime = 1000000000;
constexpr std::string_view kHead =
    "Status: 207 Multi-Status\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kDate = "Sun, 09 Sep 2001 01:46:40 GMT";
constexpr std::string_view kLockEntry =
    "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockentry>";
constexpr std::string_view kOk = "<D:status>HTTP/1.1 200 OK</D:status>";
constexpr std::string_view kNotFound =
    "<D:status>HTTP/1.1 404 Not Found</D:status>";

// Both arguments go in as given, so callers pass them escaped. Collections have no
// getcontentlength, getcontenttype or getetag, which is why the block is shorter than
// HelloResponse's.
std::string CollectionResponse(std::string_view href, std::string_view name) {
  return "<D:response><D:href>" + std::string(href) +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection "
         "xmlns:D=\"DAV:\"/></D:resourcetype><D:displayname>" +
         std::string(name) + "</D:displayname><D:getlastmodified>" +
         std::string(kDate) + "</D:getlastmodified><D:supportedlock>" +
         std::string(kLockEntry) + "</D:supportedlock></D:prop>" +
         std::string(kOk) + "</D:propstat></D:response>";
}

// The file "hello" of the fixture: 5 bytes at kTime.
std::string HelloResponse(std::string_view href) {
  return "<D:response><D:href>" + std::string(href) +
         "</D:href><D:propstat><D:prop><D:resourcetype></D:resourcetype>"
         "<D:displayname>hello</D:displayname>"
         "<D:getcontentlength>5</D:getcontentlength><D:getlastmodified>" +
         std::string(kDate) +
         "</D:getlastmodified><D:getcontenttype>text/plain; charset=utf-8"
         "</D:getcontenttype><D:getetag>\"de0b6b3a76400005\"</D:getetag>"
         "<D:supportedlock>" +
         std::string(kLockEntry) + "</D:supportedlock></D:prop>" +
         std::string(kOk) + "</D:propstat></D:response>";
}

// The hrefs of a multistatus body, in order.
std::vector<std::string> Hrefs(const std::string& out) {
  std::vector<std::string> hrefs;
  size_t pos = 0;
  // Each round steps over the 8 characters of the opening tag, then cuts up to the next closing
  // tag. Hrefs stay in their XML-escaped form, so & reads as &amp; in the expected lists.
  while ((pos = out.find("<D:href>", pos)) != std::string::npos) {
    pos += 8;
    hrefs.push_back(out.substr(pos, out.find("</D:href>", pos) - pos));
  }
  return hrefs;
}

// depth is optional because a missing Depth header and an empty one are separate cases, both
// meaning infinity. An empty if_header sends no If header.
struct Request {
  std::string url = "";
  std::optional<std::string> depth = std::nullopt;
  std::string body = "";
  std::string prefix = "/dav";
  std::string if_header = "";
};

class PropfindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents are touched after their members: writing d/hello changes the time of d, and making d
    // changes that of the root.
    dir_.MakeDir("d");
    dir_.WriteFile("d/hello", "hello");
    Touch("d/hello");
    Touch("d");
    Touch(".");
  }

  void Touch(std::string_view rel) {
    struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs(rel).c_str(), times, 0), 0);
  }

  // fail_after limits how much output the channel takes; the default leaves it in effect
  // unlimited.
  testing::DavReply Run(const Request& req, size_t fail_after = SIZE_MAX) {
    std::map<std::string, std::string> headers;
    if (req.depth) headers["Depth"] = *req.depth;
    if (!req.if_header.empty()) headers["If"] = req.if_header;
    testing::DavHarness dav(dir_.Path(), req.prefix);
    return dav.Run(testing::DavHarness::Request("PROPFIND", req.url, headers),
                   req.body, fail_after);
  }

  TempDir dir_;
};

TEST_F(PropfindTest, NoBodyNoDepthListsTheWholeSubtree) {
  // With neither Depth nor body the reply is all properties to infinite depth. The root holds just
  // d, and d just hello, so the order is fixed and the whole text can be compared.
  testing::DavReply r = Run({.url = "/dav"});
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(r.out, std::string(kHead) + CollectionResponse("/dav/", "") +
                       CollectionResponse("/dav/d/", "d") +
                       HelloResponse("/dav/d/hello") + "</D:multistatus>");
}

TEST_F(PropfindTest, StatusReplies) {
  struct Case {
    Request req;
    int status;
  };
  const std::string prop_blank =
      "<propfind xmlns='DAV:'><prop><getetag> </getetag></prop></propfind>";
  // The path must lie under the prefix and exist before Depth and body are judged, so a missing
  // resource with a bad header or body stays a 404. Depth values match exactly, with no trimming
  // or case folding. A single space is a body, not an absent one, and is refused. The last case
  // succeeds because a comment leaves getetag empty, while the CDATA section before it does not.
  const Case cases[] = {
      {{.url = "/other/d"}, 404},
      {{.url = "/dav/missing"}, 404},
      // Existence is judged before the body.
      {{.url = "/dav/missing", .body = " "}, 404},
      {{.url = "/dav/missing", .depth = "bogus"}, 404},
      // A file used as a directory.
      {{.url = "/dav/d/hello/x"}, 405},
      {{.url = "/dav/d", .depth = "Infinity"}, 400},
      {{.url = "/dav/d", .depth = "2"}, 400},
      {{.url = "/dav/d", .depth = " 1"}, 400},
      {{.url = "/dav/d", .depth = "0 "}, 400},
      {{.url = "/dav/d", .body = " "}, 400},
      {{.url = "/dav/d", .body = "<propfind><allprop/></propfind>"}, 400},
      {{.url = "/dav/d",
        .body = "<propfind xmlns='urn:x'><allprop/></propfind>"},
       400},
      {{.url = "/dav/d", .body = prop_blank}, 400},
      {{.url = "/dav/d",
        .body = "<propfind xmlns='DAV:'><prop><getetag><![CDATA[]]>"
                "</getetag></prop></propfind>"},
       400},
      {{.url = "/dav/d",
        .depth = "0",
        .body = "<propfind xmlns='DAV:'><prop>"
                "<getetag><!--c--></getetag>"
                "</prop></propfind>"},
       207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.url + " depth=" + c.req.depth.value_or("(none)") +
                 " body=" + c.req.body);
    testing::DavReply r = Run(c.req);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 207) {
      EXPECT_EQ(r.out.substr(0, 24), "Status: 207 Multi-Status");
    }
  }
}

TEST_F(PropfindTest, DepthAndHrefs) {
  dir_.MakeDir("d/sub");
  dir_.WriteFile("d/sub/deep", "x");
  dir_.WriteFile("a b&c", "");
  struct Case {
    Request req;
    std::vector<std::string> hrefs;  // sorted within a collection below
  };
  // Hrefs come from the cleaned path: /dav/./d/../d// gives /dav/d/. A collection ends in a slash
  // whether or not the request did, and a file does not. The root is /dav/ under a prefix and /
  // without one, even for an empty URL.
  const Case cases[] = {
      {{.url = "/dav/d/hello", .depth = "1"}, {"/dav/d/hello"}},
      {{.url = "/dav/d", .depth = "0"}, {"/dav/d/"}},
      {{.url = "/dav/d/", .depth = "0"}, {"/dav/d/"}},
      {{.url = "/dav/./d/../d//", .depth = "0"}, {"/dav/d/"}},
      {{.url = "/dav/a b&c", .depth = "0"}, {"/dav/a%20b&amp;c"}},
      {{.url = "/dav", .depth = "0"}, {"/dav/"}},
      {{.url = "/dav/", .depth = "0", .prefix = "/dav/"}, {"/dav/"}},
      {{.url = "/", .depth = "0", .prefix = ""}, {"/"}},
      {{.url = "", .depth = "0", .prefix = ""}, {"/"}},
      {{.url = "/d/hello", .depth = "0", .prefix = ""}, {"/d/hello"}},
      // Depth 1: the members, not theirs.
      {{.url = "/dav/d", .depth = "1"},
       {"/dav/d/", "/dav/d/hello", "/dav/d/sub/"}},
      {{.url = "/dav/d", .depth = "infinity"},
       {"/dav/d/", "/dav/d/hello", "/dav/d/sub/", "/dav/d/sub/deep"}},
      // Members under a prefix that needs cleaning.
      {{.url = "/a/../dav/d", .depth = "1", .prefix = "/a/../dav"},
       {"/dav/d/", "/dav/d/hello", "/dav/d/sub/"}},
      // Present but empty means infinity.
      {{.url = "/dav/d", .depth = ""},
       {"/dav/d/", "/dav/d/hello", "/dav/d/sub/", "/dav/d/sub/deep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.prefix + " " + c.req.url);
    testing::DavReply r = Run(c.req);
    EXPECT_EQ(r.status, 207);
    std::vector<std::string> hrefs = Hrefs(r.out);
    // Directory order is the file system's: the target must come first and
    // a subtree must follow its collection, but members may come in any
    // order, so sort what follows the target.
    if (hrefs.size() > 1) std::sort(hrefs.begin() + 1, hrefs.end());
    EXPECT_EQ(hrefs, c.hrefs);
  }
}

TEST_F(PropfindTest, SubtreeFollowsItsCollection) {
  dir_.MakeDir("d/sub");
  dir_.WriteFile("d/sub/deep", "x");
  testing::DavReply r = Run({.url = "/dav/d"});
  std::vector<std::string> hrefs = Hrefs(r.out);
  auto at = [&](std::string_view h) {
    return std::find(hrefs.begin(), hrefs.end(), h) - hrefs.begin();
  };
  // deep is the lone member of sub, so it has to be the very next href, whether hello is listed
  // before or after the pair.
  EXPECT_EQ(at("/dav/d/sub/deep"), at("/dav/d/sub/") + 1);
}

TEST_F(PropfindTest, NamedPropertiesAndIncludeByteForByte) {
  // The repeated getcontentlength is answered twice. The namespace urn:x&amp;y is read as urn:x&y
  // and must be escaped again on output; p and creationdate end up in the 404 group in request
  // order.
  testing::DavReply named = Run(
      {.url = "/dav/d/hello",
       .depth = "0",
       .body = "<D:propfind xmlns:D='DAV:'><D:prop><D:getcontentlength/>"
               "<p xmlns='urn:x&amp;y'/><D:creationdate/><D:getcontentlength/>"
               "</D:prop></D:propfind>"});
  EXPECT_EQ(named.out,
            std::string(kHead) +
                "<D:response><D:href>/dav/d/hello</D:href><D:propstat><D:prop>"
                "<D:getcontentlength>5</D:getcontentlength>"
                "<D:getcontentlength>5</D:getcontentlength></D:prop>" +
                std::string(kOk) +
                "</D:propstat><D:propstat><D:prop>"
                "<p xmlns=\"urn:x&amp;y\"></p><D:creationdate></D:creationdate>"
                "</D:prop>" +
                std::string(kNotFound) +
                "</D:propstat></D:response></D:multistatus>");

  testing::DavReply include =
      Run({.url = "/dav/d",
           .depth = "0",
           .body = "<propfind xmlns='DAV:'><allprop/><include><getetag/>"
                   "<displayname/></include></propfind>"});
  // displayname, already in the full set, adds nothing; getetag does not exist for a collection
  // and yields the extra 404 group.
  std::string collection = CollectionResponse("/dav/d/", "d");
  // The live group, then the 404 group with getetag, before </D:response>.
  collection.insert(collection.size() - std::string("</D:response>").size(),
                    "<D:propstat><D:prop><D:getetag></D:getetag></D:prop>" +
                        std::string(kNotFound) + "</D:propstat>");
  EXPECT_EQ(include.out, std::string(kHead) + collection + "</D:multistatus>");
}

TEST_F(PropfindTest, PropertyNames) {
  testing::DavReply r =
      Run({.url = "/dav/d/hello",
           .depth = "0",
           .body = "<propfind xmlns='DAV:'><propname/></propfind>"});
  // A name listing keeps the set and order of the full reply but leaves each element empty,
  // resourcetype and supportedlock included.
  EXPECT_EQ(r.out,
            std::string(kHead) +
                "<D:response><D:href>/dav/d/hello</D:href><D:propstat><D:prop>"
                "<D:resourcetype></D:resourcetype>"
                "<D:displayname></D:displayname>"
                "<D:getcontentlength></D:getcontentlength>"
                "<D:getlastmodified></D:getlastmodified>"
                "<D:getcontenttype></D:getcontenttype>"
                "<D:getetag></D:getetag>"
                "<D:supportedlock></D:supportedlock></D:prop>" +
                std::string(kOk) +
                "</D:propstat></D:response></D:multistatus>");
}

TEST_F(PropfindTest, UnreadableMembersAreLeftOut) {
  dir_.MakeLink("nowhere", "d/dangling");
  dir_.MakeLink("../d/nowhere", "d/dangling-dir");
  folvane::testing::MakeSocketFile(dir_.Abs("d/sock"));
  // Each of the three extra members exists in the directory but cannot be opened: two links lead
  // nowhere and the socket refuses. They vanish from the listing without a 404 entry and without
  // harming the 207. One readable member remains, so no sorting is needed.
  testing::DavReply r = Run({.url = "/dav/d", .depth = "1"});
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(Hrefs(r.out),
            (std::vector<std::string>{"/dav/d/", "/dav/d/hello"}));
  EXPECT_EQ(r.out.substr(0, 24), "Status: 207 Multi-Status");
}

TEST_F(PropfindTest, UnreadableTargetGetsAnEmptyReply) {
  folvane::testing::MakeSocketFile(dir_.Abs("sock"));
  testing::DavReply r = Run({.url = "/dav/sock"});
  // A socket as the target differs from one as a member: no multistatus is begun, and the reply is
  // the plain 200 header block with no body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.out,
      "Status: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST_F(PropfindTest, IfHeaderIsIgnored) {
  testing::DavReply plain = Run({.url = "/dav/d"});
  testing::DavReply with_if =
      Run({.url = "/dav/d", .if_header = "(<urn:no-such-lock>)"});
  EXPECT_EQ(with_if.status, 207);
  EXPECT_EQ(with_if.out, plain.out);
}

TEST_F(PropfindTest, FailedOutputAfterTheBodyBegan) {
  // The headers take 67 bytes and the opening of the body, up to the end of the root start tag, 68
  // more, so the limit of 100 lies past the headers but short of 135. Forty extra files make the
  // body far longer than that.
  for (int i = 0; i < 40; ++i) dir_.WriteFile("d/f" + std::to_string(i), "");
  // The header block gets through, the body does not.
  testing::DavReply r = Run({.url = "/dav/d"}, 100);
  // The 500 comes after the 207 went out: the sink refuses it with a
  // warning, and the reason phrase cannot reach the client either.
  EXPECT_NE(r.warnings, "");
  EXPECT_EQ(r.out.substr(0, 24), "Status: 207 Multi-Status");
  EXPECT_EQ(r.out.find("<D:response>"), std::string::npos);
}

}  // namespace
}  // namespace folvane
