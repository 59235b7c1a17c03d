#pragma once
// The lock table's cases, written once against the LockTable interface and
// run for every implementation: each test file that has one instantiates
// LockTableTest with a factory for it, and SharedLockTableTest too where
// the table grants shared locks.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "state/lock_table.h"
#include "testing/temp_dir.h"

namespace folvane::testing {

struct LockTableKind {
  const char* name;
  // A new, empty table whose first token is counter_start + 1. dir is a
  // fresh directory of the test's own that outlives the table.
  std::unique_ptr<LockTable> (*make)(const std::string& dir,
                                     uint64_t counter_start);
  // Tokens are the decimal counter; false where they are random URIs.
  bool counter_tokens = true;
  // Why the kind cannot run here (its server would not start), or "".
  std::string (*unavailable)() = nullptr;
};

inline void PrintTo(const LockTableKind& kind, std::ostream* os) {
  *os << kind.name;
}

class LockTableTest : public ::testing::TestWithParam<LockTableKind> {
 protected:
  void SetUp() override {
    if (GetParam().unavailable == nullptr) return;
    std::string why = GetParam().unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::unique_ptr<LockTable> Make(uint64_t counter_start) {
    std::string dir = dir_.Abs("t" + std::to_string(made_++));
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    return GetParam().make(dir, counter_start);
  }

 private:
  TempDir dir_;
  int made_ = 0;
};

// The cases of shared locks, for a table that grants them (CreateLock with
// shared set; one whose locks outlive requests): its test file instantiates
// this suite beside LockTableTest.
class SharedLockTableTest : public LockTableTest {};

// The cases of the tables whose locks outlive requests (SQLite's and
// PostgreSQL's): holds of several requests, and locks ending with their
// resources.
class OutlivingLockTableTest : public LockTableTest {};

inline std::string LockTableKindName(
    const ::testing::TestParamInfo<LockTableKind>& info) {
  return info.param.name;
}

}  // namespace folvane::testing
