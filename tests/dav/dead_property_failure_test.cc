// The methods that change files, then the dead properties that follow them:
// once the files have changed, the reply tells of the files even when the
// property store fails (busy past its timeout, say), never a 503 or 500 that
// would claim nothing happened.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/dav_harness.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::DavReply;

// Reads nothing and refuses every change as a store busy past its timeout.
class BusyStore : public DeadPropertyStore {
 public:
  Status Load(std::string_view, ResourceIdentity,
              std::vector<DeadProperty>& out) override {
    out.clear();
    return Status();
  }
  Status Apply(std::string_view, ResourceIdentity,
               std::span<const DeadPropertyChange>, int* over_limit) override {
    *over_limit = -1;
    return Busy();
  }
  Status Adopt(std::string_view, ResourceIdentity, ResourceIdentity) override {
    return Busy();
  }
  Status Remove(std::string_view) override { return Busy(); }
  Status Move(std::string_view, std::string_view) override { return Busy(); }
  Status Copy(std::string_view, std::string_view, bool) override {
    return Busy();
  }
  int calls = 0;

 private:
  Status Busy() {
    ++calls;
    return Status(ErrorKind::Unavailable, "state database busy");
  }
};

TEST(DeadPropertyFailureTest, TheReplyTellsOfTheFiles) {
  struct Case {
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"DELETE", "/dav/f", {}, "", 204, {}, {"f"}},
      {"DELETE", "/dav/c", {}, "", 204, {}, {"c", "c/m"}},
      {"PUT", "/dav/f", {}, "new", 201, {"f"}, {}},
      {"MOVE",
       "/dav/f",
       {{"Destination", "http://localhost/dav/g"}},
       "",
       201,
       {"g"},
       {"f"}},
      {"MOVE",
       "/dav/c",
       {{"Destination", "http://localhost/dav/f"}},
       "",
       204,
       {"f/m"},
       {"c"}},
      {"COPY",
       "/dav/c",
       {{"Destination", "http://localhost/dav/d"}},
       "",
       201,
       {"c/m", "d/m"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    testing::TempDir dir;
    dir.WriteFile("f", "old");
    dir.MakeDir("c");
    dir.WriteFile("c/m", "m");
    BusyStore busy;
    DavHarness dav(dir.Path(), "/dav", DavHarness::FixedClock, &busy);
    RequestRecord request = DavHarness::Request(c.method, c.path, c.headers);
    request.host = "localhost";
    DavReply reply = dav.Run(std::move(request), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.out;
    EXPECT_EQ(busy.calls, 1);
    for (const std::string& p : c.present) EXPECT_TRUE(dir.Exists(p)) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(dir.Exists(p)) << p;
  }
}

}  // namespace
}  // namespace folvane
