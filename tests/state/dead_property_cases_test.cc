// The dead-property store's cases, written once against the interface and
// run for each store: SQLite's file and PostgreSQL's database. (Without a
// state database there is no store: PROPPATCH refuses every property.)

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/database_property_store.h"
#include "testing/pg_state.h"
#include "testing/temp_dir.h"

namespace folvane::testing {
namespace {

struct StoreKind {
  const char* name;
  std::unique_ptr<DeadPropertyStore> (*make)(const TempDir& dir);
  // The device is part of a file's identity: true on one host (SQLite),
  // false where several hosts each see their own device number.
  bool device_counts;
  std::string (*unavailable)() = nullptr;
};

void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

std::unique_ptr<DeadPropertyStore> MakeSqlite(const TempDir& dir) {
  StateDatabase::Options o;
  o.path = dir.Abs("s.db");
  o.served_root = dir.Abs("tree");
  o.busy_timeout_ms = 200;
  return std::make_unique<DatabasePropertyStore>(o, FailOnReport());
}

std::unique_ptr<DeadPropertyStore> MakePostgres(const TempDir&) {
  return std::make_unique<OwnPgPropertyStore>(
      PgOptions(PgCluster::Get()->NewSchema(), false));
}

std::string PostgresUnavailable() {
  return PgCluster::Get() == nullptr ? "no PostgreSQL: " + PgCluster::Reason()
                                     : "";
}

class DeadPropertyCasesTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().unavailable != nullptr) {
      std::string why = GetParam().unavailable();
      if (!why.empty()) GTEST_SKIP() << why;
    }
    dir_.MakeDir("tree");
    store_ = GetParam().make(dir_);
  }

  // Sets the properties named on path, as the file known as id.
  void Set(const std::string& path, ResourceIdentity id,
           const std::vector<std::string>& names) {
    std::vector<DeadPropertyChange> changes;
    for (const std::string& n : names) {
      changes.push_back({false, {"urn:x", n, "<" + n + "/>"}});
    }
    int over = 0;
    ASSERT_TRUE(store_->Apply(path, id, changes, &over).Ok());
    ASSERT_EQ(over, -1);
  }

  // The names path shows to the file known as id, in order.
  std::string Names(const std::string& path, ResourceIdentity id) {
    std::vector<DeadProperty> found;
    Status s = store_->Load(path, id, found);
    store_->EndReads();
    if (!s.Ok()) return s.Message();
    std::string out;
    for (const DeadProperty& p : found) out += p.local + " ";
    return out;
  }

  TempDir dir_;
  std::unique_ptr<DeadPropertyStore> store_;
};

// Set, replace and remove in one transaction, in order; the names come
// back by namespace and name, values byte for byte.
TEST_P(DeadPropertyCasesTest, ApplyInOrder) {
  const ResourceIdentity f{1, 2, 3};
  Set("/f", f, {"b", "a"});
  std::vector<DeadPropertyChange> changes = {
      {false, {"urn:x", "a", "<a>\xc3\xa9</a>"}},
      {true, {"urn:x", "b", ""}},
      {true, {"urn:x", "never", ""}},
      {false, {"", "c", "<c xmlns=\"\">1</c>"}},
      {true, {"", "c", ""}},
      {false, {"", "c", "<c xmlns=\"\">2</c>"}},
  };
  int over = 0;
  ASSERT_TRUE(store_->Apply("/f", f, changes, &over).Ok());
  EXPECT_EQ(over, -1);
  std::vector<DeadProperty> found;
  ASSERT_TRUE(store_->Load("/f", f, found).Ok());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].local, "c");
  EXPECT_EQ(found[0].element, "<c xmlns=\"\">2</c>");
  EXPECT_EQ(found[1].element, "<a>\xc3\xa9</a>");
  EXPECT_EQ(Names("/g", f), "");
}

// The cap counts what the resource carries after each change: a removal
// makes room; one property past it stores nothing of the whole request.
TEST_P(DeadPropertyCasesTest, CapStoresNothing) {
  const ResourceIdentity f{1, 2, 3};
  std::vector<std::string> full;
  for (size_t i = 0; i < kMaxDeadPropertiesPerResource; ++i) {
    full.push_back("p" + std::to_string(i));
  }
  Set("/f", f, full);
  std::vector<DeadPropertyChange> changes = {
      {true, {"urn:x", "p0", ""}},
      {false, {"urn:x", "new", "<new/>"}},
      {false, {"urn:x", "p1", "<p1>changed</p1>"}},
      {false, {"urn:x", "more", "<more/>"}},
  };
  int over = 0;
  ASSERT_TRUE(store_->Apply("/f", f, changes, &over).Ok());
  EXPECT_EQ(over, 3);
  std::vector<DeadProperty> found;
  ASSERT_TRUE(store_->Load("/f", f, found).Ok());
  EXPECT_EQ(found.size(), kMaxDeadPropertiesPerResource);
  EXPECT_EQ(found[0].local, "p0");
}

