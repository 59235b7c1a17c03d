// DELETE through the dispatcher: statuses, what is left on disk, and the
// lock confirmation in front of it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "testing/dav_harness.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::DavReply;

// Sends DELETE requests at a directory tree on disk and checks both the captured reply and what
// remains. The fixture serves one tree under /dav and keeps a second one outside it, for links to
// lead to. Requests go through the Delete helper, which also expects no warnings and an empty lock
// table; the lock test calls the harness directly, because its lock outlives a request. Successes
// are compared with this text, refusals with StatusOnly or by number.
constexpr char kNoContent[] =
    "Status: 204 No Content\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n";

// The phrase ends the status line and is also the whole body, so its size is the Content-Length:
// "404 Not Found" with "Not Found" gives 9. The 204 text has no length line and is spelled out
// separately.
std::string StatusOnly(const std::string& line, const std::string& phrase) {
  return "Status: " + line +
         "\r\nContent-Length: " + std::to_string(phrase.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + phrase;
}

class DeleteTest : public ::testing::Test {
 protected:
  DeleteTest() : dav_(dir_.Path(), "/dav") {
    dir_.WriteFile("file.txt", "f");
    dir_.MakeDir("col");
    dir_.WriteFile("col/a", "a");
    dir_.MakeDir("col/sub");
    dir_.MakeDir("col/sub/deeper");
    dir_.WriteFile("col/sub/deeper/b", "b");
    outside_.WriteFile("precious", "p");
    outside_.MakeDir("inner");
    outside_.WriteFile("inner/kept", "k");
  }

  DavReply Delete(const std::string& path,
                  const std::map<std::string, std::string>& headers = {}) {
    RequestRecord request = DavHarness::Request("DELETE", path, headers);
    // Tagged If lists are judged against this host: in Refusals another host gives 412, while this
    // host with a path outside the prefix gives 404.
    request.host = "localhost";
    DavReply reply = dav_.Run(std::move(request));
    EXPECT_EQ(reply.warnings, "");
    // Every way out releases the temporary lock.
    EXPECT_EQ(dav_.Locks().Size(), 0u);
    return reply;
  }

  // For use after deleting links into this tree: a removal that followed one would have taken
  // these files.
  void ExpectOutsideIntact() {
    EXPECT_EQ(outside_.ReadFile("precious"), "p");
    EXPECT_EQ(outside_.ReadFile("inner/kept"), "k");
  }

  testing::TempDir outside_;
  // Must stay above dav_: members are built in declaration order, and dav_ takes its root from
  // this path.
  testing::TempDir dir_;
  DavHarness dav_;
};

TEST_F(DeleteTest, RemovesFilesAndWholeCollections) {
  DavReply r = Delete("/dav/file.txt");
  EXPECT_EQ(r.out, kNoContent);
  EXPECT_FALSE(dir_.Exists("file.txt"));

  // Depth says nothing to DELETE: the whole subtree goes, empty body.
  r = Delete("/dav/col/", {{"Depth", "0"}});
  EXPECT_EQ(r.out, kNoContent);
  EXPECT_FALSE(dir_.Exists("col"));

  dir_.MakeDir("empty");
  EXPECT_EQ(Delete("/dav/empty").out, kNoContent);
  EXPECT_FALSE(dir_.Exists("empty"));
}

TEST_F(DeleteTest, LinksGoAsLinks) {
  // Two links are met while descending into a collection, one to a directory and one to a file;
  // the third is itself the target of the request.
  dir_.MakeDir("holder");
  dir_.MakeLink(outside_.Path(), "holder/to_outside");
  dir_.MakeLink(outside_.Abs("precious"), "holder/to_file");
  dir_.MakeLink(outside_.Path(), "top_link");
  EXPECT_EQ(Delete("/dav/holder").out, kNoContent);
  EXPECT_FALSE(dir_.Exists("holder"));
  // Examined through the link it is a collection; removed, it is a link.
  EXPECT_EQ(Delete("/dav/top_link").out, kNoContent);
  EXPECT_FALSE(dir_.Exists("top_link"));
  ExpectOutsideIntact();
}

TEST_F(DeleteTest, Refusals) {
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
  };
  // The rows share one tree, so none may remove anything; the files are read back after the loop.
  // A missing parent gives 404, a file used as parent 405. For a target below the prefix, an If
  // list that parses without confirming a held lock gives 412, a malformed one 400.
  const std::vector<Case> cases = {
      {"missing", "/dav/missing", {}, 404},
      {"below a missing collection", "/dav/no/such", {}, 404},
      {"below a file", "/dav/file.txt/x", {}, 405},
      {"the root", "/dav/", {}, 405},
      {"the root spelled with dots", "/dav/col/..", {}, 405},
      {"the prefix URL itself", "/dav", {}, 405},
      {"outside the prefix", "/other/file.txt", {}, 404},
      // The prefix comes before the If header is looked at.
      {"outside the prefix, bad If", "/other/file.txt", {{"If", "("}}, 404},
      {"If naming no lock", "/dav/file.txt", {{"If", "(<urn:x>)"}}, 412},
      {"If with a tag only", "/dav/col", {{"If", "([\"e\"])"}}, 412},
      {"If with a negation", "/dav/col", {{"If", "(Not <urn:x>)"}}, 412},
      {"If of another host",
       "/dav/col",
       {{"If", "<http://elsewhere/dav/col> (<urn:x>)"}},
       412},
      {"If of blanks", "/dav/file.txt", {{"If", "  "}}, 400},
      {"If malformed", "/dav/col", {{"If", "(<urn:x>"}}, 400},
      {"If outside the prefix",
       "/dav/col",
       {{"If", "<http://localhost/other> (<urn:x>)"}},
       404},
      // An untagged list at the prefix URL holds nothing and succeeds: the
      // removal itself then refuses the root.
      {"If at the prefix URL", "/dav", {{"If", "(<urn:x>)"}}, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DavReply r = Delete(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.out;
  }
  EXPECT_EQ(dir_.ReadFile("file.txt"), "f");
  EXPECT_EQ(dir_.ReadFile("col/a"), "a");
  EXPECT_EQ(dir_.ReadFile("col/sub/deeper/b"), "b");
  EXPECT_EQ(Delete("/dav/missing").out,
            StatusOnly("404 Not Found", "Not Found"));
  EXPECT_EQ(Delete("/dav").out,
            StatusOnly("405 Method Not Allowed", "Method Not Allowed"));
}

TEST_F(DeleteTest, LocksAreRunIntoOrConfirmed) {
  Result<LockToken> token = dav_.Locks().CreateLock(
      DavHarness::FixedClock(), "/file.txt", -1, "", true, false);
  ASSERT_TRUE(token.Ok()) << token.Error().Message();
  RequestRecord request = DavHarness::Request("DELETE", "/dav/file.txt");
  EXPECT_EQ(dav_.Run(request).status, 423);
  EXPECT_EQ(dir_.ReadFile("file.txt"), "f");

  request.headers.Set("If", "(<" + std::string(*token) + ">)");
  EXPECT_EQ(dav_.Run(request).out, kNoContent);
  EXPECT_FALSE(dir_.Exists("file.txt"));
}

// uid 65534 owns the tree, but "ro" is not writable: its members stay, the
// rest of the collection goes, and the reply is a bare 405.
TEST_F(DeleteTest, PermissionDeniedIs405) {
  dir_.MakeDir("col/ro");
  dir_.WriteFile("col/ro/stuck", "s");
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  // Unlinking needs write permission on the directory, not on the file, so 0555 here is what keeps
  // "stuck" in place. Root would bypass the bits, hence the unprivileged run.
  ASSERT_EQ(::chmod(dir_.Abs("col/ro").c_str(), 0555), 0);
  testing::RunUnprivileged([&] {
    DavReply r = Delete("/dav/col/ro/stuck");
    EXPECT_EQ(r.out,
              StatusOnly("405 Method Not Allowed", "Method Not Allowed"));
    EXPECT_EQ(dir_.ReadFile("col/ro/stuck"), "s");

    EXPECT_EQ(Delete("/dav/col").status, 405);
    EXPECT_EQ(dir_.ReadFile("col/ro/stuck"), "s");
    EXPECT_FALSE(dir_.Exists("col/a"));
    EXPECT_FALSE(dir_.Exists("col/sub"));

    // Without the bits the same request goes through.
    ASSERT_EQ(::chmod(dir_.Abs("col/ro").c_str(), 0755), 0);
    EXPECT_EQ(Delete("/dav/col").out, kNoContent);
    EXPECT_FALSE(dir_.Exists("col"));
  });
}

}  // namespace
}  // namespace folvane
