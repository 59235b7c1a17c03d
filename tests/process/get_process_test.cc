// GET, HEAD and POST through the binary: the exact bytes on standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::ProcessResult;
using testing::RunFolvane;

// Head fields of the 11-byte file "hello world" modified at
// 2024-01-01 00:00:00.123456789 UTC.
constexpr char kTag[] = "\"17a6101708c0cd15b\"";
// HTTP dates stop at whole seconds, so the file's fraction of .123456789 is lost here, while the
// tag keeps it.
constexpr char kDate[] = "Mon, 01 Jan 2024 00:00:00 GMT";

// Serves one file whose size and modification time are fixed, so that the validators in the
// replies can be written as constants. Run sends a request without a body and returns the output
// for comparison.
class GetProcessTest : public ::testing::Test {
 protected:
  // A void SetUp may use ASSERT, which a constructor may not; when it fails, the test body is
  // skipped. The time is set after the write, since writing would move it again.
  void SetUp() override {
    dir_.WriteFile("hello", "hello world");
    // The entries are access time and modification time, in that order. As nanoseconds the latter
    // is 1704067200123456789, or 17a6101708c0cd15 in hex; the size 11, hex b, follows it in kTag.
    struct timespec ts[2] = {{1704067200, 123456789}, {1704067200, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs("hello").c_str(), ts, 0), 0);
    dir_.MakeDir("dir");
  }
  ProcessResult Run(const std::string& method, const std::string& uri,
                    std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = CgiEnv(method, uri, dir_.Path());
    env.merge(extra);
    ProcessResult r = RunFolvane(env);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    return r;
  }
  testing::TempDir dir_;
};

TEST_F(GetProcessTest, GetAndHeadByteForByte) {
  // Starting from a std::string lets + join the literals that follow.
  const std::string head = std::string(
                               "Status: 200 OK\r\n"
                               "Accept-Ranges: bytes\r\n"
                               "Content-Length: 11\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "Etag: ") +
                           kTag +
                           "\r\n"
                           "Last-Modified: " +
                           kDate +
                           "\r\n"
                           "\r\n";
  EXPECT_EQ(Run("GET", "/dav/hello").out, head + "hello world");
  // HEAD announces the same 11 bytes as GET but sends none of them.
  EXPECT_EQ(Run("HEAD", "/dav/hello").out, head);
  // POST on a file is answered just as GET is.
  EXPECT_EQ(Run("POST", "/dav/hello", {{"CONTENT_LENGTH", "0"}}).out,
            head + "hello world");
}

TEST_F(GetProcessTest, MultipartByteForByte) {
  // In the 11 bytes "6-" means 6 to 10, "world", and "0-4" is "hello". The parts must come in the
  // order asked for, not by offset.
  ProcessResult r = Run("GET", "/dav/hello", {{"HTTP_RANGE", "bytes=6-,0-4"}});
  std::smatch m;
  // The boundary differs from run to run, so it is read from the reply and put into the expected
  // bytes. ASSERT stops here when there is no match, as m[1] would then be empty.
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(
          "Content-Type: multipart/byteranges; boundary=([0-9a-f]{60})\r\n")))
      << r.out;
  const std::string b = m[1];
  const std::string body = "--" + b +
                           "\r\n"
                           "Content-Range: bytes 6-10/11\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                           "world\r\n"
                           "--" +
                           b +
                           "\r\n"
                           "Content-Range: bytes 0-4/11\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                           "hello\r\n"
                           "--" +
                           b + "--\r\n";
  EXPECT_EQ(r.out,
            "Status: 206 Partial Content\r\n"
            "Accept-Ranges: bytes\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "Content-Type: multipart/byteranges; boundary=" +
                b +
                "\r\n"
                "Etag: " +
                kTag +
                "\r\n"
                "Last-Modified: " +
                kDate +
                "\r\n"
                "\r\n" +
                body);
}

TEST_F(GetProcessTest, ConditionalAndErrorReplies) {
  struct Case {
    const char* name;
    std::string method, uri;
    std::map<std::string, std::string> extra;
    std::string out;
  };
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  // Every reply but the 304 says the length of its body.
  auto length = [](int n) {
    // n counts the body's bytes: 18 for "Method Not Allowed", 9 for "Not Found", 14 for "invalid
    // range" with its newline.
    return "Content-Length: " + std::to_string(n) + "\r\n";
  };
  const std::string tag = std::string("Etag: ") + kTag + "\r\n";
  const std::string date = std::string("Last-Modified: ") + kDate + "\r\n";
  // If-None-Match that matches gives 304 on GET but 412 on POST. A weak tag never satisfies
  // If-Match, even with the right value. The date case passes although the file is a fraction of a
  // second newer, because whole seconds are compared. Error replies to HEAD do carry their body
  // here, and "bytes=5", which has no dash, is refused, not ignored.
  const Case cases[] = {
      {"304",
       "GET",
       "/dav/hello",
       {{"HTTP_IF_NONE_MATCH", kTag}},
       "Status: 304 Not Modified\r\n" + plain + tag + "\r\n"},
      {"304 by date",
       "HEAD",
       "/dav/hello",
       {{"HTTP_IF_MODIFIED_SINCE", kDate}},
       "Status: 304 Not Modified\r\n" + plain + tag + "\r\n"},
      {"412 on POST",
       "POST",
       "/dav/hello",
       {{"HTTP_IF_NONE_MATCH", "*"}},
       "Status: 412 Precondition Failed\r\n" + length(0) + plain + tag + date +
           "\r\n"},
      {"412",
       "GET",
       "/dav/hello",
       {{"HTTP_IF_MATCH", "W/" + std::string(kTag)}},
       "Status: 412 Precondition Failed\r\n" + length(0) + plain + tag + date +
           "\r\n"},
      {"405",
       "GET",
       "/dav/dir",
       {},
       "Status: 405 Method Not Allowed\r\n" + length(18) + plain +
           "\r\nMethod Not Allowed"},
      {"405 for HEAD",
       "HEAD",
       "/dav/dir/",
       {},
       "Status: 405 Method Not Allowed\r\n" + length(18) + plain +
           "\r\nMethod Not Allowed"},
      {"404 for HEAD",
       "HEAD",
       "/dav/missing",
       {},
       "Status: 404 Not Found\r\n" + length(9) + plain + "\r\nNot Found"},
      {"416",
       "GET",
       "/dav/hello",
       {{"HTTP_RANGE", "bytes=5"}},
       "Status: 416 Requested Range Not Satisfiable\r\n" + length(14) + plain +
           tag + date +
           "X-Content-Type-Options: nosniff\r\n\r\ninvalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.method, c.uri, c.extra).out, c.out);
  }
}

}  // namespace
}  // namespace folvane