// A file is its inode and birth (and device, on one host): a file made
// later with the same inode number sees nothing, and the old rows are gone
// for good. A replacement by the server itself (Adopt) carries them over.
TEST_P(DeadPropertyCasesTest, IdentityOfTheFile) {
  Set("/f", {1, 2, 100}, {"a"});
  EXPECT_EQ(Names("/f", {1, 2, 100}), "a ");
  EXPECT_EQ(Names("/f", {1, 2, 101}), "");
  EXPECT_EQ(Names("/f", {1, 2, 100}), "");
  Set("/g", {1, 7, 100}, {"b"});
  EXPECT_EQ(Names("/g", {1, 8, 100}), "");  // another inode
  Set("/h", {1, 3, 100}, {"c"});
  ASSERT_TRUE(store_->Adopt("/h", {1, 3, 100}, {1, 4, 200}).Ok());
  EXPECT_EQ(Names("/h", {1, 4, 200}), "c ");
}

// What several hosts see of one file: a device of their own each, and a
// birth that some cannot read (0). On one host the device counts; across
// hosts it does not, and a birth counts only where both sides know it.
TEST_P(DeadPropertyCasesTest, DeviceAndUnknownBirth) {
  Set("/f", {1, 2, 100}, {"a"});
  EXPECT_EQ(Names("/f", {9, 2, 100}), GetParam().device_counts ? "" : "a ");
  if (GetParam().device_counts) return;
  EXPECT_EQ(Names("/f", {9, 2, 0}), "a ");  // a host that reads no birth
  EXPECT_EQ(Names("/f", {1, 2, 100}), "a ");
  // Set by a host that knows no birth: the first that knows one binds it.
  Set("/g", {5, 3, 0}, {"b"});
  EXPECT_EQ(Names("/g", {6, 3, 777}), "b ");
  EXPECT_EQ(Names("/g", {5, 3, 0}), "b ");
  EXPECT_EQ(Names("/g", {6, 3, 778}), "");  // a new file after all
  // A birth time on one host, a generation on another: not comparable.
  Set("/h", {1, 4, 1700000000000000000}, {"c"});
  EXPECT_EQ(Names("/h", {2, 4, 12345}), "c ");
}

// Move and copy rename paths inside the database, a batch at a time:
// trees of more rows than one batch, paths that are not UTF-8, neighbours
// that share a prefix but not the tree, and rows already at the
// destination. Moved and copied rows take on the file they meet.
TEST_P(DeadPropertyCasesTest, TreeOperationsOverManyBatches) {
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("p" + std::to_string(i));
  const std::string odd = "/c/\xc3\xa9\x80x";  // é, then a stray byte
  const ResourceIdentity src{1, 9, 9};
  for (const std::string& p : {std::string("/c"), std::string("/c/m"), odd}) {
    Set(p, src, many);
  }
  Set("/c0", {1, 5, 5}, {"n0"});
  Set("/c.d", {1, 6, 6}, {"nd"});
  Set("/d/old", {1, 7, 7}, {"gone"});
  Set("/d", {1, 8, 8}, {"gone"});

  ASSERT_TRUE(store_->Copy("/c", "/d", true).Ok());
  ASSERT_TRUE(store_->Copy("/c", "/e", false).Ok());
  ASSERT_TRUE(store_->Move("/c", "/f").Ok());
  const ResourceIdentity met{2, 3, 4};
  auto count = [&](const std::string& path) {
    std::vector<DeadProperty> found;
    Status s = store_->Load(path, met, found);
    return s.Ok() ? static_cast<int>(found.size()) : -1;
  };
  for (const char* p : {"/d", "/d/m", "/d/\xc3\xa9\x80x", "/e", "/f", "/f/m",
                        "/f/\xc3\xa9\x80x"}) {
    EXPECT_EQ(count(p), 200) << p;
  }
  for (const char* p : {"/c", "/c/m", "/d/old", "/e/m"}) {
    EXPECT_EQ(count(p), 0) << p;
  }
  EXPECT_EQ(Names("/c0", {1, 5, 5}), "n0 ");
  EXPECT_EQ(Names("/c.d", {1, 6, 6}), "nd ");
  // Bound to the file met at the first read: another file sees none.
  EXPECT_EQ(Names("/f/m", {2, 3, 5}), "");

  ASSERT_TRUE(store_->Remove("/d").Ok());
  EXPECT_EQ(count("/d"), 0);
  EXPECT_EQ(count("/d/m"), 0);
  EXPECT_EQ(count("/e"), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, DeadPropertyCasesTest,
    ::testing::Values(StoreKind{"Sqlite", MakeSqlite, true},
                      StoreKind{"Postgres", MakePostgres, false,
                                PostgresUnavailable}),
    [](const ::testing::TestParamInfo<StoreKind>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace folvane::testing
