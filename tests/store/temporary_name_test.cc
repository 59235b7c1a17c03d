#include "store/temporary_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/directory_store.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

TEST(TemporaryNameTest, KnowsOnlyTheServersOwnForms) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".folvane-0123456789abcdef", true},
      {".folvane-aside-1234-0", true},
      {".folvane-aside-1-15", true},
      {".folvane-0123456789abcde", false},    // 15 digits
      {".folvane-0123456789abcdef0", false},  // 17
      {".folvane-0123456789ABCDEF", false},
      {".folvane-aside-12-", false},
      {".folvane-aside--3", false},
      {".folvane-aside-x-3", false},
      {".folvane-", false},
      {".folvane", false},
      {"folvane-0123456789abcdef", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTemporaryName(c.name), c.temporary);
  }
}

// Another request's file on its way to its name is no member: a PROPFIND
// listed it and a COPY of the collection copied it half-written.
TEST(TemporaryNameTest, ListingsLeaveThemOut) {
  testing::TempDir dir;
  dir.WriteFile(".folvane-0123456789abcdef", "half");
  dir.WriteFile(".folvane-aside-7-0", "old");
  dir.WriteFile(".folvane", "a user's file");
  dir.WriteFile("a.txt", "a");
  DirectoryStore store(dir.Path());
  Result<StoreFile> root = store.Open("/", AccessMode::ReadOnly);
  ASSERT_TRUE(root.Ok());
  Result<std::vector<std::string>> names = root->ListEntries();
  ASSERT_TRUE(names.Ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".folvane", "a.txt"}));
}

}  // namespace
}  // namespace folvane
