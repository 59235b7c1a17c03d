// The lock confirmation over a shared table, where the If header's entity
// tags and negations count (RFC 4918 section 10.4): a list holds only when
// every condition does, and it must still name the lock of a locked path.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace folvane::testing
