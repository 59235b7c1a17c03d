// LOCK and UNLOCK through DavService over a fixture directory. The
// harness's clock is fixed at Unix time 1700000000, so the first lock of a
// harness has the token 1700000001. Its lock table lives as long as the
// harness, which lets a test refresh, hold and remove a lock that an
// earlier request made.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "locking/lock_methods.h"
#include "testing/dav_harness.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::DavReply;
using testing::TempDir;
using Headers = std::map<std::string, std::string>;

constexpr char kFirstToken[] = "1700000001";

std::string LockInfoBody(std::string_view owner = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
         "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" +
         std::string(owner) + "</D:owner></D:lockinfo>";
}

std::string ReplyBody(std::string_view depth, std::string_view owner,
                      std::string_view timeout, std::string_view root,
                      std::string_view token = kFirstToken) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
         "\t<D:locktype><D:write/></D:locktype>\n"
         "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
         "\t<D:depth>" +
         std::string(depth) + "</D:depth>\n\t<D:owner>" + std::string(owner) +
         "</D:owner>\n\t<D:timeout>" + std::string(timeout) +
         "</D:timeout>\n\t<D:locktoken><D:href>" + std::string(token) +
         "</D:href></D:locktoken>\n\t<D:lockroot><D:href>" + std::string(root) +
         "</D:href></D:lockroot>\n"
         "</D:activelock></D:lockdiscovery></D:prop>";
}

// The whole CGI output of a successful LOCK; a refresh has no Lock-Token.
std::string LockReply(int status, std::optional<std::string> token,
                      const std::string& body) {
  std::string out =
      status == 201 ? "Status: 201 Created\r\n" : "Status: 200 OK\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Content-Type: application/xml; charset=utf-8\r\n";
  if (token) out += "Lock-Token: <" + *token + ">\r\n";
  return out + "\r\n" + body;
}

class LockMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("f", "content");
    dir_.MakeDir("d");
  }
  DavReply Lock(const std::string& path, Headers headers = {},
                const std::string& body = LockInfoBody()) {
    return dav_.Run(DavHarness::Request("LOCK", path, headers), body);
  }
  DavReply Unlock(Headers headers) {
    return dav_.Run(DavHarness::Request("UNLOCK", "/dav/f", headers));
  }

  TempDir dir_;
  DavHarness dav_{dir_.Path(), "/dav"};
};

