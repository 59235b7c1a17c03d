// A tree on a file system mounted read-only: every change is refused with
// the status its method names for a failed write, and nothing changes.

#include <gtest/gtest.h>

#include <string>

#include "faults/tree_snapshot.h"
#include "testing/dav_harness.h"
#include "testing/scratch_mount.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::ScratchMount;
using testing::Snapshot;

// Builds a small tree on a scratch mount while it is still writable, switches the mount to
// read-only, then sends a table of changing requests through one harness. After each request the
// status and a fresh snapshot are checked against the row and the single snapshot taken up front,
// so a change that slipped through would also fail the rows after it. A closing GET shows that the
// same tree can still be read.
constexpr char kLockBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

TEST(ReadOnlyFsTest, ChangesAreRefusedAndNothingMoves) {
  ScratchMount mount(1 << 20);
  if (!mount.Mounted()) GTEST_SKIP() << mount.Reason();
  ASSERT_EQ(::mkdir(mount.Abs("d").c_str(), 0755), 0);
  for (const char* name : {"a.txt", "d/b.txt"}) {
    int fd = ::open(mount.Abs(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Each file's content is its own relative path, which the GET at the end looks for in the
    // reply.
    ASSERT_TRUE(WriteFully(fd, name, std::strlen(name)));
    ::close(fd);
  }
  // Has to follow the file creation above, since opening with O_CREAT fails once the mount is
  // read-only.
  ASSERT_TRUE(mount.SetReadOnly(true));
  const std::string before = Snapshot(mount.Path());

  DavHarness dav(mount.Path(), "/dav");
  struct Case {
    const char* method;
    const char* path;
    const char* destination;  // COPY and MOVE
    const char* body;
    int status;
  } cases[] = {
      {"PUT", "/dav/a.txt", nullptr, "new", 404},
      {"PUT", "/dav/n.txt", nullptr, "new", 404},
      {"DELETE", "/dav/a.txt", nullptr, "", 405},
      {"DELETE", "/dav/d", nullptr, "", 405},
      {"MKCOL", "/dav/m", nullptr, "", 405},
      {"COPY", "/dav/a.txt", "/dav/c.txt", "", 403},
      {"COPY", "/dav/a.txt", "/dav/d/b.txt", "", 403},
      {"COPY", "/dav/d", "/dav/e", "", 403},
      {"MOVE", "/dav/a.txt", "/dav/m.txt", "", 403},
      {"MOVE", "/dav/a.txt", "/dav/d/b.txt", "", 403},
      {"LOCK", "/dav/new.txt", nullptr, kLockBody, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::map<std::string, std::string> headers;
    // A null destination means the header is not sent; building a std::string from null would be
    // undefined behaviour.
    if (c.destination != nullptr) headers["Destination"] = c.destination;
    testing::DavReply r =
        dav.Run(DavHarness::Request(c.method, c.path, headers), c.body);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(Snapshot(mount.Path()), before);
  }
  // Reading goes on as before.
  testing::DavReply r = dav.Run(DavHarness::Request("GET", "/dav/d/b.txt"));
  EXPECT_EQ(r.status, 200);
  // The blank line ends the headers, so this matches only a body that starts with the file's
  // content.
  EXPECT_NE(r.out.find("\r\n\r\nd/b.txt"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace folvane
