#include "state/database_lock_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Database, LockTableTest,
                         ::testing::Values(LockTableKind{"Database",
                                                         MakeDatabase, false}),
                         LockTableKindName);

}  // namespace
}  // namespace folvane::testing
