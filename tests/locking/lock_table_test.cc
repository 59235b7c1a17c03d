#include "state/lock_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "locking/memory_lock_table.h"
#include "testing/lock_table_cases.h"

namespace folvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kSecond = 1000000000;
const LockInstant kT0 = LockInstant(seconds(1700000000));

using Tokens = std::vector<LockToken>;

LockToken MustLock(LockTable& t, std::string_view root, bool zero_depth,
                   int64_t duration = -1, LockInstant now = kT0) {
  Result<LockToken> tok =
      t.CreateLock(now, root, duration, "", zero_depth, false);
  EXPECT_TRUE(tok.Ok()) << root << ": " << tok.Error().Message();
  return tok.Ok() ? *tok : "";
}

// A table shared between processes names its locks by random version-4
// UUIDs: distinct, and never the counter.
void ExpectRandomTokens(LockTable& t) {
  const LockToken a = MustLock(t, "/a", true);
  const LockToken b = MustLock(t, "/b", true);
  for (const LockToken& tok : {a, b}) {
    ASSERT_EQ(tok.size(), 45u) << tok;
    EXPECT_EQ(tok.substr(0, 9), "urn:uuid:") << tok;
    EXPECT_EQ(tok[9 + 14], '4') << tok;  // the version nibble
    EXPECT_NE(std::string("89ab").find(tok[9 + 19]), std::string::npos)
        << tok;  // the variant
  }
  EXPECT_NE(a, b);
}

TEST_P(LockTableTest, TokensCountFromStartTime) {
  std::unique_ptr<LockTable> t_table = Make(1700000000);
  LockTable& t = *t_table;
  if (!GetParam().counter_tokens) return ExpectRandomTokens(t);
  EXPECT_EQ(MustLock(t, "/a", true), "1700000001");
  // A refused lock does not use up a number.
  EXPECT_EQ(t.CreateLock(kT0, "/a/", -1, "", false, false).Error().Kind(),
            ErrorKind::Locked);
  EXPECT_EQ(MustLock(t, "/b", true), "1700000002");
  std::unique_ptr<LockTable> zero_table = Make(0);
  LockTable& zero = *zero_table;
  EXPECT_EQ(MustLock(zero, "/", true), "1");
}

