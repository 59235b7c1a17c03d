#include "postgres/pg_lock_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/lock_table_cases.h"
#include "testing/pg_state.h"

namespace folvane::testing {
namespace {

using std::chrono::seconds;

constexpr int64_t kSecond = 1000000000;

std::string PostgresUnavailable() {
  return PgCluster::Get() == nullptr ? "no PostgreSQL: " + PgCluster::Reason()
                                     : "";
}

// The table of cases works with fixed instants, so its tables go by the
// callers' clocks.
std::unique_ptr<LockTable> MakePostgres(const std::string&, uint64_t) {
  return std::make_unique<OwnPgLockTable>(
      PgOptions(PgCluster::Get()->NewSchema(), true));
}

const LockTableKind kPostgres{"Postgres", MakePostgres, false,
                              PostgresUnavailable};

INSTANTIATE_TEST_SUITE_P(Postgres, LockTableTest, ::testing::Values(kPostgres),
                         LockTableKindName);
INSTANTIATE_TEST_SUITE_P(Postgres, SharedLockTableTest,
                         ::testing::Values(kPostgres), LockTableKindName);
INSTANTIATE_TEST_SUITE_P(Postgres, OutlivingLockTableTest,
                         ::testing::Values(kPostgres), LockTableKindName);

class PgLockTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FOLVANE_NEED_POSTGRES();
    schema_ = PgCluster::Get()->NewSchema();
  }
  std::unique_ptr<OwnPgLockTable> Table(bool caller_clock = false,
                                        PgReport report = FailOnReport()) {
    return std::make_unique<OwnPgLockTable>(PgOptions(schema_, caller_clock),
                                            std::move(report));
  }
  std::string Query(const std::string& sql) {
    return PgCluster::Get()->Query(schema_, sql);
  }
  std::string schema_;
};

// A request's hold ends with its process, however it ended: what keeps the
// hold is the session's advisory lock, which the server drops when the
// session goes, so this holds for a process on any host. Its temporary
// lock goes too.
TEST_F(PgLockTableTest, HoldOfAKilledProcessEnds) {
  std::unique_ptr<OwnPgLockTable> t = Table();
  Result<LockToken> lock =
      t->CreateLock(LockClockNow(), "/d", -1, "", true, false);
  ASSERT_TRUE(lock.Ok()) << lock.Error().Message();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    OwnPgLockTable own(PgOptions(schema_, false), nullptr);
    Result<LockRelease> hold =
        own.ShareLocks(LockClockNow(), {*lock}, {"/d/new"});
    char c = hold.Ok() ? '1' : '0';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    for (;;) ::pause();  // until killed, the hold never released
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, '1');
  EXPECT_TRUE(t->Find(*lock)->in_use);
  EXPECT_EQ(t->RemoveLock(LockClockNow(), *lock).Kind(), ErrorKind::Locked);
  EXPECT_EQ(t->Size(), 2u);
  ::kill(child, SIGKILL);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The server notices the closed socket at once, but asynchronously.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !t->Find(*lock)->in_use;
    if (!ended) ::usleep(25000);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(
      t->CreateLock(LockClockNow(), "/d/new", -1, "", true, false).Ok());
  EXPECT_TRUE(t->RemoveLock(LockClockNow(), *lock).Ok());
}

