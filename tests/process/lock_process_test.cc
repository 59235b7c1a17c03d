// LOCK and UNLOCK through the binary. A fresh process makes its lock table
// at start-up, so the token of the one lock it reports is one more than the
// Unix time of that moment: the expected bytes are built from the token the
// reply carries once it is known to lie in the window around the run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::ProcessResult;
using testing::RunFolvane;

// Locks and unlocks names in a temporary tree, one new process per request, and compares whole
// replies. Run sends the body with its true length and expects a clean exit. One test takes the
// token out of the reply and builds the expected XML around it; the others need no token of their
// own, since no lock outlasts its process. The owner element here contains an entity and a
// character reference, which must come back exactly as they were sent and not decoded.
const std::string kLockInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\">\n"
    " <D:lockscope><D:exclusive/></D:lockscope>\n"
    " <D:locktype><D:write/></D:locktype>\n"
    " <D:owner><D:href>http://example.org/~me?a=1&amp;b=&#x32;</D:href>"
    "</D:owner>\n"
    "</D:lockinfo>\n";

// Every test starts with a file "f" that has content and an empty directory "d", so a lock can
// fall on an existing name, a new one, or one whose parent is missing.
class LockProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("f", "content");
    dir_.MakeDir("d");
  }
  ProcessResult Run(const std::string& method, const std::string& uri,
                    const std::string& body,
                    std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = CgiEnv(method, uri, dir_.Path());
    // Set before the merge, which keeps keys already present: extra can add headers but cannot
    // falsify the length. An empty body is announced as 0.
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    env.merge(extra);
    ProcessResult r = RunFolvane(env, body);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    return r;
  }
  testing::TempDir dir_;
};

TEST_F(LockProcessTest, NewLockByteForByte) {
  // root is the path as the XML shows it: without the /dav prefix, percent escapes decoded, "&"
  // escaped.
  struct Case {
    std::string uri;
    std::string status_line;
    std::string root;
    std::string length;  // of the body, with a token of ten digits
  };
  // The lengths differ by the root alone: "/f" has 2 bytes and "/d/a &amp; b" has 12, hence 453
  // and 463. The second name does not exist yet, so locking it creates it and the status is 201.
  const Case cases[] = {
      {"/dav/f", "Status: 200 OK", "/f", "453"},
      {"/dav/d/a%20%26%20b", "Status: 201 Created", "/d/a &amp; b", "463"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // The clock is read on both sides of the run. If it shows 1700000000 before and 1700000001
    // after, the token may be 1700000001 or 1700000002.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    ProcessResult r =
        Run("LOCK", c.uri, kLockInfo,
            {{"HTTP_TIMEOUT", "Second-1800"}, {"HTTP_DEPTH", "0"}});
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("Lock-Token: <([0-9]+)>\r\n")))
        << r.out;
    const std::string token = m[1];
    int64_t t = 0;
    // If the conversion fails, t stays 0 and the lower bound below catches it.
    std::from_chars(token.data(), token.data() + token.size(), t);
    EXPECT_GE(t, before + 1);
    EXPECT_LE(t, after + 1);
    // The same token goes into the header and into the XML, so the two must agree.
    EXPECT_EQ(r.out,
              c.status_line + "\r\nContent-Length: " + c.length +
                  "\r\n"
                  "Content-Type: application/xml; charset=utf-8\r\n"
                  "Lock-Token: <" +
                  token +
                  ">\r\n"
                  "\r\n"
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                  "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
                  "\t<D:locktype><D:write/></D:locktype>\n"
                  "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
                  "\t<D:depth>0</D:depth>\n"
                  "\t<D:owner><D:href>http://example.org/~me?a=1&amp;b=&#x32;"
                  "</D:href></D:owner>\n"
                  "\t<D:timeout>Second-1800</D:timeout>\n"
                  "\t<D:locktoken><D:href>" +
                  token +
                  "</D:href></D:locktoken>\n"
                  "\t<D:lockroot><D:href>" +
                  c.root +
                  "</D:href></D:lockroot>\n"
                  "</D:activelock></D:lockdiscovery></D:prop>");
  }
  // Locking an existing file must leave its content alone.
  EXPECT_EQ(dir_.ReadFile("f"), "content");
  struct stat st;
  // The lock on the new name left an empty regular file, stored under the decoded name "a & b".
  ASSERT_EQ(::stat(dir_.Abs("d/a & b").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The lock of one process is gone in the next: a refresh finds nothing,
// and so does an UNLOCK, whatever token they name.
TEST_F(LockProcessTest, NothingSurvivesTheProcess) {
  struct Case {
    std::string method;
    std::map<std::string, std::string> env;
    std::string out;
  };
  // A LOCK without a body is a refresh and needs an If header to name the lock: a token that is
  // not held gives 412, no header at all 400. For UNLOCK a bracketed but unknown token gives 409,
  // and one without brackets is malformed and gives 400.
  const Case cases[] = {
      {"LOCK",
       {{"HTTP_IF", "(<urn:a>)"}},
       "Status: 412 Precondition Failed\r\n"
       "Content-Length: 19\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"
       "Precondition Failed"},
      {"LOCK",
       {},
       "Status: 400 Bad Request\r\n"
       "Content-Length: 11\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"
       "Bad Request"},
      {"UNLOCK",
       {{"HTTP_LOCK_TOKEN", "<urn:a>"}},
       "Status: 409 Conflict\r\n"
       "Content-Length: 8\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"
       "Conflict"},
      {"UNLOCK",
       {{"HTTP_LOCK_TOKEN", "urn:a"}},
       "Status: 400 Bad Request\r\n"
       "Content-Length: 11\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"
       "Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The empty body is what turns the LOCK cases into refreshes.
    EXPECT_EQ(Run(c.method, "/dav/f", "", c.env).out, c.out);
  }
}

TEST_F(LockProcessTest, MissingCollectionLeavesNoFile) {
  // The body is valid, so the failure comes from the missing parent: the file to be locked cannot
  // be created there, and the reply is 500.
  ProcessResult r = Run("LOCK", "/dav/nodir/new", kLockInfo);
  EXPECT_EQ(r.out,
            "Status: 500 Internal Server Error\r\n"
            "Content-Length: 21\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "Internal Server Error");
  // The parent must not have been made to fit the lock.
  EXPECT_FALSE(dir_.Exists("nodir"));
}

}  // namespace
}  // namespace folvane
