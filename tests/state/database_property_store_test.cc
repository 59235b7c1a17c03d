#include "state/database_property_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace folvane::testing {
namespace {

class DatabasePropertyStoreTest : public ::testing::Test {
 public:
  DatabasePropertyStoreTest() {
    dir_.MakeDir("tree");
    dir_.MakeDir("state");
  }

  StateDatabase::Options Options() const {
    StateDatabase::Options o;
    o.path = dir_.Abs("state/s.db");
    o.served_root = dir_.Abs("tree");
    o.counter_start = 1700000000;
    o.busy_timeout_ms = 50;
    return o;
  }

  // Sets the properties named on path, as the file known as id.
  void Set(DatabasePropertyStore& store, const std::string& path,
           ResourceIdentity id, const std::vector<std::string>& names) {
    std::vector<DeadPropertyChange> changes;
    for (const std::string& n : names) {
      changes.push_back({false, {"urn:x", n, "<" + n + "/>"}});
    }
    int over = 0;
    ASSERT_TRUE(store.Apply(path, id, changes, &over).Ok());
    ASSERT_EQ(over, -1);
  }

  // The names path shows to the file known as id, in order.
  std::string Names(DatabasePropertyStore& store, const std::string& path,
                    ResourceIdentity id) {
    std::vector<DeadProperty> found;
    Status s = store.Load(path, id, found);
    if (!s.Ok()) return s.Message();
    std::string out;
    for (const DeadProperty& p : found) out += p.local + " ";
    return out;
  }

  // Runs SQL on the file through a connection of the test's own; rows as
  // "a|b" lines.
  std::string Query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(dir_.Abs("state/s.db").c_str(), &db) == SQLITE_OK) {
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

  TempDir dir_;
};

// A file is its device, inode and birth: a file made later with the same
// inode number (the birth differs) sees nothing, and the old rows are gone
// for good.
TEST_F(DatabasePropertyStoreTest, BirthTellsAReusedInodeApart) {
  DatabasePropertyStore store(Options(), nullptr);
  Set(store, "/f", {1, 2, 100}, {"a"});
  EXPECT_EQ(Names(store, "/f", {1, 2, 100}), "a ");
  EXPECT_EQ(Names(store, "/f", {1, 2, 101}), "");
  EXPECT_EQ(Names(store, "/f", {1, 2, 100}), "");
  EXPECT_EQ(Query("SELECT count(*) FROM dead_props"), "0\n");
}

// Rows written before births were kept (NULL) stay with the file whose
// device and inode they carry, and take its birth at the next read; those
// of another file are dropped as ever.
TEST_F(DatabasePropertyStoreTest, RowsWithoutABirthBindOnTheNextRead) {
  DatabasePropertyStore store(Options(), nullptr);
  Set(store, "/f", {1, 2, 0}, {"a"});
  Set(store, "/g", {1, 3, 0}, {"b"});
  Query("UPDATE dead_props SET birth = NULL");
  EXPECT_EQ(Names(store, "/f", {1, 2, 555}), "a ");
  EXPECT_EQ(Names(store, "/g", {1, 4, 555}), "");
  EXPECT_EQ(Query("SELECT path, dev, ino, birth FROM dead_props"),
            "/f|1|2|555\n");
  EXPECT_EQ(Names(store, "/f", {1, 2, 556}), "");
}

// Move and copy rename paths inside SQL, a batch at a time: trees of more
// rows than one batch, paths that are not UTF-8, neighbours that share a
// prefix but not the tree, and rows already at the destination.
TEST_F(DatabasePropertyStoreTest, TreeOperationsOverManyBatches) {
  DatabasePropertyStore store(Options(), nullptr);
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("p" + std::to_string(i));
  const std::string odd = "/c/\xc3\xa9\x80x";  // é, then a stray byte
  for (const std::string& p : {std::string("/c"), std::string("/c/m"), odd}) {
    Set(store, p, {1, 9, 9}, many);
  }
  Set(store, "/c0", {1, 5, 5}, {"n"});
  Set(store, "/c.d", {1, 6, 6}, {"n"});
  Set(store, "/d/old", {1, 7, 7}, {"gone"});
  Set(store, "/d", {1, 8, 8}, {"gone"});

  ASSERT_TRUE(store.Copy("/c", "/d", true).Ok());
  ASSERT_TRUE(store.Copy("/c", "/e", false).Ok());
  ASSERT_TRUE(store.Move("/c", "/f").Ok());
  EXPECT_EQ(Query("SELECT path, count(*), sum(dev), min(seq), max(seq)"
                  " FROM dead_props GROUP BY path ORDER BY path"),
            "/c.d|1|1|1|1\n"
            "/c0|1|1|1|1\n"
            "/d|200|0|1|200\n"
            "/d/m|200|0|1|200\n"
            "/d/\xc3\xa9\x80x|200|0|1|200\n"
            "/e|200|0|1|200\n"
            "/f|200|0|1|200\n"
            "/f/m|200|0|1|200\n"
            "/f/\xc3\xa9\x80x|200|0|1|200\n");
  // The rows wait for the file they meet, and bind to it.
  EXPECT_EQ(Names(store, "/f/m", {2, 3, 4}).substr(0, 9), "p0 p1 p10");
  EXPECT_EQ(Query("SELECT DISTINCT dev, ino, birth FROM dead_props"
                  " WHERE path = '/f/m'"),
            "2|3|4\n");

  ASSERT_TRUE(store.Remove("/d").Ok());
  EXPECT_EQ(Query("SELECT count(*) FROM dead_props WHERE path LIKE '/d%'"),
            "0\n");
}

}  // namespace
}  // namespace folvane::testing
