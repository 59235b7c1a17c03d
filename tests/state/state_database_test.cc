#include "state/state_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "locking/lock_check.h"
#include "state/database_lock_table.h"
#include "testing/temp_dir.h"

namespace folvane::testing {
namespace {

const LockInstant kT0 = LockInstant(std::chrono::seconds(1700000000));

// A tree and, beside it, room for the database file.
struct Fixture {
  TempDir dir;
  Fixture() {
    dir.MakeDir("tree");
    dir.MakeDir("state");
  }
  StateDatabase::Options Options(std::string db = "state/locks.db") const {
    StateDatabase::Options o;
    o.path = dir.Abs(db);
    o.served_root = dir.Abs("tree");
    o.counter_start = 1700000000;
    o.busy_timeout_ms = 50;
    return o;
  }
};

// Runs SQL on the file through a connection of the test's own.
std::string Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* o, int n, char** values, char**) {
          for (int i = 0; i < n; ++i) {
            static_cast<std::string*>(o)
                ->append(values[i] ? values[i] : "NULL")
                .append(i + 1 < n ? "|" : "\n");
          }
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

TEST(StateDatabaseTest, NewFileIsPrivateVersionedAndCounted) {
  Fixture f;
  mode_t old_mask = ::umask(0);
  Result<std::unique_ptr<StateDatabase>> db = StateDatabase::Open(f.Options());
  ::umask(old_mask);
  ASSERT_TRUE(db.Ok()) << db.Error().Message();
  struct stat st;
  ASSERT_EQ(::stat(f.dir.Abs("state/locks.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string path = f.dir.Abs("state/locks.db");
  EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Query(path, "SELECT version FROM schema_version"), "5\n");
  EXPECT_EQ(Query(path, "SELECT value FROM token_counter"), "1700000000\n");
  // Opening again keeps what is there: a later start time does not move
  // the counter back or forth.
  StateDatabase::Options later = f.Options();
  later.counter_start = 1800000000;
  ASSERT_TRUE(StateDatabase::Open(later).Ok());
  EXPECT_EQ(Query(path, "SELECT value FROM token_counter"), "1700000000\n");
}

TEST(StateDatabaseTest, EmptyExistingFileIsSetUp) {
  Fixture f;
  f.dir.WriteFile("state/locks.db", "", 0600);
  ASSERT_TRUE(StateDatabase::Open(f.Options()).Ok());
  EXPECT_EQ(
      Query(f.dir.Abs("state/locks.db"), "SELECT version FROM schema_version"),
      "5\n");
}

// The locks table as versions 1 to 4 made it: one lock per root, and the
// holder column that version 3 stopped using. A file of the current
// version gets it back for a test to take the later steps off again.
const std::string kLocksBeforeV5 =
    "DROP TABLE locks; CREATE TABLE locks(token TEXT PRIMARY KEY,"
    " root TEXT NOT NULL UNIQUE, zero_depth INTEGER NOT NULL,"
    " duration_ns INTEGER NOT NULL, owner_xml TEXT NOT NULL,"
    " expiry_ns INTEGER, process TEXT, holder TEXT, principal TEXT);";
// What versions 3 and 4 added, taken off again.
const std::string kUndoV3V4 =
    "DROP TABLE holds; ALTER TABLE locks DROP COLUMN principal;"
    "ALTER TABLE dead_props DROP COLUMN birth;";

// Files of the earlier versions are brought up and keep what they hold: the
// locks, their decimal tokens, temporary marks, users and the counter, all
// exclusive; a lock held under version 2 stays held by its process, now as
// a hold row, and one held under version 4 keeps its hold row.
TEST(StateDatabaseTest, EarlierVersionsAreBroughtUp) {
  struct Case {
    const char* name;
    std::string downgrade;
    std::string locks;  // the rows, as that version wrote them
  } cases[] = {
      {"version 1",
       kLocksBeforeV5 + kUndoV3V4 +
           "DROP TABLE dead_props; UPDATE schema_version SET version = 1;",
       "INSERT INTO locks VALUES"
       " ('1700000001', '/a', 1, 5, '', NULL, NULL, NULL),"
       " ('1700000002', '/b', 1, 5, '', NULL, NULL, 'p 1 2');"},
      {"version 2",
       kLocksBeforeV5 + kUndoV3V4 + "UPDATE schema_version SET version = 2;",
       "INSERT INTO locks VALUES"
       " ('1700000001', '/a', 1, 5, '', NULL, NULL, NULL),"
       " ('1700000002', '/b', 1, 5, '', NULL, NULL, 'p 1 2');"},
      {"version 4", kLocksBeforeV5 + "UPDATE schema_version SET version = 4;",
       "INSERT INTO locks VALUES"
       " ('1700000001', '/a', 1, 5, '', NULL, NULL, NULL, NULL),"
       " ('1700000002', '/b', 1, 5, '', NULL, NULL, NULL, NULL);"
       "INSERT INTO holds VALUES ('1700000002', 'p 1 2');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string path = f.dir.Abs("state/locks.db");
    ASSERT_TRUE(StateDatabase::Open(f.Options()).Ok());
    Query(path, c.downgrade + c.locks);
    Result<std::unique_ptr<StateDatabase>> up =
        StateDatabase::Open(f.Options());
    ASSERT_TRUE(up.Ok()) << up.Error().Message();
    EXPECT_EQ(Query(path, "SELECT version FROM schema_version"), "5\n");
    EXPECT_EQ(Query(path, "SELECT token, root, principal, shared FROM locks"),
              "1700000001|/a|NULL|0\n1700000002|/b|NULL|0\n");
    EXPECT_EQ(Query(path, "SELECT token, process FROM holds"),
              "1700000002|p 1 2\n");
    EXPECT_EQ(Query(path, "SELECT count(*), count(birth) FROM dead_props"),
              "0|0\n");
    EXPECT_EQ(Query(path, "SELECT value FROM token_counter"), "1700000000\n");
    // An old token still names its lock, and a root may now hold several.
    DatabaseLockTable table(f.Options(), nullptr);
    EXPECT_TRUE(table.RemoveLock(kT0, "1700000001").Ok());
    EXPECT_TRUE(table.CreateLock(kT0, "/s", -1, "", true, true).Ok());
    EXPECT_TRUE(table.CreateLock(kT0, "/s", -1, "", true, true).Ok());
  }
}

// A file of version 2 keeps its properties; they gain an unknown birth
// (NULL), which the next read fills in (DatabasePropertyStoreTest).
TEST(StateDatabaseTest, FileOfVersionTwoKeepsItsProperties) {
  Fixture f;
  std::string path = f.dir.Abs("state/locks.db");
  ASSERT_TRUE(StateDatabase::Open(f.Options()).Ok());
  const std::string v2 =
      "DROP TABLE holds; ALTER TABLE locks DROP COLUMN principal;"
      "DROP TABLE dead_props; CREATE TABLE dead_props(path TEXT NOT NULL,"
      " ns TEXT NOT NULL, local TEXT NOT NULL, dev INTEGER NOT NULL,"
      " ino INTEGER NOT NULL, seq INTEGER NOT NULL, element TEXT NOT NULL,"
      " PRIMARY KEY(path, ns, local)) WITHOUT ROWID;"
      "INSERT INTO dead_props VALUES ('/f', 'urn:x', 'a', 7, 8, 1, '<a/>');"
      "UPDATE schema_version SET version = 2;";
  Query(path, kLocksBeforeV5 + v2);
  ASSERT_TRUE(StateDatabase::Open(f.Options()).Ok());
  EXPECT_EQ(Query(path, "SELECT version FROM schema_version"), "5\n");
  EXPECT_EQ(Query(path,
                  "SELECT path, dev, ino, birth IS NULL, element FROM "
                  "dead_props"),
            "/f|7|8|1|<a/>\n");
}

// Every refusal names the file, and leaves whatever was there untouched.
TEST(StateDatabaseTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, StateDatabase::Options&)> setup;
    const char* message;  // expected to end the error text
    const char* keep;     // a file whose content must stay, or nullptr
  } cases[] = {
      {"inside the tree",
       [](Fixture& f, StateDatabase::Options& o) {
         o.path = f.dir.Abs("tree/locks.db");
       },
       "lies inside the served tree", nullptr},
      {"through a linked directory",
       [](Fixture& f, StateDatabase::Options& o) {
         ASSERT_EQ(::symlink(f.dir.Abs("tree/sub").c_str(),
                             f.dir.Abs("state/link").c_str()),
                   0);
         f.dir.MakeDir("tree/sub");
         o.path = f.dir.Abs("state/link/locks.db");
       },
       "lies inside the served tree", nullptr},
      {"a link to a file in the tree",
       [](Fixture& f, StateDatabase::Options&) {
         f.dir.WriteFile("tree/real.db", "x");
         ASSERT_EQ(::symlink(f.dir.Abs("tree/real.db").c_str(),
                             f.dir.Abs("state/locks.db").c_str()),
                   0);
       },
       "lies inside the served tree", "tree/real.db"},
      {"the tree named through a link",
       [](Fixture& f, StateDatabase::Options& o) {
         ASSERT_EQ(::symlink(f.dir.Abs("state").c_str(),
                             f.dir.Abs("tree-link").c_str()),
                   0);
         o.served_root = f.dir.Abs("tree-link");
       },
       "lies inside the served tree", nullptr},
      {"the whole file system served",
       [](Fixture&, StateDatabase::Options& o) { o.served_root = "/"; },
       "lies inside the served tree /", nullptr},
      {"a link to nowhere",
       [](Fixture& f, StateDatabase::Options&) {
         ASSERT_EQ(::symlink(f.dir.Abs("gone/x.db").c_str(),
                             f.dir.Abs("state/locks.db").c_str()),
                   0);
       },
       "a link to a file that does not exist", nullptr},
      {"a missing directory",
       [](Fixture& f, StateDatabase::Options& o) {
         o.path = f.dir.Abs("missing/locks.db");
       },
       "resolve its directory: No such file or directory", nullptr},
      {"not a database",
       [](Fixture& f, StateDatabase::Options&) {
         f.dir.WriteFile("state/locks.db", std::string(8192, 'z'), 0600);
       },
       "file is not a database", "state/locks.db"},
      {"an unknown schema version",
       [](Fixture&, StateDatabase::Options& o) {
         ASSERT_TRUE(StateDatabase::Open(o).Ok());
         Query(o.path, "UPDATE schema_version SET version = 9");
       },
       "unknown schema version 9", "state/locks.db"},
      {"tables of something else",
       [](Fixture&, StateDatabase::Options& o) {
         Query(o.path, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
       },
       "unknown schema", "state/locks.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    StateDatabase::Options o = f.Options();
    c.setup(f, o);
    std::string before = c.keep ? f.dir.ReadFile(c.keep) : "";
    Result<std::unique_ptr<StateDatabase>> db = StateDatabase::Open(o);
    ASSERT_FALSE(db.Ok());
    EXPECT_EQ(db.Error().Kind(), ErrorKind::IoError);
    const std::string& msg = db.Error().Message();
    EXPECT_EQ(msg.rfind("state database " + o.path + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    if (c.keep) {
      EXPECT_TRUE(f.dir.ReadFile(c.keep) == before) << c.keep << " changed";
    }
    struct stat st;
    EXPECT_NE(::stat(f.dir.Abs("tree/locks.db").c_str(), &st), 0);
  }
}

// A table whose file cannot be used reports once and refuses every
// operation the same way; it never falls back to a table of its own.
TEST(DatabaseLockTableTest, UnusableFileIsReportedOnceAndRefusesAll) {
  Fixture f;
  StateDatabase::Options o = f.Options("tree/locks.db");
  std::vector<std::string> reports;
  DatabaseLockTable table(
      o, [&reports](const std::string& m) { reports.push_back(m); });
  EXPECT_EQ(table.CreateLock(kT0, "/a", -1, "", true, false).Error().Kind(),
            ErrorKind::IoError);
  EXPECT_EQ(table.RemoveLock(kT0, "1").Kind(), ErrorKind::IoError);
  EXPECT_EQ(table.ClaimLocks(kT0, "/a", "", {"1"}).Error().Kind(),
            ErrorKind::IoError);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("lies inside the served tree"), std::string::npos);
}

TEST(DatabaseLockTableTest, TokensAreSharedAcrossTables) {
  Fixture f;
  DatabaseLockTable a(f.Options(), nullptr);
  DatabaseLockTable b(f.Options(), nullptr);
  Result<LockToken> ta = a.CreateLock(kT0, "/a", -1, "", true, false);
  Result<LockToken> tb = b.CreateLock(kT0, "/b", -1, "", true, false);
  ASSERT_TRUE(ta.Ok() && tb.Ok());
  EXPECT_EQ(b.CreateLock(kT0, "/a", -1, "", true, false).Error().Kind(),
            ErrorKind::Locked);
  // Each sees the other's locks.
  EXPECT_EQ(b.Find(*ta)->root, "/a");
  EXPECT_TRUE(a.RemoveLock(kT0, *tb).Ok());
  EXPECT_EQ(b.Size(), 1u);
}

// Another process keeps the write lock past the timeout: 503 with nothing
// changed, and nothing reported (it is the client's to retry).
TEST(DatabaseLockTableTest, BusyPastTimeoutIsUnavailable) {
  Fixture f;
  std::vector<std::string> reports;
  DatabaseLockTable table(
      f.Options(), [&reports](const std::string& m) { reports.push_back(m); });
  Result<LockToken> kept = table.CreateLock(kT0, "/kept", -1, "", false, false);
  ASSERT_TRUE(kept.Ok());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(f.Options().path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(table.CreateLock(kT0, "/a", -1, "", true, false).Error().Kind(),
            ErrorKind::Unavailable);
  EXPECT_EQ(table.RemoveLock(kT0, *kept).Kind(), ErrorKind::Unavailable);
  DirectoryStore store(f.dir.Abs("tree"));
  RequestContext context{"", store, table, [] { return kT0; }};
  RequestRecord put;
  put.method = "PUT";
  EXPECT_EQ(CheckRequestLocks(context, put, "/a", "").status, 503);
  put.url.path = "/kept/x";
  put.headers.Set("If", "(<" + *kept + ">)");
  EXPECT_EQ(CheckRequestLocks(context, put, "/kept/x", "").status, 503);
  // Reads go on beside the writer.
  EXPECT_EQ(table.Size(), 1u);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(table.Find(*kept).has_value());
  EXPECT_TRUE(table.CreateLock(kT0, "/a", -1, "", true, false).Ok());
}

// A process that holds a lock, or has a temporary lock, and dies: the
// first operation of anyone after that undoes both; while it runs, its
// marks bind.
TEST(DatabaseLockTableTest, EndedHolderIsRecognised) {
  Fixture f;
  DatabaseLockTable table(f.Options(), nullptr);
  Result<LockToken> tok =
      table.CreateLock(kT0, "/d", 60'000'000'000, "", false, false);
  ASSERT_TRUE(tok.Ok());
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(stdout);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DatabaseLockTable mine(f.Options(), nullptr);
    Result<LockRelease> hold = mine.ClaimLocks(kT0, "/d/f", "", {*tok});
    Result<LockToken> temp = mine.CreateTemporaryLock(kT0, "/t");
    char c = hold.Ok() && temp.Ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);  // no release runs: as if killed
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(table.Find(*tok)->in_use);
  EXPECT_EQ(table.RemoveLock(kT0, *tok).Kind(), ErrorKind::Locked);
  EXPECT_EQ(table.RefreshLock(kT0, *tok, -1).Error().Kind(), ErrorKind::Locked);
  EXPECT_EQ(table.CreateLock(kT0, "/t", -1, "", true, false).Error().Kind(),
            ErrorKind::Locked);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_FALSE(table.Find(*tok)->in_use);
  EXPECT_TRUE(table.CreateLock(kT0, "/t", -1, "", true, false).Ok());
  EXPECT_TRUE(table.RemoveLock(kT0, *tok).Ok());
  for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
}

// One connection per request, as in the server: the WAL must not grow
// with the number of requests (each new connection reads all of it).
TEST(DatabaseLockTableTest, WalStaysShortAcrossConnections) {
  Fixture f;
  for (int i = 0; i < 100; ++i) {
    DatabaseLockTable table(f.Options(), nullptr);
    Result<LockToken> tok = table.CreateLock(kT0, "/a", -1, "", true, false);
    ASSERT_TRUE(tok.Ok());
    ASSERT_TRUE(table.RemoveLock(kT0, *tok).Ok());
  }
  struct stat wal;
  ASSERT_EQ(::stat((f.Options().path + "-wal").c_str(), &wal), 0);
  EXPECT_LT(wal.st_size, 160 * 4120) << "frames of 4 KiB pages";
}

}  // namespace
}  // namespace folvane::testing