TEST_P(LockTableTest, Conflicts) {
  struct Existing {
    const char* root;
    bool zero_depth;
  };
  struct Case {
    std::vector<Existing> existing;
    const char* root;
    bool zero_depth;
    bool locked;
  } cases[] = {
      // Same root always conflicts, whatever the depths; /a/ is /a.
      {{{"/a", true}}, "/a", true, true},
      {{{"/a", true}}, "/a/", false, true},
      {{{"/a", false}}, "a/./b/..", true, true},
      // Ancestors: only infinite depth covers what is below.
      {{{"/a", true}}, "/a/b", true, false},
      {{{"/a", true}}, "/a/b", false, false},
      {{{"/a", false}}, "/a/b", true, true},
      {{{"/a", false}}, "/a/b/c", false, true},
      // Descendants: only a new infinite-depth lock runs into them.
      {{{"/a/b", true}}, "/a", false, true},
      {{{"/a/b", false}}, "/a", false, true},
      {{{"/a/b/c", true}}, "/a", false, true},
      {{{"/a/b", true}}, "/a", true, false},
      {{{"/a/b", false}}, "/a", true, false},
      // /ab is neither below nor above /a.
      {{{"/a", false}}, "/ab", false, false},
      {{{"/ab", false}}, "/a", false, false},
      {{{"/ab/c", true}}, "/a", false, false},
      // The root of infinite depth covers everything and is covered by
      // nothing but needs an empty table.
      {{{"/", false}}, "/x", true, true},
      {{{"/", false}}, "/x/y", false, true},
      {{{"/", true}}, "/x", false, false},
      {{{"/x/y", true}}, "/", false, true},
      {{{"/x/y", true}}, "", true, false},
      {{}, "/", false, false},
      {{{"/p", true}, {"/q", true}}, "/p/q", false, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LockTable> t_table = Make(100);
    LockTable& t = *t_table;
    for (const Existing& e : c.existing) MustLock(t, e.root, e.zero_depth);
    Result<LockToken> tok =
        t.CreateLock(kT0, c.root, -1, "", c.zero_depth, false);
    std::string label = std::string(c.root) + (c.zero_depth ? " depth 0" : "");
    if (c.locked) {
      EXPECT_EQ(tok.Error().Kind(), ErrorKind::Locked) << label;
      EXPECT_EQ(t.Size(), c.existing.size()) << label;
    } else {
      EXPECT_TRUE(tok.Ok()) << label;
    }
  }
}

TEST_P(LockTableTest, RemovedLocksFreeTheirPathsAndAncestors) {
  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  LockToken b = MustLock(t, "/a/b", true);
  LockToken c = MustLock(t, "/a/c/d", true);
  EXPECT_EQ(t.CreateLock(kT0, "/a", -1, "", false, false).Error().Kind(),
            ErrorKind::Locked);
  EXPECT_TRUE(t.RemoveLock(kT0, b).Ok());
  EXPECT_EQ(t.CreateLock(kT0, "/a", -1, "", false, false).Error().Kind(),
            ErrorKind::Locked);  // /a/c/d still holds /a in use
  EXPECT_TRUE(t.RemoveLock(kT0, c).Ok());
  EXPECT_EQ(t.RemoveLock(kT0, c).Kind(), ErrorKind::NoSuchLock);
  MustLock(t, "/a", false);
}

TEST_P(LockTableTest, NewTableKnowsNoLock) {
  std::unique_ptr<LockTable> t_table = Make(5);
  LockTable& t = *t_table;
  EXPECT_EQ(t.RefreshLock(kT0, "6", 0).Error().Kind(), ErrorKind::NoSuchLock);
  EXPECT_EQ(t.RemoveLock(kT0, "6").Kind(), ErrorKind::NoSuchLock);
  EXPECT_EQ(t.ClaimLocks(kT0, "/a", "", Tokens({"6", ""})).Error().Kind(),
            ErrorKind::ConfirmationFailed);
  EXPECT_EQ(t.ClaimLocks(kT0, "", "/", Tokens({"6"})).Error().Kind(),
            ErrorKind::ConfirmationFailed);
  // Nothing to confirm: success, nothing held.
  EXPECT_TRUE(t.ClaimLocks(kT0, "", "", {}).Ok());
}

TEST_P(LockTableTest, Expiry) {
  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  LockToken zero = MustLock(t, "/z", true, 0);
  EXPECT_TRUE(t.Find(zero).has_value());
  // Any later operation drops a lock of duration 0, even at the same time.
  EXPECT_EQ(t.RemoveLock(kT0, "none").Kind(), ErrorKind::NoSuchLock);
  EXPECT_FALSE(t.Find(zero).has_value());

  LockToken ten = MustLock(t, "/t", true, 10 * kSecond);
  LockToken forever = MustLock(t, "/f", true, -1);
  t.RemoveLock(kT0 + milliseconds(9999), "none").IgnoreError();
  EXPECT_TRUE(t.Find(ten).has_value());
  t.RemoveLock(kT0 + seconds(10), "none").IgnoreError();  // expiry == now
  EXPECT_FALSE(t.Find(ten).has_value());
  t.RemoveLock(kT0 + seconds(1000000000), "none").IgnoreError();
  EXPECT_TRUE(t.Find(forever).has_value());
}

TEST_P(LockTableTest, RefreshReplacesDurationFromNow) {
  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  Result<LockToken> tok = t.CreateLock(kT0, "/a/./b/", 5 * kSecond,
                                       "<D:href>me</D:href>", true, false);
  ASSERT_TRUE(tok.Ok());
  Result<LockRecord> rec = t.RefreshLock(kT0 + seconds(4), *tok, 5 * kSecond);
  ASSERT_TRUE(rec.Ok());
  EXPECT_EQ(rec->root, "/a/b");
  EXPECT_EQ(rec->duration_ns, 5 * kSecond);
  EXPECT_EQ(rec->owner_xml, "<D:href>me</D:href>");
  EXPECT_TRUE(rec->zero_depth);
  // Alive past the first expiry, gone at the renewed one.
  EXPECT_EQ(t.RemoveLock(kT0 + seconds(8), "x").Kind(), ErrorKind::NoSuchLock);
  EXPECT_TRUE(t.Find(*tok).has_value());
  // A negative duration: never expires again.
  ASSERT_TRUE(t.RefreshLock(kT0 + seconds(8), *tok, -1).Ok());
  EXPECT_FALSE(t.Find(*tok)->expiry.has_value());
  t.RemoveLock(kT0 + seconds(100000), "x").IgnoreError();
  EXPECT_TRUE(t.Find(*tok).has_value());
  // And back to a timed lock.
  ASSERT_TRUE(t.RefreshLock(kT0 + seconds(100000), *tok, 0).Ok());
  t.RemoveLock(kT0 + seconds(100000), "x").IgnoreError();
  EXPECT_FALSE(t.Find(*tok).has_value());
}

TEST_P(LockTableTest, HeldLocksCannotBeRefreshedRemovedOrHeldTwice) {
  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  LockToken a = MustLock(t, "/a", false, 10 * kSecond);
  Result<LockRelease> hold = t.ClaimLocks(kT0, "/a/x", "", Tokens({a}));
  ASSERT_TRUE(hold.Ok());
  EXPECT_TRUE(t.Find(a)->in_use);
  EXPECT_EQ(t.RefreshLock(kT0, a, 1).Error().Kind(), ErrorKind::Locked);
  EXPECT_EQ(t.RemoveLock(kT0, a).Kind(), ErrorKind::Locked);
  EXPECT_EQ(t.ClaimLocks(kT0, "/a", "", Tokens({a})).Error().Kind(),
            ErrorKind::ConfirmationFailed);
  // Held past its expiry: not dropped while held.
  EXPECT_EQ(t.RemoveLock(kT0 + seconds(60), "x").Kind(), ErrorKind::NoSuchLock);
  EXPECT_TRUE(t.Find(a).has_value());
  // Conflicts still count a held lock.
  EXPECT_EQ(t.CreateLock(kT0, "/a/y", -1, "", true, false).Error().Kind(),
            ErrorKind::Locked);

  hold->Run();
  hold->Run();  // runs once only
  EXPECT_FALSE(t.Find(a)->in_use);
  EXPECT_EQ(t.Find(a)->expiry, kT0 + seconds(10));  // not renewed
  // The first operation after the release drops it.
  EXPECT_EQ(t.RemoveLock(kT0 + seconds(60), a).Kind(), ErrorKind::NoSuchLock);
}

TEST_P(LockTableTest, ClaimLocksMatching) {
  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  LockToken deep = MustLock(t, "/d", false);
  LockToken flat = MustLock(t, "/f", true);
  LockToken other = MustLock(t, "/o", false);
  struct Case {
    const char* source;
    const char* destination;
    Tokens tokens;
    bool ok;
  } cases[] = {
      {"/d", "", Tokens({deep}), true},
      {"d/", "", Tokens({deep}), true},
      {"/d/x/y", "", Tokens({deep}), true},
      {"/f", "", Tokens({flat}), true},
      {"/f/x", "", Tokens({flat}), false},  // zero depth covers the root only
      {"/dx", "", Tokens({deep}), false},   // /dx is not below /d
      {"/d", "", Tokens({other}), false},
      {"/d", "", Tokens({other, "nope", deep}), true},  // one match suffices
      {"/d", "", Tokens({""}), false},  // an empty token names no lock
      {"/d", "", Tokens({"", deep}), true},
      {"", "/o/z", Tokens({deep, other}), true},
      {"/d", "/o", Tokens({deep, other}), true},
      {"/d", "/o", Tokens({deep}), false},  // the destination finds nothing
      {"/d/a", "/d/b", Tokens({deep}), true},
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.source) + " -> " + c.destination;
    Result<LockRelease> hold =
        t.ClaimLocks(kT0, c.source, c.destination, c.tokens);
    EXPECT_EQ(hold.Ok(), c.ok) << label;
    if (!hold.Ok()) {
      EXPECT_EQ(hold.Error().Kind(), ErrorKind::ConfirmationFailed) << label;
    }
    // A failed hold holds nothing; a good one holds until released here.
    if (!hold.Ok()) {
      for (const LockToken& tok : {deep, flat, other}) {
        EXPECT_FALSE(t.Find(tok)->in_use) << label << " " << tok;
      }
    }
  }
  for (const LockToken& tok : {deep, flat, other}) {
    EXPECT_FALSE(t.Find(tok)->in_use) << tok;
  }
}

