#include "locking/lock_check.h"

#include <gtest/gtest.h>

#include <string>

#include "locking/memory_lock_table.h"

namespace folvane {
namespace {

LockInstant Now() { return LockInstant(std::chrono::seconds(1700000000)); }
const LockInstant kNow = Now();

// The checks never touch the store; it only completes the context.
RequestContext Context(LockTable& table) {
  static DirectoryStore store("/nonexistent");
  return RequestContext{"/dav", store, table, Now};
}

RequestRecord Request(std::string host, const char* if_value) {
  RequestRecord r;
  r.method = "PUT";
  r.host = std::move(host);
  if (if_value != nullptr) r.headers.Set("If", if_value);
  return r;
}

TEST(LockCheckTest, Outcomes) {
  struct Case {
    const char* if_value;  // nullptr: no If field
    const char* host;
    const char* source;
    const char* destination;
    int status;
  } cases[] = {
      {nullptr, "h", "/a", "", 0},
      {"", "h", "/a", "", 0},  // an empty value counts as absent
      {nullptr, "h", "", "", 0},
      {nullptr, "h", "", "/b", 0},
      {nullptr, "h", "/a", "/b", 0},
      // Source and destination clean to one path.
      {nullptr, "h", "/a", "a/", 423},
      {nullptr, "h", "/a/./b", "/a/b", 423},
      {"  ", "h", "/a", "", 400},
      {"(<urn:a>", "h", "/a", "", 400},
      {"(<urn:a>)", "h", "/a", "", 412},
      {"(Not <urn:a>)", "h", "/a", "", 412},
      {"([\"etag\"])", "h", "/a", "", 412},
      {"<http://other/dav/a> (<urn:a>)", "h", "/a", "", 412},
      // The request's host, outside the prefix: 404 at once, the later
      // list (which would succeed) is never tried.
      {"<http://h/elsewhere> (<urn:a>) <http://h/dav> (<urn:b>)", "h", "/a", "",
       404},
      {"<http://other/x> (<urn:a>) <http://h/dav/a> (<urn:b>)", "h", "/a", "",
       412},
      // A list whose path and destination are both empty holds nothing and
      // succeeds: an untagged list at the prefix itself, or a tag naming it.
      {"(<urn:a>)", "h", "", "", 0},
      {"<http://h/dav> (<urn:a>)", "h", "/a", "", 0},
      {"<http://h/dav> (<urn:a>)", "h", "/a", "/b", 412},
      {"(<urn:a>)", "h", "", "/b", 412},
      // Host and port compare as written.
      {"<http://h:80/dav> (<urn:a>)", "h", "/a", "", 412},
      {"<http://H/dav> (<urn:a>)", "h", "/a", "", 412},
      // A relative reference has no host: it matches only a request
      // without one.
      {"</outside> (<urn:a>)", "", "/a", "", 404},
      {"</outside> (<urn:a>)", "h", "/a", "", 412},
      {"</dav> (<urn:a>)", "", "/a", "", 0},
      // A tag that is no URL reference is passed over.
      {"<http://h/%zz> (<urn:a>)", "h", "/a", "", 412},
      {"<http://h/dav%2> (<urn:a>)", "h", "/a", "", 412},
      // Percent-escapes are decoded before the prefix is compared.
      {"<http://h/%64av> (<urn:a>)", "h", "/a", "", 0},
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.if_value ? c.if_value : "(none)") + " " +
                        c.source + " -> " + c.destination;
    MemoryLockTable table(1000);
    RequestRecord r = Request(c.host, c.if_value);
    {
      LockCheck check =
          CheckRequestLocks(Context(table), r, c.source, c.destination);
      EXPECT_EQ(check.status, c.status) << label;
    }
    // Whatever the outcome, nothing is left behind once the check is gone.
    EXPECT_EQ(table.Size(), 0u) << label;
  }
}

TEST(LockCheckTest, TemporaryLocksLiveUntilTheRelease) {
  MemoryLockTable table(1000);
  RequestRecord r = Request("h", nullptr);
  LockCheck check = CheckRequestLocks(Context(table), r, "/a", "/b");
  ASSERT_EQ(check.status, 0);
  // Both are zero-depth, without owner or expiry, and use up numbers.
  for (const char* token : {"1001", "1002"}) {
    std::optional<LockRecord> rec = table.Find(token);
    ASSERT_TRUE(rec.has_value()) << token;
    EXPECT_TRUE(rec->zero_depth);
    EXPECT_EQ(rec->owner_xml, "");
    EXPECT_FALSE(rec->expiry.has_value());
  }
  EXPECT_EQ(table.Find("1001")->root, "/a");
  // Another request's lock on either path would be refused meanwhile.
  EXPECT_EQ(table.CreateLock(kNow, "/b", -1, "", true, false).Error().Kind(),
            ErrorKind::Locked);
  check.release.Run();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(*table.CreateLock(kNow, "/b", -1, "", true, false), "1003");
}

TEST(LockCheckTest, DestinationConflictRemovesTheSourceLock) {
  MemoryLockTable table(1000);
  RequestRecord r = Request("h", nullptr);
  EXPECT_EQ(CheckRequestLocks(Context(table), r, "/a", "/a/").status, 423);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(table.Find("1001").has_value());
}

TEST(LockCheckTest, ExistingLocksAreConfirmedOrRunInto) {
  MemoryLockTable table(1000);
  LockToken lock = *table.CreateLock(kNow, "/d", -1, "", false, false);
  {
    // No If header: the temporary lock runs into the lock above it.
    RequestRecord r = Request("h", nullptr);
    EXPECT_EQ(CheckRequestLocks(Context(table), r, "/d/x", "").status, 423);
  }
  {
    // The first list fails, the second holds the lock for the request.
    std::string value = "(<urn:none>) (<" + lock + ">)";
    RequestRecord r = Request("h", value.c_str());
    LockCheck check = CheckRequestLocks(Context(table), r, "/d/x", "/d/y");
    ASSERT_EQ(check.status, 0);
    EXPECT_TRUE(table.Find(lock)->in_use);
    EXPECT_EQ(table.RemoveLock(kNow, lock).Kind(), ErrorKind::Locked);
  }
  EXPECT_FALSE(table.Find(lock)->in_use);
  {
    // A tagged list replaces the source path only.
    std::string value = "<http://h/dav/d/z> (<" + lock + ">)";
    RequestRecord r = Request("h", value.c_str());
    EXPECT_EQ(CheckRequestLocks(Context(table), r, "/outside", "/d/q").status,
              0);
    EXPECT_EQ(CheckRequestLocks(Context(table), r, "/outside", "/else").status,
              412);
  }
  EXPECT_TRUE(table.RemoveLock(kNow, lock).Ok());
}

// The table sees only the state tokens of a list, in order: a negation
// does not turn a named lock away, and an entity tag names none.
TEST(LockCheckTest, ListsReachTheTableAsTheirStateTokens) {
  MemoryLockTable table(1000);
  const LockToken lock = *table.CreateLock(kNow, "/d", -1, "", false, false);
  const std::string named = "<" + lock + ">";
  struct Case {
    std::string if_value;
    int status;
  } cases[] = {
      {"(Not " + named + ")", 0},
      {"([\"e\"] " + named + ")", 0},
      {"(<urn:none> Not " + named + ")", 0},
      {"([\"e\"])", 412},
      {"(Not <urn:none>)", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_value);
    RequestRecord r = Request("h", c.if_value.c_str());
    LockCheck check = CheckRequestLocks(Context(table), r, "/d/x", "");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(table.Find(lock)->in_use, c.status == 0);
  }
  EXPECT_FALSE(table.Find(lock)->in_use);
}

}  // namespace
}  // namespace folvane