TEST(LockReplyTest, Table) {
  struct Case {
    std::string path;
    Headers headers;
    std::string owner;
    int status;
    std::string depth, timeout, root;
  };
  const std::string href =
      "\n <D:href xmlns:x='urn:x'>mailto:a&amp;b&#x20;&#65;</D:href>\t<x/>";
  const Case cases[] = {
      {"/dav/f", {}, "", 200, "infinity", "Infinite", "/f"},
      {"/dav/f", {{"Depth", "0"}}, "", 200, "0", "Infinite", "/f"},
      {"/dav/f",
       {{"Depth", "infinity"}, {"Timeout", "Second-3600, Infinite"}},
       "",
       200,
       "infinity",
       "Second-3600",
       "/f"},
      {"/dav/f",
       {{"Timeout", "Infinite, Second-3600"}},
       "",
       200,
       "infinity",
       "Infinite",
       "/f"},
      {"/dav/f",
       {{"Timeout", " Second-007 "}},
       "",
       200,
       "infinity",
       "Second-7",
       "/f"},
      {"/dav/f",
       {{"Timeout", "Second-0"}},
       "",
       200,
       "infinity",
       "Second-0",
       "/f"},
      {"/dav/f",
       {{"Timeout", "Second-4294967295"}},
       "",
       200,
       "infinity",
       "Second-4294967295",
       "/f"},
      {"/dav/f", {}, href, 200, "infinity", "Infinite", "/f"},
      // A missing file in an existing collection is created.
      {"/dav/d/new", {}, "", 201, "infinity", "Infinite", "/d/new"},
      // The root as the request gave it: not cleaned, not percent-encoded,
      // escaped only when it holds markup characters.
      {"/dav//d/../f", {}, "", 200, "infinity", "Infinite", "//d/../f"},
      {"/dav/a b", {}, "", 201, "infinity", "Infinite", "/a b"},
      {"/dav/a&b c", {}, "", 201, "infinity", "Infinite", "/a&amp;b c"},
      {"/dav/<'\"\t>",
       {},
       "",
       201,
       "infinity",
       "Infinite",
       "/&lt;&#39;&#34;&#x9;&gt;"},
      // The prefix itself is the root collection.
      {"/dav", {}, "", 200, "infinity", "Infinite", ""},
      {"/dav/", {}, "", 200, "infinity", "Infinite", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    dir.WriteFile("f", "content");
    dir.MakeDir("d");
    DavHarness dav(dir.Path(), "/dav");
    DavReply r = dav.Run(DavHarness::Request("LOCK", c.path, c.headers),
                         LockInfoBody(c.owner));
    EXPECT_EQ(r.out, LockReply(c.status, kFirstToken,
                               ReplyBody(c.depth, c.owner, c.timeout, c.root)));
    EXPECT_EQ(r.warnings, "");
    EXPECT_EQ(dir.ReadFile("f"), "content");
    std::optional<LockRecord> lock = dav.Locks().Find(kFirstToken);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(lock->owner_xml, c.owner);
    EXPECT_EQ(lock->zero_depth, c.depth == "0");
    if (c.status == 201) {
      EXPECT_TRUE(dir.Exists(c.path.substr(5)));
      EXPECT_EQ(dir.ReadFile(c.path.substr(5)), "");
    }
  }
}

TEST_F(LockMethodTest, RootOfThePrefixIsSlashInTheTable) {
  ASSERT_EQ(Lock("/dav").status, 200);
  EXPECT_EQ(dav_.Locks().Find(kFirstToken)->root, "/");
}

// Every refusal is a status-only reply and leaves neither a lock nor a file.
TEST_F(LockMethodTest, Refusals) {
  const std::string scope_type =
      "<D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype>";
  auto info = [](const std::string& inner) {
    return "<D:lockinfo xmlns:D='DAV:'>" + inner + "</D:lockinfo>";
  };
  struct Case {
    std::string path;
    Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/dav/d/new", {{"Timeout", "second-5"}}, LockInfoBody(), 400},
      {"/dav/d/new", {{"Timeout", "Second-4294967296"}}, LockInfoBody(), 400},
      {"/dav/d/new", {{"Depth", "1"}}, LockInfoBody(), 400},
      {"/dav/d/new", {{"Depth", "Infinity"}}, LockInfoBody(), 400},
      {"/dav/d/new", {{"Depth", " 0"}}, LockInfoBody(), 400},
      // Bytes that are not one lockinfo element are no refresh.
      {"/dav/d/new", {{"If", "(<urn:a>)"}}, " \r\n", 400},
      {"/dav/d/new", {}, "<?xml version='1.0'?>", 400},
      {"/dav/d/new", {}, "<D:lockinfo xmlns:D='DAV:'>", 400},
      {"/dav/d/new", {}, "<D:propfind xmlns:D='DAV:'/>", 400},
      {"/dav/d/new",
       {},
       "<?xml version='1.0' encoding='ISO-8859-1'?>" + info(scope_type),
       400},
      // Only an exclusive write lock is granted where locks end with the
      // request; Depth is not looked at.
      {"/dav/d/new",
       {{"Depth", "1"}},
       info("<D:lockscope><D:shared/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype>"),
       501},
      {"/dav/d/new",
       {},
       info("<D:lockscope><D:exclusive/></D:lockscope>"),
       501},
      {"/dav/d/new", {}, info("<D:locktype><D:write/></D:locktype>"), 501},
      {"/dav/d/new",
       {},
       info("<D:lockscope><D:exclusive/><D:shared/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype>"),
       501},
      {"/dav/d/new", {}, info(""), 501},
      {"/other/f", {}, LockInfoBody(), 404},
      // The parent is missing: the lock taken first is removed again.
      {"/dav/nodir/new", {}, LockInfoBody(), 500},
      {"/dav/f/new", {}, LockInfoBody(), 500},
      // Refresh: an empty body and a token from the If header.
      {"/dav/f", {}, "", 400},
      {"/dav/f", {{"If", "("}}, "", 400},
      {"/dav/f", {{"If", "(<urn:a>)(<urn:b>)"}}, "", 400},
      {"/dav/f", {{"If", "(<urn:a> <urn:b>)"}}, "", 400},
      {"/dav/f", {{"If", "([\"tag\"])"}}, "", 400},
      {"/dav/f", {{"If", "(<>)"}}, "", 400},
      {"/dav/f", {{"If", "(<urn:a>)"}, {"Timeout", "Second-x"}}, "", 400},
      {"/dav/f", {{"If", "(<urn:a>)"}}, "", 412},
      // Tag, negation, Depth and the path play no part in a refresh.
      {"/other/f",
       {{"If", "<http://elsewhere/x> (Not <urn:a>)"}, {"Depth", "1"}},
       "",
       412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    DavReply r = Lock(c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find("Lock-Token"), std::string::npos);
    EXPECT_NE(r.out.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(dav_.Locks().Size(), 0u);
    EXPECT_FALSE(dir_.Exists("d/new"));
    EXPECT_FALSE(dir_.Exists("nodir"));
  }
  EXPECT_EQ(dir_.ReadFile("f"), "content");
}

// Examine fails for a file the user cannot reach, and so does the create.
TEST_F(LockMethodTest, CollectionTheUserMayNotWrite) {
  dir_.MakeDir("ro", 0555);
  dir_.MakeDir("closed");
  dir_.WriteFile("closed/f", "secret");
  ASSERT_EQ(::chmod(dir_.Abs("closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  testing::RunUnprivileged([&] {
    EXPECT_EQ(Lock("/dav/ro/new").status, 500);
    EXPECT_FALSE(dir_.Exists("ro/new"));
    EXPECT_EQ(Lock("/dav/closed/f").status, 500);
    EXPECT_EQ(dav_.Locks().Size(), 0u);
    // The same collection, writable: the refusal came from the mode bits.
    ASSERT_EQ(::chmod(dir_.Abs("ro").c_str(), 0755), 0);
    EXPECT_EQ(Lock("/dav/ro/new").status, 201);
  });
  ASSERT_EQ(::chmod(dir_.Abs("closed").c_str(), 0700), 0);
  EXPECT_EQ(dir_.ReadFile("closed/f"), "secret");
}

TEST_F(LockMethodTest, ConflictComesBeforeTheFileIsCreated) {
  ASSERT_EQ(Lock("/dav/d").status, 200);
  EXPECT_EQ(Lock("/dav/d/new").status, 423);
  EXPECT_FALSE(dir_.Exists("d/new"));
  EXPECT_EQ(Lock("/dav/d/", {{"Depth", "0"}}).status, 423);
  EXPECT_EQ(dav_.Locks().Size(), 1u);
}

TEST_F(LockMethodTest, RefreshAndUnlockOfALiveLock) {
  const std::string owner = "<D:href>o</D:href>";
  ASSERT_EQ(Lock("/dav/d/./", {{"Depth", "0"}}, LockInfoBody(owner)).status,
            200);
  const Headers if_token = {{"If", "<http://other/x> (<1700000001>)"},
                            {"Timeout", "Second-60"}};
  // The reply shows the root as the table cleaned it, the new timeout and
  // no Lock-Token field.
  EXPECT_EQ(
      Lock("/dav/f", if_token, "").out,
      LockReply(200, std::nullopt, ReplyBody("0", owner, "Second-60", "/d")));
  EXPECT_EQ(dav_.Locks().Find(kFirstToken)->duration_ns, 60'000'000'000);

  {
    // While a request holds the lock it can neither be refreshed nor
    // removed.
    Result<LockRelease> held = dav_.Locks().ClaimLocks(DavHarness::FixedClock(),
                                                       "/d", "", {kFirstToken});
    ASSERT_TRUE(held.Ok());
    EXPECT_EQ(Lock("/dav/f", if_token, "").status, 500);
    EXPECT_EQ(Unlock({{"Lock-Token", "<1700000001>"}}).status, 423);
  }
  EXPECT_EQ(Unlock({{"Lock-Token", "<1700000001>"}}).out,
            "Status: 204 No Content\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(dav_.Locks().Size(), 0u);
  EXPECT_EQ(Unlock({{"Lock-Token", "<1700000001>"}}).status, 409);
}

TEST_F(LockMethodTest, UnlockWithoutALock) {
  struct Case {
    std::optional<std::string> value;  // nullopt: no Lock-Token field
    int status;
  };
  const Case cases[] = {
      {"<urn:a>", 409}, {"<>", 409},         {"<1700000000>", 409},
      {"urn:a", 400},   {std::nullopt, 400}, {"", 400},
      {"<", 400},       {">", 400},          {"<a", 400},
      {"a>", 400},      {" <a>", 400},       {"<a> ", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    Headers headers;
    if (c.value) headers["Lock-Token"] = *c.value;
    EXPECT_EQ(Unlock(headers).status, c.status);
  }
}

// A lockdiscovery value carries what the LOCK reply says of the same lock,
// laid out on one line; the timeout is what is left at the time asked.
TEST(LockDiscoveryTest, ActiveLockTable) {
  const LockInstant now{std::chrono::seconds(1700000000)};
  struct Case {
    std::string name;
    bool zero_depth;
    int64_t left_ns;  // expiry - now; ignored without an expiry
    bool expires;
    std::string owner, token, root;
    std::string want;
  };
  const Case cases[] = {
      {"infinite, whole tree", false, 0, false, "", "1", "/f",
       "<D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype>"
       "<D:lockscope><D:exclusive/></D:lockscope><D:depth>infinity</D:depth>"
       "<D:owner></D:owner><D:timeout>Infinite</D:timeout>"
       "<D:locktoken><D:href>1</D:href></D:locktoken>"
       "<D:lockroot><D:href>/f</D:href></D:lockroot></D:activelock>"},
      {"a nanosecond left rounds up, markup escaped", true, 1, true,
       "<D:href>o</D:href>", "urn:uuid:a&b", "/a<b",
       "<D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype>"
       "<D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth>"
       "<D:owner><D:href>o</D:href></D:owner><D:timeout>Second-1</D:timeout>"
       "<D:locktoken><D:href>urn:uuid:a&amp;b</D:href></D:locktoken>"
       "<D:lockroot><D:href>/a&lt;b</D:href></D:lockroot></D:activelock>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockRecord lock;
    lock.zero_depth = c.zero_depth;
    lock.owner_xml = c.owner;
    lock.token = c.token;
    lock.root = c.root;
    if (c.expires) lock.expiry = now + std::chrono::nanoseconds(c.left_ns);
    std::string out = "x";  // appended to, never replaced
    AppendActiveLock(out, lock, now);
    EXPECT_EQ(out, "x" + c.want);
  }

  // The time left, against the LOCK reply of the lock just made or
  // refreshed: both writers must agree on every element but the layout.
  struct Left {
    int64_t ns;
    std::string timeout;
  };
  const Left lefts[] = {{3600000000000, "Second-3600"},
                        {3599000000001, "Second-3600"},
                        {0, "Second-0"},
                        {-5000000000, "Second-0"}};
  for (const Left& l : lefts) {
    SCOPED_TRACE(l.timeout + " " + std::to_string(l.ns));
    LockRecord lock;
    lock.token = "7";
    lock.root = "/d";
    lock.expiry = now + std::chrono::nanoseconds(l.ns);
    lock.duration_ns = 3600000000000;
    std::string one_line;
    AppendActiveLock(one_line, lock, now);
    EXPECT_NE(one_line.find("<D:timeout>" + l.timeout + "</D:timeout>"),
              std::string::npos);
    if (l.ns != lock.duration_ns) continue;
    std::string reply = FormatLockReply(lock);
    std::string flat;
    for (char ch : reply) {
      if (ch != '\n' && ch != '\t') flat += ch;
    }
    size_t at = flat.find("<D:activelock>");
    ASSERT_NE(at, std::string::npos);
    flat.replace(at, 14, "<D:activelock xmlns:D=\"DAV:\">");
    EXPECT_NE(flat.find(one_line), std::string::npos) << flat;
  }
}

TEST(LockTimeoutTest, Table) {
  struct Case {
    std::string value;
    int64_t seconds;  // -1: infinite
  };
  const Case good[] = {
      {"", -1},
      {"Infinite", -1},
      {"Infinite, Second-5", -1},
      {"Second-5, Infinite", 5},
      {"Second-5,", 5},
      {" \tSecond-5\t ,x", 5},
      {"Second-0", 0},
      {"Second-000", 0},
      {"Second-4294967295", 4294967295},
      {"Second-0000000000000000000004294967295", 4294967295},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.value);
    std::optional<int64_t> d = ParseLockTimeout(c.value);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, c.seconds < 0 ? -1 : c.seconds * 1'000'000'000);
  }
  const std::string bad[] = {
      " ",
      ",",
      ", Infinite",
      "infinite",
      "INFINITE",
      "Infinite-",
      "Infinite Second-5",
      "second-5",
      "SECOND-5",
      "Second-",
      "Second-+5",
      "Second--5",
      "Second- 5",
      "Second-5 5",
      "Second-5x",
      "Second-0x10",
      "Seconds-5",
      "Second-4294967296",
      "Second-99999999999999999999999999",
  };
  for (const std::string& value : bad) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(ParseLockTimeout(value).has_value());
  }
}

}  // namespace
}  // namespace folvane
