// PROPPATCH through the binary: the exact bytes on standard output, and the
// tree left as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::ProcessResult;
using testing::RunFolvane;

// Sends PROPPATCH requests to the folvane program and compares each reply with the expected text,
// while a snapshot of one file taken before and after shows that a refused change left it alone.
// Run builds the environment and checks that the process ended normally, so the tests look only at
// the reply. The constants hold the parts that several expected replies share.
const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
const std::string kMultistatus =
    "Status: 207 Multi-Status\r\n"
    "Content-Type: text/xml; charset=utf-8\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<D:multistatus xmlns:D=\"DAV:\">";

class ProppatchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name needs escaping twice: the request spells it a%20b%26c, while the reply's href keeps
    // %20 but writes the ampersand as &amp; for XML.
    dir_.WriteFile("a b&c", "hello world");
    dir_.MakeDir("dir");
    // The entries are access and modification time. With a fixed time down to the nanosecond, even
    // a rewrite with the same content would show in FileState.
    struct timespec ts[2] = {{1704067200, 123456789}, {1704067200, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs("a b&c").c_str(), ts, 0), 0);
  }

  // content_length: the CONTENT_LENGTH variable, the body's size when -1.
  ProcessResult Run(const std::string& uri, const std::string& body,
                    long content_length = -1) {
    std::map<std::string, std::string> env =
        CgiEnv("PROPPATCH", uri, dir_.Path());
    // Only a negative length stands for the body's size; 0 is passed on as a real CONTENT_LENGTH.
    env["CONTENT_LENGTH"] = std::to_string(
        content_length < 0 ? static_cast<long>(body.size()) : content_length);
    env["CONTENT_TYPE"] = "text/xml";
    ProcessResult r = RunFolvane(env, body);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    return r;
  }

  // Size, modification time and content of the file.
  std::string FileState() const {
    struct stat st;
    if (::stat(dir_.Abs("a b&c").c_str(), &st) != 0) return "missing";
    // For the untouched file this gives "11 1704067200.123456789 hello world". The nanoseconds are
    // not padded, so the text serves for comparison only.
    return std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + dir_.ReadFile("a b&c");
  }

  testing::TempDir dir_;
};

TEST_F(ProppatchProcessTest, RepliesByteForByte) {
  const std::string update =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">\n"
      "  <D:set><D:prop><Z:author xml:lang=\"en\">Me</Z:author>"
      "</D:prop></D:set>\n"
      "  <D:remove><D:prop><D:getlastmodified/></D:prop></D:remove>\n"
      "</D:propertyupdate>\n";
  const std::string foreign =
      "<propertyupdate xmlns=\"DAV:\"><set><prop><author xmlns=\"urn:z\">Me"
      "</author></prop></set></propertyupdate>";
  struct Case {
    std::string uri, body, out;
  };
  // In the first case the protected getlastmodified fails with 403, and the author property,
  // harmless in itself, gets 424 because the update is applied as a whole or not at all. The last
  // case pairs an absent target with broken XML and expects 404, so the missing resource outranks
  // the bad body.
  const Case cases[] = {
      {"/dav/a%20b%26c", update,
       kMultistatus +
           "<D:response><D:href>/dav/a%20b&amp;c</D:href>"
           "<D:propstat><D:prop><D:getlastmodified></D:getlastmodified>"
           "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status><D:error>"
           "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>"
           "</D:error></D:propstat>"
           "<D:propstat><D:prop><author xmlns=\"urn:z\"></author></D:prop>"
           "<D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat>"
           "</D:response></D:multistatus>"},
      {"/dav/a%20b%26c", foreign,
       kMultistatus +
           "<D:response><D:href>/dav/a%20b&amp;c</D:href>"
           "<D:propstat><D:prop><author xmlns=\"urn:z\"></author></D:prop>"
           "<D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>"
           "</D:response></D:multistatus>"},
      {"/dav/dir/", foreign,
       "Status: 500 Internal Server Error\r\nContent-Length: 21\r\n" + kPlain +
           "Internal Server Error"},
      {"/dav/a%20b%26c",
       "<propertyupdate xmlns=\"DAV:\"><bogus/>"
       "</propertyupdate>",
       "Status: 400 Bad Request\r\nContent-Length: 11\r\n" + kPlain +
           "Bad Request"},
      {"/dav/nothing", "<bad",
       "Status: 404 Not Found\r\nContent-Length: 9\r\n" + kPlain + "Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + " " + c.body);
    const std::string before = FileState();
    EXPECT_EQ(Run(c.uri, c.body).out, c.out);
    EXPECT_EQ(FileState(), before);
  }
}

TEST_F(ProppatchProcessTest, BodyIsTheContentLengthOnly) {
  // The first 40 bytes end right after the opening prop tag (29 + 5 + 6), which leaves three
  // elements open. Run still writes the whole body, so only CONTENT_LENGTH can cause the cut.
  const std::string body =
      "<propertyupdate xmlns=\"DAV:\"><set><prop><displayname/></prop></set>"
      "</propertyupdate>";
  // Cut short by CONTENT_LENGTH, the document has no end.
  EXPECT_EQ(Run("/dav/a%20b%26c", body, 40).out.substr(0, 24),
            "Status: 400 Bad Request\r");
  EXPECT_EQ(Run("/dav/a%20b%26c", body, 0).out.substr(0, 24),
            "Status: 400 Bad Request\r");
  EXPECT_EQ(Run("/dav/a%20b%26c", body).out.substr(0, 24),
            "Status: 207 Multi-Status");
}

}  // namespace
}  // namespace folvane
