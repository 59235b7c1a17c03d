// The lock confirmation over a shared table, where the If header's entity
// tags and negations count (RFC 4918 section 10.4): a list holds only when
// every condition does, and it must still name the lock of a locked path.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "locking/lock_check.h"
#include "props/etag.h"
#include "state/database_lock_table.h"
#include "testing/temp_dir.h"

namespace folvane::testing {
namespace {

LockInstant Now() { return LockInstant(std::chrono::seconds(1700000000)); }

TEST(SharedLockCheckTest, EntityTagsAndNot) {
  TempDir dir;
  dir.MakeDir("tree");
  dir.WriteFile("tree/f", "locked file");
  dir.WriteFile("tree/g", "free file");
  StateDatabase::Options options;
  options.path = dir.Abs("locks.db");
  options.served_root = dir.Abs("tree");
  DatabaseLockTable table(options, nullptr);
  DirectoryStore store(dir.Abs("tree"));
  RequestContext context{"/dav", store, table, Now, ComputeETag};
  Result<LockToken> lock = table.CreateLock(Now(), "/f", -1, "", true, false);
  ASSERT_TRUE(lock.Ok());
  const std::string t = "<" + *lock + ">";
  const std::string etag_f = ComputeETag(*store.Examine("/f"));
  const std::string etag_g = ComputeETag(*store.Examine("/g"));

  struct Case {
    const char* path;
    std::string if_value;
    int status;
  } cases[] = {
      {"/f", "(" + t + ")", 0},
      {"/f", "(" + t + " [" + etag_f + "])", 0},
      {"/f", "(" + t + " [\"bogus\"])", 412},
      {"/f", "(" + t + " [" + etag_g + "])", 412},  // another file's tag
      {"/f", "(Not " + t + ")", 412},
      {"/f", "(<DAV:no-lock>)", 412},
      {"/f", "([\"bogus\"]) (" + t + ")", 0},  // the second list holds
      {"/f", "(" + t + ") (Not <DAV:no-lock>)", 0},
      {"/f", "(Not " + t + " [" + etag_f + "]) (Not <DAV:no-lock>)", 423},
      // True, but the lock of the path is not named: locked, not failed.
      {"/f", "(Not <DAV:no-lock>)", 423},
      {"/f", "([" + etag_f + "])", 423},
      // A free path: a list that holds lets the write go ahead.
      {"/g", "(Not <DAV:no-lock>)", 0},
      {"/g", "([" + etag_g + "])", 0},
      {"/g", "(Not [" + etag_g + "])", 412},
      {"/g", "([\"bogus\"])", 412},
      {"/g", "(" + t + ")", 412},  // the lock does not cover /g
      {"/g", "(<urn:nothing>)", 412},
      // Tagged with the locked file's URL while writing the free one.
      {"/g", "<http://h/dav/f> (" + t + ")", 0},
      {"/missing", "([" + etag_g + "])", 412},  // no resource, no tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " If: " + c.if_value);
    RequestRecord put;
    put.method = "PUT";
    put.host = "h";
    put.url.path = std::string("/dav") + c.path;
    put.headers.Set("If", c.if_value);
    LockCheck check = CheckRequestLocks(context, put, c.path, "");
    EXPECT_EQ(check.status, c.status);
    check.release.Run();
    // Nothing stays held or behind: only the one lock remains, unheld.
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_FALSE(table.Find(*lock)->in_use);
  }
}

// Where several shared locks cover a resource, one of them named lets a
// change of it through; every resource the change reaches that a lock
// covers needs one of its own locks named: a collection gaining or losing
// a member, the members of a tree, the locks below it. An exclusive lock
// must always be named where it covers, and a lock is its maker's alone.
TEST(SharedLockCheckTest, OneOfSeveralSharedLocks) {
  TempDir dir;
  dir.MakeDir("tree");
  dir.WriteFile("tree/f", "f");
  dir.WriteFile("tree/u", "u");
  dir.MakeDir("tree/c");
  dir.MakeDir("tree/c/s");
  dir.MakeDir("tree/z");
  dir.MakeDir("tree/d");
  dir.WriteFile("tree/d/m", "m");
  StateDatabase::Options options;
  options.path = dir.Abs("locks.db");
  options.served_root = dir.Abs("tree");
  DatabaseLockTable table(options, nullptr);
  DirectoryStore store(dir.Abs("tree"));
  RequestContext context{"/dav", store, table, Now, ComputeETag};
  struct Made {
    const char* root;
    bool zero_depth;
    bool shared;
    const char* user;
  };
  std::map<std::string, std::string> t;  // name to "<token>"
  for (const auto& [name, lock] : std::map<std::string, Made>{
           {"F1", {"/f", false, true, ""}},
           {"F2", {"/f", false, true, ""}},
           {"UA", {"/u", true, true, "ann"}},
           {"UB", {"/u", true, true, "bob"}},
           {"C", {"/c", false, true, ""}},
           {"S", {"/c/s", false, true, ""}},
           {"Z0", {"/z", true, true, ""}},
           {"ZI", {"/z", false, true, ""}},
           {"E", {"/d", true, false, ""}},
           {"M", {"/d/m", true, true, ""}},
       }) {
    Result<LockToken> tok = table.CreateLockFor(
        Now(), lock.root, -1, "", lock.zero_depth, lock.shared, lock.user);
    ASSERT_TRUE(tok.Ok()) << name;
    t[name] = "<" + *tok + ">";
  }
  const size_t locks = table.Size();

  struct Case {
    const char* method;
    const char* path;
    std::string if_value;
    const char* user;
    int status;
  } cases[] = {
      {"PUT", "/f", "", "", 423},
      {"PUT", "/f", "(" + t["F1"] + ")", "", 0},
      {"PUT", "/f", "(" + t["F2"] + ")", "", 0},
      {"PUT", "/f", "(" + t["F1"] + ") (" + t["F2"] + ")", "", 0},
      // Overlapping locks of infinite depth: either covers what both do.
      {"PUT", "/c/s/new", "(" + t["S"] + ")", "", 0},
      {"PUT", "/c/s/new", "(" + t["C"] + ")", "", 0},
      {"DELETE", "/c", "(" + t["C"] + ")", "", 0},
      {"DELETE", "/c", "</dav/c/s> (" + t["S"] + ")", "", 423},
      // Its collection loses a member, which only C covers.
      {"DELETE", "/c/s", "(" + t["S"] + ")", "", 423},
      {"DELETE", "/c/s", "(" + t["C"] + ")", "", 0},
      // The depth-0 lock covers the collection, not what is in it.
      {"DELETE", "/z", "(" + t["Z0"] + ")", "", 423},
      {"DELETE", "/z", "(" + t["ZI"] + ")", "", 0},
      {"PUT", "/z/new", "</dav/z> (" + t["Z0"] + ")", "", 423},
      {"PUT", "/z/new", "(" + t["ZI"] + ")", "", 0},
      // A shared lock in a collection that another holds exclusively.
      {"PUT", "/d/m", "(" + t["M"] + ")", "", 0},
      {"DELETE", "/d/m", "(" + t["M"] + ")", "", 423},
      {"DELETE", "/d/m", "</dav/d> (" + t["E"] + ")", "", 423},
      {"DELETE", "/d/m",
       "</dav/d/m> (" + t["M"] + ") </dav/d> (" + t["E"] + ")", "", 0},
      // Each shared lock is its maker's.
      {"PUT", "/u", "(" + t["UB"] + ")", "bob", 0},
      {"PUT", "/u", "(" + t["UA"] + ")", "ann", 0},
      {"PUT", "/u", "(" + t["UA"] + ")", "bob", 403},
      {"PUT", "/u", "(" + t["UA"] + ") (" + t["UB"] + ")", "bob", 403},
      {"PUT", "/u", "", "bob", 423},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " as '" + c.user +
                 "' If: " + c.if_value);
    RequestRecord request;
    request.method = c.method;
    request.host = "h";
    request.url.path = std::string("/dav") + c.path;
    request.remote_user = c.user;
    request.headers.Set("If", c.if_value);
    LockCheck check = CheckRequestLocks(context, request, c.path, "");
    EXPECT_EQ(check.status, c.status);
    check.release.Run();
    EXPECT_EQ(table.Size(), locks);
    for (const auto& [name, token] : t) {
      EXPECT_FALSE(table.Find(token.substr(1, token.size() - 2))->in_use)
          << name;
    }
  }
}

}  // namespace
}  // namespace folvane::testing
