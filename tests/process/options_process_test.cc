// The binary as the web server runs it: exact standard output, standard
// error and exit status for a few whole requests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "testing/process_runner.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::RunFolvane;

// Makes a small tree under /tmp for each fixture test, runs the folvane program with a CGI
// environment for each request and checks what the process gives back. A broken environment ends
// in exit status 1 and a dated line on standard error, while a refused request is an ordinary
// reply with exit status 0. The last test uses no tree: it goes through a shell, so that the
// program's output can be sent to a device that refuses every write.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so the template must be a writable
    // array, not a pointer to a literal.
    char tmpl[] = "/tmp/folvane-proc-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::ofstream(root_ + "/file.txt") << "hello";
    mkdir((root_ + "/dir").c_str(), 0755);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string root_;
};

// The failure line is "YYYY/MM/DD HH:MM:SS message\n".
void ExpectFailureLine(const std::string& err, const std::string& message) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, kStamp)) << err;
  // The stamp takes 10 + 1 + 8 + 1 = 20 characters, so the message starts at index 20. Comparing
  // all the rest also rejects a second line after the first.
  EXPECT_EQ(err.substr(20), message + "\n");
}

TEST_F(ProcessTest, MalformedEnvironmentFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no method",
       {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_URI", "/"}},
       "cgi: no REQUEST_METHOD in environment"},
      {"empty method",
       {{"REQUEST_METHOD", ""}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       "cgi: no REQUEST_METHOD in environment"},
      {"bad protocol",
       {{"REQUEST_METHOD", "GET"}, {"SERVER_PROTOCOL", "HTTP/2"}},
       "cgi: invalid SERVER_PROTOCOL version"},
      {"bad length",
       {{"REQUEST_METHOD", "PUT"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"CONTENT_LENGTH", " 5"}},
       "cgi: bad CONTENT_LENGTH in environment:  5"},
      {"bad url with host",
       {{"REQUEST_METHOD", "GET"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTP_HOST", "h"},
        {"REQUEST_URI", "/a%4"}},
       "cgi: failed to parse host and REQUEST_URI into a URL: http://h/a%4"},
      // Regression: the Host was put before the request target and served
      // /dav/ten, whatever REQUEST_URI said.
      {"host holding a path",
       {{"REQUEST_METHOD", "GET"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTP_HOST", "x/dav/ten#"},
        {"REQUEST_URI", "/anything"}},
       "cgi: failed to parse host and REQUEST_URI into a URL: "
       "http://x/dav/ten#/anything"},
      {"host with user information",
       {{"REQUEST_METHOD", "GET"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTP_HOST", "u@h"},
        {"REQUEST_URI", "/a"}},
       "cgi: failed to parse host and REQUEST_URI into a URL: http://u@h/a"},
      {"bad url without host",
       {{"REQUEST_METHOD", "GET"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_URI", "/a\x01"}},
       "cgi: failed to parse REQUEST_URI into a URL: /a\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessResult r = RunFolvane(c.env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 1);
    ExpectFailureLine(r.err, c.message);
  }
}

TEST_F(ProcessTest, OptionsOnFileByteForByte) {
  testing::ProcessResult r =
      RunFolvane(CgiEnv("OPTIONS", "/dav/file.txt", root_));
  EXPECT_EQ(r.out,
            "Status: 200 OK\r\n"
            "Allow: OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, "
            "MOVE, UNLOCK, PROPFIND, PUT\r\n"
            "Content-Length: 0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Dav: 1, 2\r\n"
            "Ms-Author-Via: DAV\r\n"
            "\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(ProcessTest, OptionsAllowListByResource) {
  struct Case {
    std::string uri;
    std::string allow;
  };
  // The list shows what the path resolved to: a collection has no GET, HEAD, POST or PUT, an
  // absent name offers PUT and MKCOL, and a file has GET and PUT but no MKCOL. A name below a file
  // counts as absent, and %61 decodes to "a", so /d%61v still matches the prefix.
  const Case cases[] = {
      {"/dav",
       "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"},
      {"/dav/dir/",
       "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"},
      {"/dav/missing", "OPTIONS, LOCK, PUT, MKCOL"},
      {"/dav/file.txt/x", "OPTIONS, LOCK, PUT, MKCOL"},
      // Nothing reaches outside the root: /etc/passwd exists, but below the
      // root there is no etc/passwd.
      {"/dav/../../../../etc/passwd", "OPTIONS, LOCK, PUT, MKCOL"},
      {"/dav/%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
       "OPTIONS, LOCK, PUT, MKCOL"},
      {"/dav//..//..//etc/passwd", "OPTIONS, LOCK, PUT, MKCOL"},
      {"/dav/file.txt%00", "OPTIONS, LOCK, PUT, MKCOL"},  // NUL: refused
      {"/dav/dir/../file.txt",
       "OPTIONS, LOCK, GET, HEAD, POST, DELETE, "
       "PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT"},
      {"/d%61v/file.txt",
       "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, "
       "COPY, MOVE, UNLOCK, PROPFIND, PUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    testing::ProcessResult r = RunFolvane(CgiEnv("OPTIONS", c.uri, root_));
    // The line ends on both sides make the match cover the whole field, so a list with one more
    // method at its end would not pass.
    EXPECT_NE(r.out.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.rfind("Status: 200 OK\r\n", 0), 0u);
  }
}

TEST_F(ProcessTest, StatusOnlyReplies) {
  struct Case {
    std::string method, uri, out;
  };
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string not_found =
      "Status: 404 Not Found\r\nContent-Length: 9\r\n" + plain + "Not Found";
  const std::string bad = "Status: 400 Bad Request\r\nContent-Length: 11\r\n" +
                          plain + "Bad Request";
  // The prefix is compared with case, and so is the method. TRACE outside the prefix gets 400
  // rather than 404, so an unsupported method is refused whether or not the prefix matches.
  const Case cases[] = {
      {"OPTIONS", "/other/file.txt", not_found},
      {"OPTIONS", "/Dav/file.txt", not_found},
      {"BREW", "/dav/file.txt", bad},
      {"options", "/dav/file.txt", bad},
      {"TRACE", "/elsewhere", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    testing::ProcessResult r = RunFolvane(CgiEnv(c.method, c.uri, root_));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST_F(ProcessTest, SettingsFallBackToCgiVariables) {
  // No FOLVANE_* variables: DOCUMENT_ROOT is served under SCRIPT_NAME.
  std::map<std::string, std::string> env = {
      {"REQUEST_METHOD", "OPTIONS"},   {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"SCRIPT_NAME", "/cgi-bin/dav"}, {"PATH_INFO", "/file.txt"},
      {"DOCUMENT_ROOT", root_},        {"FOLVANE_DIR", ""},
  };
  // GET is offered for a file but not for a collection or an absent name, so finding it proves
  // that /file.txt was looked up below root_.
  testing::ProcessResult r = RunFolvane(env);
  EXPECT_NE(r.out.find("Allow: OPTIONS, LOCK, GET,"), std::string::npos)
      << r.out;
  // FOLVANE_URL_PREFIX wins over SCRIPT_NAME, even when they differ.
  env["FOLVANE_URL_PREFIX"] = "/elsewhere";
  r = RunFolvane(env);
  EXPECT_EQ(r.out.rfind("Status: 404 Not Found\r\n", 0), 0u) << r.out;
}

}  // namespace
}  // namespace folvane

namespace folvane {
namespace {

// Runs folvane with standard output on /dev/full, so every write fails.
TEST(ProcessOutputTest, FailedWriteIsReportedWithExitStatus1) {
  // The inner redirection sends only the program's standard output to /dev/full; the outer 2>&1
  // puts its standard error into the pipe, next to the echoed status. The echo is needed because
  // the shell's own status would be that of echo. env -i keeps the test's own variables out.
  FILE* p = popen(
      std::string("sh -c 'env -i REQUEST_METHOD=OPTIONS REQUEST_URI=/ "
                  "SERVER_PROTOCOL=HTTP/1.1 FOLVANE_DIR=/tmp " FOLVANE_BINARY
                  " >/dev/full; echo exit=$?' 2>&1")
          .c_str(),
      "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  ASSERT_GE(out.size(), 20u) << out;
  // This skips the 20 characters of the stamp; the size check above matters because substr throws
  // when the start lies past the end.
  EXPECT_EQ(out.substr(20),
            "write /dev/stdout: No space left on device\nexit=1\n");
}

}  // namespace
}  // namespace folvane
