#include "props/proppatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "testing/dav_harness.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::DavReply;
using testing::TempDir;

constexpr std::string_view kHead =
    "Status: 207 Multi-Status\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kProtected =
    "<D:error><D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>"
    "</D:error>";

// The whole 207 reply for one href and its propstat elements.
std::string Reply(std::string_view href, std::string_view propstats) {
  return std::string(kHead) + "<D:response><D:href>" + std::string(href) +
         "</D:href>" + std::string(propstats) + "</D:response></D:multistatus>";
}

std::string Group(std::string_view props, std::string_view status,
                  std::string_view error = "") {
  return "<D:propstat><D:prop>" + std::string(props) +
         "</D:prop><D:status>HTTP/1.1 " + std::string(status) + "</D:status>" +
         std::string(error) + "</D:propstat>";
}

std::string Update(std::string_view instructions) {
  return "<D:propertyupdate xmlns:D=\"DAV:\">" + std::string(instructions) +
         "</D:propertyupdate>";
}

std::string Set(std::string_view props) {
  return "<D:set><D:prop>" + std::string(props) + "</D:prop></D:set>";
}

std::string Remove(std::string_view props) {
  return "<D:remove><D:prop>" + std::string(props) + "</D:prop></D:remove>";
}

constexpr std::string_view kForeign = "<x:p xmlns:x=\"urn:x\">v</x:p>";

struct Request {
  std::string url;
  std::string body;
  std::string if_header = "";
  std::string host = "";
};

class ProppatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("f", "hello");
    dir_.MakeDir("c");
    dir_.WriteFile("c/inner", "x");
    dir_.WriteFile("a b&c", "");
    for (const char* rel : {"f", "c", "c/inner", "a b&c", "."}) {
      struct timespec times[2] = {{1000000000, 5}, {1000000000, 5}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs(rel).c_str(), times, 0), 0);
    }
  }

  DavReply Run(const Request& req, DavHarness* harness = nullptr) {
    std::map<std::string, std::string> headers;
    if (!req.if_header.empty()) headers["If"] = req.if_header;
    RequestRecord record = DavHarness::Request("PROPPATCH", req.url, headers);
    record.host = req.host;
    DavHarness own(dir_.Path(), "/dav");
    return (harness ? *harness : own).Run(std::move(record), req.body);
  }

  // Every entry below the root with its type, mode, size, modification
  // time to the nanosecond and content: a request that changed anything on
  // disk changes this text.
  std::string Snapshot() const {
    std::string out;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
      std::string rel = pending.back();
      pending.pop_back();
      std::string abs = dir_.Path() + rel;
      struct stat st;
      if (::lstat(abs.c_str(), &st) != 0) return "lstat failed: " + abs;
      out += rel + " " + std::to_string(st.st_mode) + " " +
             std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) out += " [" + dir_.ReadFile(rel.substr(1)) + "]";
      out += "\n";
      if (!S_ISDIR(st.st_mode)) continue;
      std::vector<std::string> names;
      DIR* d = ::opendir(abs.c_str());
      if (d == nullptr) return "opendir failed: " + abs;
      while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(rel + "/" + name);
      }
      ::closedir(d);
      std::sort(names.rbegin(), names.rend());
      pending.insert(pending.end(), names.begin(), names.end());
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(ProppatchTest, RepliesByteForByte) {
  struct Case {
    Request req;
    std::string reply;
  };
  const Case cases[] = {
      {{"/dav/f", Update(Set("<D:displayname>new</D:displayname>"))},
       Reply("/dav/f", Group("<D:displayname></D:displayname>", "403 Forbidden",
                             kProtected))},
      // Live names first with the error, the others failing with them.
      {{"/dav/f",
        Update(Set("<D:getetag>\"x\"</D:getetag>" + std::string(kForeign)))},
       Reply("/dav/f",
             Group("<D:getetag></D:getetag>", "403 Forbidden", kProtected) +
                 Group("<p xmlns=\"urn:x\"></p>", "424 Failed Dependency"))},
      // The free-space figures are the file system's, not a client's.
      {{"/dav/c",
        Update(Set("<D:quota-available-bytes>1</D:quota-available-bytes>"))},
       Reply("/dav/c",
             Group("<D:quota-available-bytes></D:quota-available-bytes>",
                   "403 Forbidden", kProtected))},
      // A live name that is never reported is still protected.
      {{"/dav/f", Update(Remove("<D:creationdate/>"))},
       Reply("/dav/f", Group("<D:creationdate></D:creationdate>",
                             "403 Forbidden", kProtected))},
      // Only names the server does not know, on a file it may write.
      {{"/dav/f", Update(Set(kForeign))},
       Reply("/dav/f", Group("<p xmlns=\"urn:x\"></p>", "403 Forbidden"))},
      {{"/dav/f", Update("")}, Reply("/dav/f", Group("", "403 Forbidden"))},
      {{"/dav/f", Update("<D:set/>")},
       Reply("/dav/f", Group("", "403 Forbidden"))},
      // A collection is not opened when a live name is present.
      {{"/dav/c", Update(Set(std::string(kForeign) + "<D:getetag/>"))},
       Reply("/dav/c",
             Group("<D:getetag></D:getetag>", "403 Forbidden", kProtected) +
                 Group("<p xmlns=\"urn:x\"></p>", "424 Failed Dependency"))},
      // All instructions count, in document order, repeats kept, set and
      // remove alike; a name in no namespace stays in none.
      {{"/dav/f",
        Update(Remove("<y:q xmlns:y=\"urn:y\"/><D:lockdiscovery/>") +
               Set("<D:displayname>a</D:displayname><n xmlns=\"\">1</n>") +
               Remove("<D:lockdiscovery/>"))},
       Reply("/dav/f", Group("<D:lockdiscovery></D:lockdiscovery>"
                             "<D:displayname></D:displayname>"
                             "<D:lockdiscovery></D:lockdiscovery>",
                             "403 Forbidden", kProtected) +
                           Group("<q xmlns=\"urn:y\"></q><n></n>",
                                 "424 Failed Dependency"))},
      // Names compare exactly: a live local name in another namespace or
      // another letter case is not live.
      {{"/dav/f", Update(Set("<x:getetag xmlns:x=\"urn:x\"/><D:GetEtag/>"))},
       Reply("/dav/f", Group("<getetag xmlns=\"urn:x\"></getetag>"
                             "<D:GetEtag></D:GetEtag>",
                             "403 Forbidden"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.url + " " + c.req.body);
    std::string before = Snapshot();
    DavReply r = Run(c.req);
    EXPECT_EQ(r.out, c.reply);
    EXPECT_EQ(r.warnings, "");
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ProppatchTest, HrefIsTheRequestPathAsSent) {
  const std::string body = Update(Set("<D:displayname/>"));
  const std::string group =
      Group("<D:displayname></D:displayname>", "403 Forbidden", kProtected);
  struct Case {
    std::string url, href;
  };
  const Case cases[] = {
      {"/dav/c/", "/dav/c/"},       {"/dav/c", "/dav/c"},
      {"/dav/./c//", "/dav/./c//"}, {"/dav/c/../f", "/dav/c/../f"},
      {"/dav/f/", "/dav/f/"},       {"/dav", "/dav"},
      {"/dav/", "/dav/"},           {"/dav/a b&c", "/dav/a%20b&amp;c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Run({c.url, body}).out, Reply(c.href, group));
  }
}

TEST_F(ProppatchTest, StatusReplies) {
  const std::string foreign = Update(Set(kForeign));
  const std::string live = Update(Set("<D:displayname/>"));
  struct Case {
    Request req;
    int status;
  };
  const Case cases[] = {
      {{"/other/f", foreign}, 404},
      {{"/dav/missing", foreign}, 404},
      // Existence is judged before the body.
      {{"/dav/missing", "<bad"}, 404},
      // A file used as a directory cannot be examined.
      {{"/dav/f/x", foreign}, 405},
      {{"/dav/f/x", "<bad"}, 405},
      {{"/dav/f", ""}, 400},
      {{"/dav/f", Update(Remove("<D:getetag> </D:getetag>"))}, 400},
      {{"/dav/f", Update("<D:set><D:prop/></D:set>")}, 400},
      {{"/dav/c", Update("<D:lock/>")}, 400},
      // Without a live name a collection is opened for writing, and fails.
      {{"/dav/c", foreign}, 500},
      {{"/dav/c/", Update("")}, 500},
      {{"/dav", foreign}, 500},
      // The lock check comes before existence and the body; no lock of an
      // earlier request survives, so any well-formed If header fails.
      {{"/dav/f", foreign, "(<urn:a>)"}, 412},
      {{"/dav/missing", "<bad", "(<urn:a>)"}, 412},
      {{"/dav/f", foreign, "(Not <urn:a>)"}, 412},
      {{"/dav/f", foreign, "  "}, 400},
      {{"/dav/f", foreign, "(<urn:a"}, 400},
      {{"/dav/f", foreign, "<http://other/dav/f> (<urn:a>)", "localhost"}, 412},
      {{"/dav/f", foreign, "<http://localhost/elsewhere> (<urn:a>)",
        "localhost"},
       404},
      // At the prefix itself the list names no path and holds nothing: the
      // request goes ahead.
      {{"/dav", live, "(<urn:a>)"}, 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.url + " If=" + c.req.if_header + " " + c.req.body);
    std::string before = Snapshot();
    DavReply r = Run(c.req);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 207) {
      EXPECT_EQ(r.out.find("<D:"), std::string::npos) << r.out;
    }
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ProppatchTest, TemporaryLockOnTheRequestPath) {
  const std::string body = Update(Set(kForeign));
  DavHarness dav(dir_.Path(), "/dav");
  const LockInstant now = DavHarness::FixedClock();
  Result<LockToken> held =
      dav.Locks().CreateLock(now, "/c", -1, "", false, false);
  ASSERT_TRUE(held.Ok());
  // The path is cleaned by the table, so the spelling does not escape it.
  EXPECT_EQ(Run({"/dav/c//inner/", body}, &dav).status, 423);
  EXPECT_EQ(Run({"/dav/f", body}, &dav).status, 207);
  // The temporary lock on /f was released when the request ended.
  EXPECT_TRUE(dav.Locks().CreateLock(now, "/f", -1, "", true, false).Ok());
}

TEST_F(ProppatchTest, FileWithoutWritePermission) {
  dir_.WriteFile("ro", "keep", 0444);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  const std::string before = Snapshot();
  testing::RunUnprivileged([&] {
    EXPECT_EQ(Run({"/dav/ro", Update(Set(kForeign))}).status, 500);
    // A live name spares the open, so the refusal is the usual one.
    EXPECT_EQ(Run({"/dav/ro", Update(Remove("<D:getetag/>"))}).status, 207);
    EXPECT_EQ(Snapshot(), before);
    // The same file, writable: the 500 above came from the mode bits.
    ASSERT_EQ(::chmod(dir_.Abs("ro").c_str(), 0644), 0);
    EXPECT_EQ(
        Run({"/dav/ro", Update(Set(kForeign))}).out,
        Reply("/dav/ro", Group("<p xmlns=\"urn:x\"></p>", "403 Forbidden")));
  });
}

TEST_F(ProppatchTest, LargeBodyReadToTheEnd) {
  // Much more than one read of the body, with a value that spans reads.
  std::string props =
      "<x:big xmlns:x=\"urn:x\">" + std::string(20000, 'v') + "</x:big>";
  std::string names = "<big xmlns=\"urn:x\"></big>";
  for (int i = 0; i < 500; ++i) {
    props += "<y:p xmlns:y=\"urn:y\"/>";
    names += "<p xmlns=\"urn:y\"></p>";
  }
  EXPECT_EQ(Run({"/dav/f", Update(Set(props))}).out,
            Reply("/dav/f", Group(names, "403 Forbidden")));
  // A fault at the very end of a long body is still found.
  EXPECT_EQ(Run({"/dav/f", Update(Set(props)) + "</D:x>"}).status, 207);
  EXPECT_EQ(Run({"/dav/f", Update(Set(props)).substr(0, 25000)}).status, 400);
}

TEST_F(ProppatchTest, FailedOutput) {
  DavHarness dav(dir_.Path(), "/dav");
  DavReply r = dav.Run(DavHarness::Request("PROPPATCH", "/dav/f"),
                       Update(Set(kForeign)), 0);
  // The 500 comes after the 207 was chosen: the sink refuses it, warning.
  EXPECT_NE(r.warnings, "");
}

}  // namespace
}  // namespace folvane
