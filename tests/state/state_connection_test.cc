// The process's one connection to the state database, as the lock table and
// the property store share it in the server.

#include "state/state_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "state/database_lock_table.h"
#include "state/database_property_store.h"
#include "testing/temp_dir.h"

namespace folvane::testing {
namespace {

const LockInstant kT0 = LockInstant(std::chrono::seconds(1700000000));
constexpr ResourceIdentity kFile{1, 2, 3};

// A tree, room for the database beside it, and one connection over which a
// lock table and a property store work, with what it reported.
struct Shared {
  TempDir dir;
  std::vector<std::string> reports;
  StateConnection connection;
  DatabaseLockTable locks{connection};
  DatabasePropertyStore properties{connection};

  explicit Shared(const std::string& db = "state/s.db")
      : dir(), connection(Options(dir, db), [this](const std::string& m) {
          reports.push_back(m);
        }) {}

  static StateDatabase::Options Options(TempDir& dir, const std::string& db) {
    dir.MakeDir("tree");
    dir.MakeDir("state");
    StateDatabase::Options o;
    o.path = dir.Abs(db);
    o.served_root = dir.Abs("tree");
    o.counter_start = 1700000000;
    o.busy_timeout_ms = 50;
    return o;
  }

  Status SetProperty(const std::string& path, const std::string& name) {
    DeadPropertyChange change{false, {"urn:x", name, "<" + name + "/>"}};
    int over = 0;
    return properties.Apply(path, kFile, {&change, 1}, &over);
  }
  std::string Names(const std::string& path) {
    std::vector<DeadProperty> found;
    Status s = properties.Load(path, kFile, found);
    if (!s.Ok()) return s.Message();
    std::string out;
    for (const DeadProperty& p : found) out += p.local + " ";
    return out;
  }
};

// A walk's loads keep a read open on the connection; a lock change in the
// middle of the walk, and a hold's release after it, must still get their
// write transactions, and the walk goes on reading after them.
TEST(StateConnectionTest, LockWritesInterleaveWithSharedReads) {
  Shared s;
  ASSERT_TRUE(s.SetProperty("/a", "p").Ok());
  EXPECT_EQ(s.Names("/a"), "p ");  // the shared read is open now
  Result<LockToken> tok = s.locks.CreateLock(kT0, "/a", -1, "", false, false);
  ASSERT_TRUE(tok.Ok()) << tok.Error().Message();
  EXPECT_EQ(s.Names("/a"), "p ");
  Result<LockRelease> hold = s.locks.ShareLocks(kT0, {*tok}, {"/b"});
  ASSERT_TRUE(hold.Ok()) << hold.Error().Message();
  EXPECT_EQ(s.Names("/a"), "p ");
  hold->Run();  // the release's write comes after a load again
  EXPECT_FALSE(s.locks.Find(*tok)->in_use);
  EXPECT_EQ(s.locks.Size(), 1u);  // the temporary lock on /b went with it
  Result<std::vector<LockRecord>> covering = s.locks.LocksCovering(kT0, "/a");
  ASSERT_TRUE(covering.Ok());
  EXPECT_EQ(covering->size(), 1u);
  EXPECT_TRUE(s.locks.RemoveLock(kT0, *tok).Ok());
  EXPECT_TRUE(s.reports.empty());
}

// A file that cannot be used is tried once: the failure is kept for both
// users, even after the cause is gone, and reported once for both.
TEST(StateConnectionTest, OpenFailureIsKeptAndReportedOnce) {
  Shared s;
  s.dir.WriteFile("state/s.db", std::string(4096, '#'), 0600);
  Status lock = s.locks.CreateLock(kT0, "/a", -1, "", true, false).Error();
  EXPECT_EQ(lock.Kind(), ErrorKind::IoError);
  ASSERT_EQ(::unlink(s.dir.Abs("state/s.db").c_str()), 0);
  EXPECT_EQ(s.SetProperty("/a", "p").Kind(), ErrorKind::IoError);
  EXPECT_EQ(s.Names("/a"), lock.Message());
  EXPECT_EQ(s.locks.Size(), 0u);
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_NE(s.reports[0].find("file is not a database"), std::string::npos);
  struct stat st;
  EXPECT_NE(::stat(s.dir.Abs("state/s.db").c_str(), &st), 0);
}

// Busy while a new file is being set up is not kept: the next use opens
// the file, and nothing is reported.
TEST(StateConnectionTest, BusyAtSetUpIsTriedAgain) {
  Shared s;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(s.dir.Abs("state/s.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(s.locks.CreateLock(kT0, "/a", -1, "", true, false).Error().Kind(),
            ErrorKind::Unavailable);
  EXPECT_EQ(s.SetProperty("/a", "p").Kind(), ErrorKind::Unavailable);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(s.SetProperty("/a", "p").Ok());
  EXPECT_TRUE(s.locks.CreateLock(kT0, "/a", -1, "", true, false).Ok());
  EXPECT_TRUE(s.reports.empty());
}

}  // namespace
}  // namespace folvane::testing
