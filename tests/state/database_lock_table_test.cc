#include "state/database_lock_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/lock_table_cases.h"

namespace folvane::testing {
namespace {

std::unique_ptr<LockTable> MakeDatabase(const std::string& dir,
                                        uint64_t start) {
  StateDatabase::Options options;
  options.path = dir + "/locks.db";
  options.served_root = dir + "/tree";
  options.counter_start = start;
  EXPECT_EQ(::mkdir(options.served_root.c_str(), 0700), 0);
  return std::make_unique<DatabaseLockTable>(
      options, [](const std::string& msg) { ADD_FAILURE() << msg; });
}

const LockInstant kT0 = LockInstant(std::chrono::seconds(1700000000));

// Several requests hold one lock side by side; until the last lets go it
// can be neither refreshed nor removed, nor does it expire.
TEST_P(OutlivingLockTableTest, SharedHolds) {
  std::unique_ptr<LockTable> table = Make(0);
  LockTable& t = *table;
  Result<LockToken> a =
      t.CreateLock(kT0, "/a", 1'000'000'000, "", false, false);
  ASSERT_TRUE(a.Ok());
  Result<LockRelease> first = t.ShareLocks(kT0, {*a}, {"/free"});
  Result<LockRelease> second = t.ShareLocks(kT0, {*a}, {});
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_TRUE(t.Find(*a)->in_use);
  const LockInstant later = kT0 + std::chrono::seconds(5);
  first->Run();
  EXPECT_EQ(t.RefreshLock(later, *a, -1).Error().Kind(), ErrorKind::Locked);
  EXPECT_EQ(t.RemoveLock(later, *a).Kind(), ErrorKind::Locked);
  second->Run();
  EXPECT_FALSE(t.Find(*a)->in_use);
  EXPECT_EQ(t.RemoveLock(later, *a).Kind(), ErrorKind::NoSuchLock);  // expired
  EXPECT_EQ(t.Size(), 0u);  // the temporary lock went with its release
}

// A hold is all or nothing: a lock gone, or a temporary lock that meets
// another lock, and nothing stays held or taken.
TEST_P(OutlivingLockTableTest, SharedHoldRefusals) {
  std::unique_ptr<LockTable> table = Make(0);
  LockTable& t = *table;
  Result<LockToken> a = t.CreateLock(kT0, "/a", -1, "", false, false);
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(t.ShareLocks(kT0, {*a, "urn:gone"}, {}).Error().Kind(),
            ErrorKind::ConfirmationFailed);
  EXPECT_EQ(t.ShareLocks(kT0, {*a}, {"/b", "/a/x"}).Error().Kind(),
            ErrorKind::Locked);
  EXPECT_FALSE(t.Find(*a)->in_use);
  EXPECT_EQ(t.Size(), 1u);
}

// Ending the locks of a removed tree: those rooted below it always, the one
// at it only when asked; other locks and temporary ones stay.
TEST_P(OutlivingLockTableTest, EndLocksBelow) {
  for (bool with_root : {false, true}) {
    SCOPED_TRACE(with_root ? "with the root" : "below only");
    std::unique_ptr<LockTable> table = Make(0);
    LockTable& t = *table;
    Result<LockToken> at = t.CreateLock(kT0, "/d", -1, "", true, false);
    Result<LockToken> below = t.CreateLock(kT0, "/d/x/y", -1, "", false, false);
    Result<LockToken> beside = t.CreateLock(kT0, "/dx", -1, "", false, false);
    Result<LockToken> temp = t.CreateTemporaryLock(kT0, "/d/t");
    ASSERT_TRUE(at.Ok() && below.Ok() && beside.Ok() && temp.Ok());
    Result<LockRelease> hold = t.ShareLocks(kT0, {*below}, {});
    ASSERT_TRUE(hold.Ok());
    EXPECT_TRUE(t.EndLocksBelow(kT0, "/d/", with_root).Ok());
    EXPECT_EQ(t.Find(*at).has_value(), !with_root);
    EXPECT_FALSE(t.Find(*below).has_value());
    EXPECT_TRUE(t.Find(*beside).has_value());
    EXPECT_TRUE(t.Find(*temp).has_value());
    hold->Run();
    Result<std::vector<LockRecord>> left = t.LocksBelow(kT0, "/");
    ASSERT_TRUE(left.Ok());
    EXPECT_EQ(left->size(), with_root ? 1u : 2u);  // never the temporary one
  }
}

INSTANTIATE_TEST_SUITE_P(Database, LockTableTest,
                         ::testing::Values(LockTableKind{"Database",
                                                         MakeDatabase, false}),
                         LockTableKindName);
INSTANTIATE_TEST_SUITE_P(Database, SharedLockTableTest,
                         ::testing::Values(LockTableKind{"Database",
                                                         MakeDatabase, false}),
                         LockTableKindName);
INSTANTIATE_TEST_SUITE_P(Database, OutlivingLockTableTest,
                         ::testing::Values(LockTableKind{"Database",
                                                         MakeDatabase, false}),
                         LockTableKindName);

}  // namespace
}  // namespace folvane::testing
