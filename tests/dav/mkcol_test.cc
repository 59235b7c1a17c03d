// MKCOL through the dispatcher: statuses, the collection on disk and its
// permission bits, and the order of the checks.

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

// The whole reply is compared byte for byte. Content-Length 7 counts just the letters of
// "Created", so a line end added to the body would fail the test.
constexpr char kCreated[] =
    "Status: 201 Created\r\n"
    "Content-Length: 7\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n"
    "Created";

// Each test gets a fresh tree holding one file and one collection, served under /dav, so names
// made by one test are never seen by another.
class MkcolTest : public ::testing::Test {
 protected:
  MkcolTest() : dav_(dir_.Path(), "/dav") {
    dir_.WriteFile("file.txt", "f");
    dir_.MakeDir("col");
  }

  // body_length_unknown: a chunked body without a length.
  DavReply Mkcol(const std::string& path,
                 const std::map<std::string, std::string>& headers = {},
                 std::string_view body = "", bool body_length_unknown = false) {
    RequestRecord request = DavHarness::Request("MKCOL", path, headers);
    request.host = "localhost";
    request.body_length_unknown = body_length_unknown;
    DavReply reply = dav_.Run(std::move(request), body);
    // Checked on every call, so refused and successful requests alike must leave no warning and no
    // lock behind.
    EXPECT_EQ(reply.warnings, "");
    EXPECT_EQ(dav_.Locks().Size(), 0u);
    return reply;
  }

  bool IsDir(const std::string& rel) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory would not count; a missing
    // name gives false.
    return ::lstat(dir_.Abs(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Must stay declared before dav_: members are initialised in declaration order, and the
  // constructor of dav_ takes dir_.Path().
  testing::TempDir dir_;
  DavHarness dav_;
};

TEST_F(MkcolTest, MakesOneCollection) {
  EXPECT_EQ(Mkcol("/dav/new").out, kCreated);
  EXPECT_TRUE(IsDir("new"));
  EXPECT_EQ(Mkcol("/dav/col/inner/").out, kCreated);
  EXPECT_TRUE(IsDir("col/inner"));
  // Needs the "new" made by the first request as its parent; the "." segment is dropped on the way
  // to disk.
  EXPECT_EQ(Mkcol("/dav/new/./deeper").out, kCreated);
  EXPECT_TRUE(IsDir("new/deeper"));
}

TEST_F(MkcolTest, Refusals) {
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  };
  // All cases share one tree with no reset between them. That works because each is refused and
  // must change nothing, so /dav/x is still free whenever a later case asks for it.
  const std::vector<Case> cases = {
      {"an existing collection", "/dav/col", {}, "", 405},
      {"an existing file", "/dav/file.txt", {}, "", 405},
      {"the root", "/dav/", {}, "", 405},
      {"the prefix URL itself", "/dav", {}, "", 405},
      {"a missing parent", "/dav/missing/x", {}, "", 409},
      {"a missing grandparent", "/dav/missing/x/y", {}, "", 409},
      {"a file as the parent", "/dav/file.txt/x", {}, "", 405},
      {"outside the prefix", "/other/x", {}, "", 404},
      // A body is refused before the path is looked at.
      {"a body", "/dav/x", {}, "<a/>", 415},
      {"a body, missing parent", "/dav/missing/x", {}, "b", 415},
      {"a body, existing collection", "/dav/col", {}, "b", 415},
      // ... but after the prefix and the lock confirmation.
      {"a body outside the prefix", "/other/x", {}, "b", 404},
      {"a body and an If", "/dav/x", {{"If", "(<urn:x>)"}}, "b", 412},
      {"If naming no lock", "/dav/x", {{"If", "(<urn:x>)"}}, "", 412},
      {"If with a tag only", "/dav/x", {{"If", "([\"e\"])"}}, "", 412},
      {"If malformed", "/dav/x", {{"If", "(<urn:x>"}}, "", 400},
      {"If of blanks", "/dav/x", {{"If", " "}}, "", 400},
      // An untagged list at the prefix URL holds nothing and succeeds;
      // MKCOL's own check then finds the root there.
      {"If at the prefix URL", "/dav", {{"If", "(<urn:x>)"}}, "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DavReply r = Mkcol(c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.out;
  }
  // An empty body of unknown length is refused like a real one, although /dav/x could otherwise be
  // made.
  EXPECT_EQ(Mkcol("/dav/x", {}, "", /*body_length_unknown=*/true).status, 415);
  // "x" has an existing parent, so it is the name that would appear if a refusal came only after
  // the directory was made.
  EXPECT_FALSE(dir_.Exists("x"));
  EXPECT_FALSE(dir_.Exists("missing"));
  EXPECT_FALSE(dir_.Exists("other"));
  EXPECT_EQ(dir_.ReadFile("file.txt"), "f");

  EXPECT_EQ(Mkcol("/dav/missing/x").out,
            "Status: 409 Conflict\r\n"
            "Content-Length: 8\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "Conflict");
  EXPECT_EQ(Mkcol("/dav/x", {}, "b").out,
            "Status: 415 Unsupported Media Type\r\n"
            "Content-Length: 22\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "Unsupported Media Type");
}

// 0777 is asked for; the process's umask decides what is left of it.
TEST_F(MkcolTest, PermissionBitsFollowTheUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // The umask bits are cleared from 0777: 022 leaves 0755, and 077 leaves 0700.
  const Case cases[] = {{0, 0777}, {022, 0755}, {077, 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    // to_string writes decimal, so the names are m0, m18 and m63. They have to differ, since a
    // second MKCOL of the same name would give 405.
    std::string name = "m" + std::to_string(c.umask);
    // The umask belongs to the whole process, so it is put back right after the request, before an
    // ASSERT can leave the test early.
    mode_t saved = ::umask(c.umask);
    DavReply r = Mkcol("/dav/" + name);
    ::umask(saved);
    EXPECT_EQ(r.status, 201);
    struct stat st;
    ASSERT_EQ(::stat(dir_.Abs(name).c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one fails too.
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

// Root passes over mode bits, so the requests run as an unprivileged user; 0555 on "ro" then
// forbids new names in it.
TEST_F(MkcolTest, PermissionDeniedIs405) {
  dir_.MakeDir("ro", 0555);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  testing::RunUnprivileged([&] {
    EXPECT_EQ(Mkcol("/dav/ro/x").status, 405);
    EXPECT_FALSE(dir_.Exists("ro/x"));
    // A missing parent still tells itself apart from a refusal.
    EXPECT_EQ(Mkcol("/dav/ro/missing/x").status, 409);
    // With write permission back, the same request succeeds, which shows that the mode alone
    // caused the 405 above.
    ASSERT_EQ(::chmod(dir_.Abs("ro").c_str(), 0755), 0);
    EXPECT_EQ(Mkcol("/dav/ro/x").status, 201);
  });
}

}  // namespace
}  // namespace folvane
