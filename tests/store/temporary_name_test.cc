/*
 * Checks which file names count as the server's own temporaries, when such a name is stale, and
 * what a directory listing does with them. A long name carries its owner's pid, start time and
 * boot part, and staleness is judged from these. The tests get a dead owner by forking a child and
 * reaping it, and a live one from this process or its parent. The listing tests then put such
 * names on disk and compare what is listed with what remains.
 */
#include "store/temporary_name.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/directory_store.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

// Both the short and the long forms are accepted, and each part is checked strictly. The boot part
// needs eight lowercase hex digits, so "0a1b2c3" with seven fails, and the random part needs
// sixteen. A set-aside name ends in a decimal number instead.
TEST(TemporaryNameTest, KnowsOnlyTheServersOwnForms) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".folvane-0123456789abcdef", true},
      {".folvane-aside-1234-0", true},
      {".folvane-aside-1-15", true},
      {".folvane-12-345-0a1b2c3d-0123456789abcdef", true},
      {".folvane-aside-12-345-0a1b2c3d-0", true},
      {".folvane-aside-12-0-00000000-31", true},
      {".folvane-12-345-0a1b2c3d-0123456789abcde", false},
      {".folvane-12-345-0a1b2c3-0123456789abcdef", false},
      {".folvane-12-345-0A1B2C3D-0123456789abcdef", false},
      {".folvane-12-0a1b2c3d-0123456789abcdef", false},
      {".folvane-aside-12-345-0a1b2c3d-x", false},
      {".folvane-aside-12-345-0a1b2c3d-1-2", false},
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

// One matching component at any depth is enough, with or without slashes around the path. Sharing
// the prefix is not: ".folvane-notes" fits no form.
TEST(TemporaryNameTest, ReservedPathsHoldOneAnywhere) {
  EXPECT_TRUE(IsReservedPath("/.folvane-aside-1-1"));
  EXPECT_TRUE(IsReservedPath("a/.folvane-aside-1-1/b/"));
  EXPECT_TRUE(IsReservedPath(NewTemporaryName()));
  EXPECT_FALSE(IsReservedPath("/a/.folvane-notes/b"));
  EXPECT_FALSE(IsReservedPath(""));
  EXPECT_TRUE(IsTemporaryName(AsideName(3)));
}

// The owner of a name: gone when its pid no longer runs, or when the
// machine has started since; alive when it is this process or a process
// that runs with the start time written.
TEST(TemporaryNameTest, StaleWhenTheOwnerIsGone) {
  // The child must be reaped before its pid is used: an exited child stays a zombie, still holding
  // its pid, until waitpid collects it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string own = NewTemporaryName();
  // ".folvane-<pid>-<start>-<boot>-<random>" of this process, with one part
  // swapped.
  const size_t pid_end = own.find('-', kTemporaryPrefix.size());
  const size_t start_end = own.find('-', pid_end + 1);
  const size_t boot_end = own.find('-', start_end + 1);
  const std::string start = own.substr(pid_end + 1, start_end - pid_end - 1);
  std::string boot = own.substr(start_end + 1, boot_end - start_end - 1);
  std::string other_boot = boot;
  // The new first digit always differs from the old one and is still valid hex, so the name keeps
  // its form and only the boot differs.
  other_boot[0] = other_boot[0] == '1' ? '2' : '1';
  // This keeps its leading "-", which is why the lambda below adds no separator before it.
  const std::string random = own.substr(boot_end);
  auto name = [&](long pid, const std::string& st, const std::string& b) {
    return std::string(kTemporaryPrefix) + std::to_string(pid) + "-" + st +
           "-" + b + random;
  };
  struct Case {
    std::string name;
    bool stale;
  };
  // A running pid alone does not keep a name alive: the rows for the parent and for pid 1 carry
  // another boot part and are stale. Names without start and boot parts are not stale.
  const Case cases[] = {
      {own, false},
      {AsideName(0), false},
      {name(child, "1", boot), true},
      {name(child, "0", "00000000"), true},
      {name(::getppid(), "1", other_boot), true},
      {name(1, start, other_boot), true},
      {".folvane-0123456789abcdef", false},
      {".folvane-aside-1-0", false},
      {"notes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStaleTemporary(c.name), c.stale);
  }
  // The parent runs, with the start time it has.
  std::string parent_stat =
      testing::ReadWholeFile("/proc/" + std::to_string(::getppid()) + "/stat")
          .value_or("");
  if (boot != "00000000" && !parent_stat.empty()) {
    std::string_view rest(parent_stat);
    // The command name in parentheses may itself hold spaces or ")", so fields are counted from
    // the last ")". Skipping two characters lands on field 3, and the loop's 19 steps end at field
    // 22, the start time.
    rest.remove_prefix(rest.rfind(')') + 2);
    for (int field = 3; field < 22; ++field)
      rest.remove_prefix(rest.find(' ') + 1);
    const std::string parent_start(rest.substr(0, rest.find(' ')));
    EXPECT_FALSE(IsStaleTemporary(name(::getppid(), parent_start, boot)));
    // An extra digit makes another start time, 500 becoming 5001, as if the pid had passed to a
    // newer process.
    EXPECT_TRUE(IsStaleTemporary(name(::getppid(), parent_start + "1", boot)));
  }
}

// What a killed process left is removed by the next listing that meets it,
// a set-aside collection with its members too; a live owner's stays.
TEST(TemporaryNameTest, ListingsRemoveStaleLeftovers) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string pid = std::to_string(child);
  testing::TempDir dir;
  const std::string live = NewTemporaryName();
  const std::string dead = ".folvane-" + pid + "-1-00000000-0123456789abcdef";
  const std::string dead_aside = ".folvane-aside-" + pid + "-1-00000000-0";
  dir.WriteFile(live, "mine");
  dir.WriteFile(dead, "left");
  dir.MakeDir(dead_aside);
  dir.MakeDir(dead_aside + "/sub");
  dir.WriteFile(dead_aside + "/sub/f", "old");
  dir.WriteFile("a.txt", "a");
  DirectoryStore store(dir.Path());
  // Read-only access to the root does not stop the listing from removing leftovers.
  Result<StoreFile> root = store.Open("/", AccessMode::ReadOnly);
  ASSERT_TRUE(root.Ok());
  Result<std::vector<std::string>> names = root->ListEntries();
  ASSERT_TRUE(names.Ok());
  // The live name is missing here yet still on disk below: being hidden and being removed are
  // separate decisions.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(dir.Exists(live));
  EXPECT_FALSE(dir.Exists(dead));
  EXPECT_FALSE(dir.Exists(dead_aside));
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
  // Directory order is not fixed, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".folvane", "a.txt"}));
}

}  // namespace
}  // namespace folvane
