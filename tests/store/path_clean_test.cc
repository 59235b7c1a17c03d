/*
 * Fixed input and output tables pin down how paths are normalised as text. Plain cleaning keeps a
 * relative path relative, resource cleaning roots whatever it gets at "/", and joining puts a name
 * under a parent and cleans the result. Each row runs under a trace of its input, so a failure
 * names its row.
 */
#include "store/path_clean.h"

#include <gtest/gtest.h>

namespace folvane {
namespace {

struct Case {
  std::string_view input, want;
};

// A ".." cancels the name before it, is dropped at the root, and is kept where a relative path has
// nothing left to cancel: in "a/../../b" the first removes "a", the second stays, giving "../b".
TEST(PathCleanTest, CleanPath) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"./a", "a"},
      {"a/.", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      {"/a//b/./c/..", "/a/b"},
      {"/a/b/../c/.", "/a/c"},
      {"/x/../../etc/passwd", "/etc/passwd"},
      {"/srv/dav/", "/srv/dav"},
      {"./x", "x"},
      // Only "." and ".." are special; these are ordinary names.
      {"/...", "/..."},
      {"/.a/..b", "/.a/..b"},
      {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CleanPath(c.input), c.want);
  }
}

// Relative input counts from the root, so "../../x" cannot climb and becomes "/x". Percent escapes
// are not decoded: "%2e%2e" stays an ordinary name.
TEST(PathCleanTest, CleanResourcePath) {
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {".", "/"},
      {"..", "/"},
      {"a/b/", "/a/b"},
      {"/a//b/./c/..", "/a/b"},
      {"/../x", "/x"},
      {"../../x", "/x"},
      {"/a/..", "/"},
      {"/file.txt/", "/file.txt"},
      {"%2e%2e", "/%2e%2e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CleanResourcePath(c.input), c.want);
  }
}

// The name is cleaned along with the parent, so "/a" and ".." give "/". Two empty parts stay
// empty, where CleanPath turns an empty path into ".".
TEST(PathCleanTest, JoinPath) {
  struct JoinCase {
    std::string_view parent, name, want;
  };
  const JoinCase cases[] = {
      {"/", "a", "/a"},
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"/a//", "b", "/a/b"},
      {"/a/./x/..", "b", "/a/b"},
      // An empty parent contributes nothing: the bare name.
      {"", "b", "b"},
      {"", "", ""},
      // A walk's start is joined as the caller gave it.
      {"a", "b", "a/b"},
      {"/a", "..", "/"},
      {"/a", ".b", "/a/.b"},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " + " + std::string(c.name));
    EXPECT_EQ(JoinPath(c.parent, c.name), c.want);
  }
}

}  // namespace
}  // namespace folvane