// Expiry goes by the server's clock: a host whose clock is a day behind or
// a year ahead neither keeps a lock alive nor ends it early, and the time
// left it reads is counted from its own clock.
TEST_F(PgLockTableTest, ClientClocksFarOffDoNotChangeExpiry) {
  std::unique_ptr<OwnPgLockTable> behind = Table();
  std::unique_ptr<OwnPgLockTable> ahead = Table();
  const LockInstant real = LockClockNow();
  const LockInstant day_behind = real - std::chrono::hours(24);
  const LockInstant year_ahead = real + std::chrono::hours(24 * 365);
  Result<LockToken> ten =
      behind->CreateLock(day_behind, "/ten", 10 * kSecond, "", true, false);
  Result<LockToken> one =
      behind->CreateLock(day_behind, "/one", kSecond, "", true, false);
  ASSERT_TRUE(ten.Ok() && one.Ok());
  // A change from the host far ahead drops neither.
  EXPECT_EQ(ahead->RemoveLock(year_ahead, "urn:none").Kind(),
            ErrorKind::NoSuchLock);
  EXPECT_EQ(ahead->Size(), 2u);
  Result<std::vector<LockRecord>> seen =
      ahead->LocksCovering(year_ahead, "/ten");
  ASSERT_TRUE(seen.Ok());
  ASSERT_EQ(seen->size(), 1u);
  auto left = *(*seen)[0].expiry - year_ahead;
  EXPECT_GT(left, seconds(8));
  EXPECT_LE(left, seconds(10));
  // Once the server's second has passed, the one-second lock is gone for
  // the host a day behind too, though its own clock says it is young.
  ::usleep(1100000);
  EXPECT_EQ(behind->RemoveLock(day_behind, "urn:none").Kind(),
            ErrorKind::NoSuchLock);
  EXPECT_FALSE(behind->Find(*one).has_value());
  EXPECT_TRUE(behind->Find(*ten).has_value());
  // A refresh counts from the server's now too.
  Result<LockRecord> refreshed = ahead->RefreshLock(year_ahead, *ten, kSecond);
  ASSERT_TRUE(refreshed.Ok());
  EXPECT_EQ(*refreshed->expiry, year_ahead + seconds(1));
  ::usleep(1100000);
  EXPECT_EQ(behind->RemoveLock(day_behind, "urn:none").Kind(),
            ErrorKind::NoSuchLock);
  EXPECT_EQ(behind->Size(), 0u);
}

// A connection the server ended (a restart, an administrator) is opened
// again by the next change, which goes ahead; the marks of the ended
// session are dead, its committed locks stay.
TEST_F(PgLockTableTest, BrokenConnectionIsOpenedAgain) {
  std::unique_ptr<OwnPgLockTable> t = Table();
  Result<LockToken> lock =
      t->CreateLock(LockClockNow(), "/a", -1, "", false, false);
  ASSERT_TRUE(lock.Ok());
  Result<LockRelease> hold = t->ShareLocks(LockClockNow(), {*lock}, {"/b"});
  ASSERT_TRUE(hold.Ok());
  EXPECT_EQ(Query("SELECT count(pg_terminate_backend(pid)) FROM"
                  " pg_stat_activity WHERE application_name = 'folvane'"),
            "1\n");
  ::usleep(100000);
  Result<LockToken> again =
      t->CreateLock(LockClockNow(), "/c", -1, "", true, false);
  EXPECT_TRUE(again.Ok()) << again.Error().Message();
  EXPECT_FALSE(t->Find(*lock)->in_use);
  EXPECT_TRUE(t->CreateLock(LockClockNow(), "/b", -1, "", true, false).Ok());
  hold->Run();  // on the new session: takes nothing of anyone's off
  EXPECT_EQ(t->Size(), 3u);
}