TEST_P(LockTableTest, OneLockForSourceAndDestinationIsHeldOnce) {
  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  LockToken deep = MustLock(t, "/d", false, kSecond);
  {
    Result<LockRelease> hold =
        t.ClaimLocks(kT0, "/d/a", "/d/b", Tokens({deep}));
    ASSERT_TRUE(hold.Ok());
    EXPECT_TRUE(t.Find(deep)->in_use);
  }  // released as the hold goes out of scope
  EXPECT_FALSE(t.Find(deep)->in_use);
  EXPECT_TRUE(t.RemoveLock(kT0, deep).Ok());
}

// Overlapping locks conflict unless both are shared; locks that do not
// overlap never conflict, whatever their scope. A temporary lock is
// exclusive.
TEST_P(SharedLockTableTest, ConflictsByScope) {
  struct Lock {
    const char* root;
    bool zero_depth;
    bool shared;
  };
  struct Case {
    std::vector<Lock> existing;
    Lock lock;
    bool locked;
  } cases[] = {
      // One root.
      {{{"/a", true, true}}, {"/a", true, true}, false},
      {{{"/a", true, true}, {"/a", false, true}}, {"/a/", false, true}, false},
      {{{"/a", true, true}}, {"/a", true, false}, true},
      {{{"/a", true, true}, {"/a", true, true}}, {"/a", false, false}, true},
      {{{"/a", true, false}}, {"/a", true, true}, true},
      // A lock of infinite depth above.
      {{{"/a", false, true}}, {"/a/b", true, true}, false},
      {{{"/a", false, true}}, {"/a/b/c", false, true}, false},
      {{{"/a", false, true}}, {"/a/b", true, false}, true},
      {{{"/a", false, false}}, {"/a/b", false, true}, true},
      // Locks below a new lock of infinite depth.
      {{{"/a/b", true, true}, {"/a/c", false, true}},
       {"/a", false, true},
       false},
      {{{"/a/b", true, true}, {"/a/c", false, false}},
       {"/a", false, true},
       true},
      {{{"/a/b", true, true}}, {"/", false, false}, true},
      // No overlap: a depth-0 lock above, a neighbour.
      {{{"/a", true, false}}, {"/a/b", false, true}, false},
      {{{"/a", true, true}}, {"/a/b", false, false}, false},
      {{{"/a", false, false}}, {"/ab", false, true}, false},
      {{{"/ab", false, true}}, {"/a", false, false}, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LockTable> t_table = Make(0);
    LockTable& t = *t_table;
    for (const Lock& e : c.existing) {
      ASSERT_TRUE(
          t.CreateLock(kT0, e.root, -1, "", e.zero_depth, e.shared).Ok());
    }
    std::string label = std::string(c.lock.root) +
                        (c.lock.zero_depth ? " depth 0 " : " ") +
                        (c.lock.shared ? "shared" : "exclusive") + " after " +
                        std::to_string(c.existing.size());
    Result<LockToken> tok = t.CreateLock(kT0, c.lock.root, -1, "",
                                         c.lock.zero_depth, c.lock.shared);
    if (c.locked) {
      EXPECT_EQ(tok.Error().Kind(), ErrorKind::Locked) << label;
      EXPECT_EQ(t.Size(), c.existing.size()) << label;
    } else {
      ASSERT_TRUE(tok.Ok()) << label;
      EXPECT_TRUE(t.Find(*tok)->shared == c.lock.shared) << label;
    }
  }

  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  Result<LockToken> temporary = t.CreateTemporaryLock(kT0, "/t");
  ASSERT_TRUE(temporary.Ok());
  EXPECT_FALSE(t.Find(*temporary)->shared);
  EXPECT_EQ(t.CreateLock(kT0, "/t", -1, "", true, true).Error().Kind(),
            ErrorKind::Locked);
  ASSERT_TRUE(t.CreateLock(kT0, "/s", -1, "", true, true).Ok());
  EXPECT_EQ(t.CreateTemporaryLock(kT0, "/s").Error().Kind(), ErrorKind::Locked);
}

// Shared locks on one resource are locks of their own: each with its own
// token, owner, depth and timeout, seen by LocksCovering in the order made
// (root first) and LocksBelow, refreshed, held and removed by its token
// alone.
TEST_P(SharedLockTableTest, EachSharedLockByItsToken) {
  std::unique_ptr<LockTable> t_table = Make(0);
  LockTable& t = *t_table;
  Result<LockToken> a =
      t.CreateLockFor(kT0, "/c", 10 * kSecond, "<a/>", false, true, "ann");
  Result<LockToken> b = t.CreateLockFor(kT0, "/c/", -1, "<b/>", true, true, "");
  Result<LockToken> deep =
      t.CreateLock(kT0, "/c/d", 5 * kSecond, "", true, true);
  ASSERT_TRUE(a.Ok() && b.Ok() && deep.Ok());
  EXPECT_NE(*a, *b);

  // The locks as the table lists them; those below in no order of note.
  auto names = [&](std::string_view path, bool below) {
    Result<std::vector<LockRecord>> got =
        below ? t.LocksBelow(kT0, path) : t.LocksCovering(kT0, path);
    if (!got.Ok()) return got.Error().Message();
    std::vector<std::string> each;
    for (const LockRecord& rec : *got) {
      each.push_back(rec.token == *a ? "a" : rec.token == *b ? "b" : "deep");
      if (!rec.shared) each.back() += "(exclusive)";
    }
    if (below) std::sort(each.begin(), each.end());
    std::string out;
    for (const std::string& name : each) out += name + " ";
    return out;
  };
  EXPECT_EQ(names("/c", false), "a b ");
  EXPECT_EQ(names("/c/d", false), "deep a ");  // b has depth 0
  EXPECT_EQ(names("/", true), "a b deep ");
  std::optional<LockRecord> rec_a = t.Find(*a);
  ASSERT_TRUE(rec_a.has_value());
  EXPECT_EQ(rec_a->owner_xml, "<a/>");
  EXPECT_EQ(rec_a->user, "ann");
  EXPECT_FALSE(rec_a->zero_depth);
  EXPECT_TRUE(t.Find(*b)->zero_depth);

  // Refreshing one leaves the other's time alone.
  Result<LockRecord> refreshed = t.RefreshLock(kT0, *b, 20 * kSecond);
  ASSERT_TRUE(refreshed.Ok());
  EXPECT_TRUE(refreshed->shared);
  EXPECT_EQ(t.Find(*a)->expiry, kT0 + std::chrono::seconds(10));
  // Holding one leaves the other free to go.
  Result<LockRelease> hold = t.ShareLocks(kT0, {*a}, {});
  ASSERT_TRUE(hold.Ok());
  EXPECT_TRUE(t.Find(*a)->in_use);
  EXPECT_FALSE(t.Find(*b)->in_use);
  EXPECT_EQ(t.RemoveLock(kT0, *a).Kind(), ErrorKind::Locked);
  EXPECT_TRUE(t.RemoveLock(kT0, *b).Ok());
  EXPECT_EQ(names("/c", false), "a ");
  hold->Run();
  // Expiry, too, goes lock by lock.
  t.RemoveLock(kT0 + std::chrono::seconds(6), "x").IgnoreError();
  EXPECT_FALSE(t.Find(*deep).has_value());
  EXPECT_TRUE(t.Find(*a).has_value());
  // An ended tree takes every lock at its root.
  Result<LockToken> again = t.CreateLock(kT0, "/c", -1, "", true, true);
  ASSERT_TRUE(again.Ok());
  EXPECT_TRUE(t.EndLocksBelow(kT0, "/c", true).Ok());
  EXPECT_EQ(t.Size(), 0u);
}

// A table whose locks end with the request grants no shared lock, and a
// refusal leaves it as it was.
TEST(MemoryLockTableTest, SharedLocksAreRefused) {
  MemoryLockTable t(0);
  EXPECT_EQ(t.CreateLock(kT0, "/a", -1, "", true, true).Error().Kind(),
            ErrorKind::Internal);
  EXPECT_EQ(t.CreateLockFor(kT0, "/a", -1, "", true, true, "u").Error().Kind(),
            ErrorKind::Internal);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(MustLock(t, "/a", true), "1");
}

TEST(LockReleaseTest, MovedReleaseRunsOnce) {
  int runs = 0;
  {
    LockRelease a([&runs] { ++runs; });
    LockRelease b(std::move(a));
    LockRelease c;
    c = std::move(b);
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

std::unique_ptr<LockTable> MakeMemory(const std::string&, uint64_t start) {
  return std::make_unique<MemoryLockTable>(start);
}

INSTANTIATE_TEST_SUITE_P(Memory, LockTableTest,
                         ::testing::Values(LockTableKind{"Memory", MakeMemory}),
                         LockTableKindName);

}  // namespace
}  // namespace folvane::testing
