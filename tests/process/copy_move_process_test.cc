// COPY and MOVE through the binary: the request as a web server passes it
// (Destination in HTTP_DESTINATION, the host in HTTP_HOST) and the exact
// bytes on standard output.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::RunFolvane;

// A 204 has no content, so no Content-Length either.
std::string Reply(const std::string& status_line, const std::string& body) {
  // rfind with position 0 can match only at the start, so this is a prefix test.
  std::string length =
      status_line.rfind("204 ", 0) == 0
          ? ""
          : "\r\nContent-Length: " + std::to_string(body.size());
  // Header order matters because replies are compared as whole strings. Content-Type stays even on
  // a 204.
  return "Status: " + status_line + length +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

TEST(CopyMoveProcessTest, RepliesByteForByte) {
  testing::TempDir dir;
  dir.WriteFile("a b.txt", "alpha");
  dir.WriteFile("old.txt", "old");
  struct Case {
    const char* method;
    const char* uri;
    std::map<std::string, std::string> fields;
    std::string out;
  };
  // The cases share one directory and must run in this order. The first creates copy.txt, which
  // the second moves over the existing old.txt, hence 204 and not 201. The other four must be
  // refused: an existing target with Overwrite F, a destination on another port, no destination at
  // all, and a MOVE with Depth 0.
  const Case cases[] = {
      {"COPY",
       "/dav/a%20b.txt",
       {{"HTTP_DESTINATION", "http://localhost/dav/copy.txt"}},
       Reply("201 Created", "Created")},
      {"MOVE",
       "/dav/copy.txt",
       {{"HTTP_DESTINATION", "/dav/old.txt"}},
       Reply("204 No Content", "")},
      {"COPY",
       "/dav/a%20b.txt",
       {{"HTTP_DESTINATION", "/dav/old.txt"}, {"HTTP_OVERWRITE", "F"}},
       Reply("412 Precondition Failed", "Precondition Failed")},
      {"MOVE",
       "/dav/old.txt",
       {{"HTTP_DESTINATION", "http://localhost:8080/dav/x"}},
       Reply("502 Bad Gateway", "Bad Gateway")},
      {"COPY", "/dav/old.txt", {}, Reply("400 Bad Request", "Bad Request")},
      {"MOVE",
       "/dav/old.txt",
       {{"HTTP_DESTINATION", "/dav/x"}, {"HTTP_DEPTH", "0"}},
       Reply("400 Bad Request", "Bad Request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    std::map<std::string, std::string> env =
        CgiEnv(c.method, c.uri, dir.Path());
    // Assigned after CgiEnv has filled the map, so a case's field wins over a default of the same
    // name.
    for (const auto& [name, value] : c.fields) env[name] = value;
    testing::ProcessResult r = RunFolvane(env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
  // alpha got here through copy.txt, by the COPY and then the MOVE. The file still being here also
  // shows that the refused MOVEs left their source alone.
  EXPECT_EQ(dir.ReadFile("old.txt"), "alpha");
  EXPECT_FALSE(dir.Exists("copy.txt"));
  EXPECT_EQ(dir.ReadFile("a b.txt"), "alpha");
}

}  // namespace
}  // namespace folvane