// Several hosts using a new database at once make its schema once.
TEST_F(PgLockTableTest, ConcurrentFirstUseMakesTheSchemaOnce) {
  constexpr int kHosts = 8;
  std::vector<std::unique_ptr<OwnPgLockTable>> tables;
  for (int i = 0; i < kHosts; ++i) tables.push_back(Table());
  std::vector<Result<LockToken>> made(kHosts, Status::Internal("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kHosts; ++i) {
    threads.emplace_back([&, i] {
      made[i] =
          tables[i]->CreateLock(LockClockNow(), "/same", -1, "", true, false);
    });
  }
  for (std::thread& th : threads) th.join();
  int won = 0;
  for (const Result<LockToken>& r : made) {
    if (r.Ok()) {
      ++won;
    } else {
      EXPECT_EQ(r.Error().Kind(), ErrorKind::Locked) << r.Error().Message();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Query("SELECT version FROM folvane_schema_version"), "1\n");
}

// A database of another version is refused, named with its password
// masked; a server that is not there is Unavailable, named the same way.
TEST_F(PgLockTableTest, UnusableDatabaseIsNamedWithoutItsPassword) {
  ASSERT_TRUE(
      Table()->CreateLock(LockClockNow(), "/x", -1, "", true, false).Ok());
  ASSERT_EQ(Query("UPDATE folvane_schema_version SET version = 9"), "");
  std::string reported;
  PgConnection::Options options = PgOptions(schema_, false);
  options.uri.replace(options.uri.find("postgres@"), 9, "postgres:s3cret@");
  OwnPgLockTable refused(options,
                         [&](const std::string& m) { reported += m + "\n"; });
  Result<LockToken> r =
      refused.CreateLock(LockClockNow(), "/y", -1, "", true, false);
  EXPECT_EQ(r.Error().Kind(), ErrorKind::IoError);
  EXPECT_NE(r.Error().Message().find("unknown schema version 9"),
            std::string::npos);
  EXPECT_NE(r.Error().Message().find("postgres:***@"), std::string::npos);
  EXPECT_EQ(reported, r.Error().Message() + "\n");  // once

  PgConnection::Options down;
  down.uri = "postgresql://me:s3cret@/db?host=/nonexistent&password=s3cret";
  reported.clear();
  OwnPgLockTable none(down, [&](const std::string& m) { reported += m; });
  Status s = none.RemoveLock(LockClockNow(), "urn:x");
  EXPECT_EQ(s.Kind(), ErrorKind::Unavailable);
  EXPECT_EQ(reported, s.Message());
  EXPECT_EQ(s.Message().find("s3cret"), std::string::npos) << s.Message();
  EXPECT_NE(s.Message().find("me:***@/db?host=/nonexistent&password=***"),
            std::string::npos)
      << s.Message();
}

// libpq quotes parts of a URI it cannot parse; a password among them is
// masked too, as written and decoded.
TEST(MaskedUriTest, PasswordsInLibpqMessagesAreMasked) {
  for (const char* uri :
       {"postgresql://u:s3cret@[::1/db", "postgresql://u:s3%zzcret@/db",
        "postgresql://u:s3cr%65t@[::1/db",
        "postgresql:///db?password=s3cret&x"}) {
    SCOPED_TRACE(uri);
    std::string reported;
    PgConnection c({uri, 500, false},
                   [&](const std::string& m) { reported += m; });
    Status s = c.Ready();
    EXPECT_FALSE(s.Ok());
    EXPECT_EQ(reported, s.Message());
    EXPECT_EQ(s.Message().find("s3cr"), std::string::npos) << s.Message();
  }
}

TEST(MaskedUriTest, PasswordsNeverShow) {
  struct Case {
    const char* uri;
    const char* masked;
  } cases[] = {
      {"postgresql:///folvane?host=/run/postgresql",
       "postgresql:///folvane?host=/run/postgresql"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"postgresql://u:pw@h:5432/db", "postgresql://u:***@h:5432/db"},
      {"postgres://u:p@ss:w@h/db", "postgres://u:***@h/db"},
      {"postgresql://u:pw@h", "postgresql://u:***@h"},
      {"postgresql://h/db?user=u&password=pw&sslmode=require",
       "postgresql://h/db?user=u&password=***&sslmode=require"},
      {"postgresql://h/db?sslpassword=k&password=",
       "postgresql://h/db?sslpassword=***&password=***"},
      {"postgresql://h/db?xpassword=shown",
       "postgresql://h/db?xpassword=shown"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedUri(c.uri), c.masked) << c.uri;
  EXPECT_TRUE(IsPostgresUri("postgres://x"));
  EXPECT_TRUE(IsPostgresUri("postgresql:///db"));
  EXPECT_FALSE(IsPostgresUri("/var/lib/folvane/locks.db"));
  EXPECT_FALSE(IsPostgresUri("postgresql.db"));
}

}  // namespace
}  // namespace folvane::testing
