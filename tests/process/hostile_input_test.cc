// Hostile requests through the binary: each gets the clear status that the
// server's rules name for it (or the gateway's failure line, exit status
// 1, for an environment that no web server would form), nothing outside
// the served tree is read or written, and memory stays small.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::RunFolvane;
using testing::TempDir;

// Sends malformed, oversized and escaping requests to the binary and checks the status line, the
// exit status and the files around the served tree. Small builders make the large or nested bodies
// and headers. The first test walks its table twice: once for the replies, all on one tree, and
// once for peak memory, measured against a plain OPTIONS. This text lies in a file beside the
// tree; it must not turn up in a reply, nor may the file change. The second test covers request
// targets that contain a "#".
constexpr char kSecret[] = "the sentinel outside the tree";

// n must not be negative: it is converted to an unsigned size for reserve. Zero gives an empty
// string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Opening and closing tags balance, so the document is well formed and a refusal cannot be put
// down to a missing tag. A depth of 100000 makes about 700 KB of body.
std::string Nested(int depth) {
  return "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\">" +
         Repeat("<a>", depth) + Repeat("</a>", depth) + "<D:allprop/>" +
         "</D:propfind>";
}

// Entity l0 is three bytes and each further one names the previous ten times, so l1 expands to 30
// bytes, l2 to 300 and l9 to 3,000,000,000. The document itself stays under 1 KB: the cost arises
// only if a parser expands it.
std::string Laughs() {
  std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE D:propfind [";
  dtd += "<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"" +
           Repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  return dtd + "]><D:propfind xmlns:D=\"DAV:\"><D:prop><x>&l9;</x></D:prop>" +
         "</D:propfind>";
}

// secret_path must be absolute to form a file URL. If the entity were followed, the secret would
// become text of the root element and could reach the reply. The root's name is a parameter
// because PROPFIND, LOCK and PROPPATCH each expect a different one.
std::string External(const std::string& secret_path, const char* root) {
  return std::string("<?xml version=\"1.0\"?><!DOCTYPE ") + root +
         " [<!ENTITY xxe SYSTEM \"file://" + secret_path + "\">]><D:" + root +
         " xmlns:D=\"DAV:\">&xxe;<D:allprop/></D:" + root + ">";
}

// A complete request for an exclusive write lock, so that a 400 in the Timeout cases comes from
// the header and not from the body.
const char kLockinfo[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\">"
    "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockinfo>";

// The peak resident set of folvane serving one request, in KiB: a child of
// the test runs the request, so that its RUSAGE_CHILDREN holds folvane's
// peak alone. -1 when that fails.
long PeakRssKiB(const std::map<std::string, std::string>& env,
                const std::string& input) {
  // The pipe carries the figure from the child back to the test, since an exit status has too few
  // bits for it.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The reply is dropped. RUSAGE_CHILDREN counts only children that have been waited for, so
    // folvane must have ended before the usage is read.
    RunFolvane(env, input);
    struct rusage usage;
    long kib = ::getrusage(RUSAGE_CHILDREN, &usage) == 0 ? usage.ru_maxrss : -1;
    // A single long is far below the size up to which pipe writes are atomic, so the parent gets
    // it whole in one read.
    ssize_t unused = ::write(fds[1], &kib, sizeof kib);
    (void)unused;
    ::_exit(0);
  }
  ::close(fds[1]);
  long kib = -1;
  // The parent has closed its own write end by now; otherwise a child that died without writing
  // would leave this read waiting for ever. A short read, like a failed fork, ends as -1.
  if (pid < 0 || ::read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(fds[0]);
  // Reaps the child, which would otherwise stay a zombie for each case measured.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return kib;
}

// One request and its expected outcome. The table is used for both passes, so nothing in a case
// may depend on which of them is running.
struct Case {
  const char* name;
  const char* method;
  std::string uri;
  std::map<std::string, std::string> vars;  // added to the environment
  std::string body;                         // standard input
  std::string want;  // the status line, or "exit 1" for the gateway
};

TEST(HostileInputTest, EachGetsItsStatusAndTheOutsideStaysUntouched) {
  // The served tree and the secret's directory are siblings, so a single "../" that got through
  // from the root would be enough to reach the secret.
  TempDir top;
  top.MakeDir("tree");
  top.MakeDir("outside");
  top.WriteFile("outside/secret", kSecret);
  top.WriteFile("tree/a.txt", "inside\n");
  top.MakeDir("tree/c");
  const std::string root = top.Abs("tree");
  const std::string secret = top.Abs("outside/secret");
  // 30,000 bytes of climbing, far more steps than there are directories above the tree.
  const std::string up = Repeat("../", 10000);
  // That is 122,880 bytes. Linux takes at most 128 KiB for one environment string, and the
  // variable's name and "=" have to fit in as well.
  const std::string big(120 * 1024, 'x');  // near the largest value exec takes
  const std::string length = "CONTENT_LENGTH";

  // Some close pairs differ on purpose. A Content-Length of 9223372036854775807 still fits 64
  // signed bits, so the PUT starts and fails with 400 on the short body; the 20-digit one does not
  // fit and ends the gateway. The 25000 ranges ask for 25,000 bytes of a seven-byte file and get
  // the whole file with 200. The DTD that merely declares an element is accepted, while the ones
  // that use entities are refused.
  const Case cases[] = {
      // Header values.
      {"a header of 120 KiB",
       "GET",
       "/dav/a.txt",
       {{"HTTP_X_JUNK", big}},
       "",
       "Status: 200 OK"},
      {"an If header of 117 KiB",
       "PUT",
       "/dav/a.txt",
       {{"HTTP_IF", Repeat("(<urn:a>)", 13000)}},
       "",
       "Status: 412 Precondition Failed"},
      {"an unclosed If header",
       "DELETE",
       "/dav/a.txt",
       {{"HTTP_IF", "(<urn:a"}},
       "",
       "Status: 400 Bad Request"},
      {"If-Match of 120 KiB of garbage",
       "GET",
       "/dav/a.txt",
       {{"HTTP_IF_MATCH", big}},
       "",
       "Status: 412 Precondition Failed"},
      {"a Range of 25000 pieces",
       "GET",
       "/dav/a.txt",
       {{"HTTP_RANGE", "bytes=" + Repeat("0-0,", 25000)}},
       "",
       "Status: 200 OK"},
      {"a Range beyond 64 bits",
       "GET",
       "/dav/a.txt",
       {{"HTTP_RANGE", "bytes=0-99999999999999999999"}},
       "",
       "Status: 416 Requested Range Not Satisfiable"},
      {"a Lock-Token without brackets",
       "UNLOCK",
       "/dav/a.txt",
       {{"HTTP_LOCK_TOKEN", big}},
       "",
       "Status: 400 Bad Request"},
      // Content-Length.
      {"a Content-Length beyond 64 bits",
       "PUT",
       "/dav/n1",
       {{length, "99999999999999999999"}},
       "x",
       "exit 1"},
      {"a Content-Length with a space",
       "PUT",
       "/dav/n1",
       {{length, " 5"}},
       "hello",
       "exit 1"},
      {"a negative Content-Length",
       "PUT",
       "/dav/neg",
       {{length, "-5"}},
       "hello",
       "Status: 201 Created"},
      {"a huge Content-Length and a short body",
       "PUT",
       "/dav/a.txt",
       {{length, "9223372036854775807"}},
       "short",
       "Status: 400 Bad Request"},
      {"a body longer than announced",
       "PUT",
       "/dav/five",
       {{length, "5"}},
       "12345 and more",
       "Status: 201 Created"},
      {"MKCOL with a huge body announced",
       "MKCOL",
       "/dav/m",
       {{length, "9223372036854775807"}},
       "",
       "Status: 415 Unsupported Media Type"},
      // Depth and Timeout.
      {"Depth beyond 64 bits",
       "PROPFIND",
       "/dav/",
       {{"HTTP_DEPTH", "99999999999999999999"}},
       "",
       "Status: 400 Bad Request"},
      {"Depth -1",
       "PROPFIND",
       "/dav/",
       {{"HTTP_DEPTH", "-1"}},
       "",
       "Status: 400 Bad Request"},
      {"Depth of 120 KiB",
       "COPY",
       "/dav/a.txt",
       {{"HTTP_DEPTH", big}, {"HTTP_DESTINATION", "/dav/b.txt"}},
       "",
       "Status: 400 Bad Request"},
      {"Timeout beyond 32 bits",
       "LOCK",
       "/dav/a.txt",
       {{"HTTP_TIMEOUT", "Second-99999999999999999999"}},
       kLockinfo,
       "Status: 400 Bad Request"},
      {"Timeout negative",
       "LOCK",
       "/dav/a.txt",
       {{"HTTP_TIMEOUT", "Second--1"}},
       kLockinfo,
       "Status: 400 Bad Request"},
      // XML bodies.
      {"propfind nested 100000 deep",
       "PROPFIND",
       "/dav/",
       {},
       Nested(100000),
       "Status: 400 Bad Request"},
      {"entities a billion laughs deep",
       "PROPFIND",
       "/dav/",
       {},
       Laughs(),
       "Status: 400 Bad Request"},
      {"an external entity in propfind",
       "PROPFIND",
       "/dav/",
       {},
       External(secret, "propfind"),
       "Status: 400 Bad Request"},
      {"an external entity in lockinfo",
       "LOCK",
       "/dav/a.txt",
       {},
       External(secret, "lockinfo"),
       "Status: 400 Bad Request"},
      {"an external entity in propertyupdate",
       "PROPPATCH",
       "/dav/a.txt",
       {},
       External(secret, "propertyupdate"),
       "Status: 400 Bad Request"},
      {"a DTD in propfind",
       "PROPFIND",
       "/dav/",
       {},
       "<?xml version=\"1.0\"?><!DOCTYPE D:propfind [<!ELEMENT x ANY>]>"
       "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
       "Status: 207 Multi-Status"},
      {"invalid UTF-8 in a propfind body",
       "PROPFIND",
       "/dav/",
       {},
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><\xff\xfe/></D:prop>"
       "</D:propfind>",
       "Status: 400 Bad Request"},
      {"a UTF-16 declaration",
       "LOCK",
       "/dav/a.txt",
       {},
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><lockinfo/>",
       "Status: 400 Bad Request"},
      // Paths.
      {"invalid UTF-8 in a path",
       "PUT",
       "/dav/%ff%fe",
       {{length, "1"}},
       "x",
       "Status: 201 Created"},
      {"a NUL in a GET path",
       "GET",
       "/dav/a.txt%00.png",
       {},
       "",
       "Status: 404 Not Found"},
      {"a NUL in a PUT path",
       "PUT",
       "/dav/x%00y",
       {},
       "",
       "Status: 409 Conflict"},
      {"a NUL in a MKCOL path",
       "MKCOL",
       "/dav/x%00y",
       {},
       "",
       "Status: 409 Conflict"},
      {"a control byte in the request URI",
       "GET",
       "/dav/a\x01",
       {},
       "",
       "exit 1"},
      {"10000 segments",
       "GET",
       "/dav/" + Repeat("a/", 10000),
       {},
       "",
       "Status: 404 Not Found"},
      {"10000 segments to PUT",
       "PUT",
       "/dav/" + Repeat("a/", 10000) + "f",
       {},
       "",
       "Status: 404 Not Found"},  // too long a name: not NotFound
      // A temporary lock on each of these took 100 MB: ancestors kept whole.
      {"10000 segments to DELETE",
       "DELETE",
       "/dav/" + Repeat("a/", 10000),
       {},
       "",
       "Status: 405 Method Not Allowed"},
      {"10000 segments to PROPFIND",
       "PROPFIND",
       "/dav/" + Repeat("a/", 10000),
       {},
       "",
       "Status: 405 Method Not Allowed"},
      {"10000 dot-dots to the secret",
       "GET",
       "/dav/" + up + "outside/secret",
       {},
       "",
       "Status: 404 Not Found"},
      {"encoded dot-dots to the secret",
       "GET",
       "/dav/%2e%2e/%2e%2e/%2e%2e/outside/secret",
       {},
       "",
       "Status: 404 Not Found"},
      {"a PUT climbing out",
       "PUT",
       "/dav/" + up + "outside/secret",
       {{length, "4"}},
       "evil",
       "Status: 409 Conflict"},
      // Destination and If pointing elsewhere.
      {"a Destination outside the prefix",
       "COPY",
       "/dav/a.txt",
       {{"HTTP_DESTINATION", "http://localhost/outside/secret"}},
       "",
       "Status: 404 Not Found"},
      {"a Destination on another host",
       "MOVE",
       "/dav/a.txt",
       {{"HTTP_DESTINATION", "http://elsewhere.example/dav/x"}},
       "",
       "Status: 502 Bad Gateway"},
      {"a Destination climbing out",
       "COPY",
       "/dav/a.txt",
       {{"HTTP_DESTINATION", "/dav/" + up + "outside/secret"}},
       "",
       "Status: 409 Conflict"},
      {"a MOVE climbing out",
       "MOVE",
       "/dav/c",
       {{"HTTP_DESTINATION", "/dav/../../outside/c"}},
       "",
       "Status: 403 Forbidden"},
      {"a Destination with a NUL",
       "COPY",
       "/dav/a.txt",
       {{"HTTP_DESTINATION", "/dav/x%00y"}},
       "",
       "Status: 409 Conflict"},
      {"a Destination with a bad escape",
       "COPY",
       "/dav/a.txt",
       {{"HTTP_DESTINATION", "/dav/%zz"}},
       "",
       "Status: 400 Bad Request"},
      {"a Destination of 120 KiB",
       "COPY",
       "/dav/a.txt",
       {{"HTTP_DESTINATION", "/dav/" + big}},
       "",
       "Status: 403 Forbidden"},
      {"an If tagged outside the prefix",
       "PUT",
       "/dav/a.txt",
       {{"HTTP_IF", "<http://localhost/outside/secret> (<urn:a>)"}},
       "",
       "Status: 404 Not Found"},
      {"an If tagged with another host",
       "DELETE",
       "/dav/a.txt",
       {{"HTTP_IF", "<http://elsewhere.example/dav/a.txt> (<urn:a>)"}},
       "",
       "Status: 412 Precondition Failed"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so no header leaks from one into the next.
    std::map<std::string, std::string> env = CgiEnv(c.method, c.uri, root);
    if (!c.body.empty()) env["CONTENT_LENGTH"] = std::to_string(c.body.size());
    // Assignment, unlike merge, replaces what is there, and it has to come after the body's
    // length. In "a body longer than announced" the 14 of the real size gives way to 5.
    for (const auto& [k, v] : c.vars) env[k] = v;
    testing::ProcessResult r = RunFolvane(env, c.body);
    // Here the gateway gave up before forming a response, so standard output has to be empty.
    if (c.want == "exit 1") {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
    } else {
      // Only the first line is compared, as the rest may hold lock tokens or times. Without a
      // CRLF, find gives npos and substr returns the whole output, which then shows in the
      // failure.
      EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), c.want);
      EXPECT_EQ(r.exit_status, 0);
    }
    // Looks through headers and body alike. Both checks run after every case, so the trace names
    // the request that leaked or overwrote the secret.
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(top.ReadFile("outside/secret"), kSecret);
  }
  // Five of the 14 bytes sent: the announced length decides what is stored.
  EXPECT_EQ(top.ReadFile("tree/five"), "12345");
  // The file outlives the refused DELETEs and PUTs, among them the one that broke off after
  // "short".
  EXPECT_EQ(top.ReadFile("tree/a.txt"), "inside\n");

  // Memory: every case against a plain OPTIONS. A temporary lock on 10000
  // segments once took 100 MB; the sanitizers' own overhead is in both.
  const long baseline =
      PeakRssKiB(CgiEnv("OPTIONS", "/dav/a.txt", root), std::string());
  // A failed measurement gives -1, against which the bound below would mean nothing.
  ASSERT_GT(baseline, 0);
  long worst = 0;
  const char* worst_name = "";
  // This pass meets the tree as the first one left it: "five" exists already, for instance.
  // Replies may therefore differ, and only memory is looked at.
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = CgiEnv(c.method, c.uri, root);
    if (!c.body.empty()) env["CONTENT_LENGTH"] = std::to_string(c.body.size());
    for (const auto& [k, v] : c.vars) env[k] = v;
    long kib = PeakRssKiB(env, c.body);
    // The name is kept with the figure so that a failure can say which request it was.
    if (kib > worst) worst = kib, worst_name = c.name;
  }
  std::printf("hostile input: peak RSS %ld KiB (%s), OPTIONS %ld KiB\n", worst,
              worst_name, baseline);
  // The allowance is 16 MiB above the baseline: with an OPTIONS of 10,000 KiB, the worst case must
  // stay under 26,384 KiB.
  EXPECT_LT(worst, baseline + 16 * 1024) << worst_name;
}

// A "#" cannot stand in a request target. Taking the part before it for
// the target once made DELETE /dav/frag/#ment remove the whole of frag.
// Every such request is refused whole; %23 is an ordinary byte of a name.
TEST(HostileInputTest, FragmentInTheTargetTouchesNothing) {
  TempDir dir;
  dir.MakeDir("frag");
  dir.WriteFile("frag/ment", "kept");
  dir.WriteFile("a#b", "named with a hash");
  // There is no expected reply here, because one and the same answer has to fit every case.
  struct FragmentCase {
    std::string method, uri, body;
    std::map<std::string, std::string> vars;
  };
  // The "#" appears after a slash, after a name, after a query and before a bad escape. The
  // methods include some that would create or move something, so that each would leave its own
  // trace.
  const FragmentCase cases[] = {
      {"DELETE", "/dav/frag/#ment", "", {}},
      {"DELETE", "/dav/frag#", "", {}},
      {"DELETE", "/dav/frag?q=1#x", "", {}},
      {"DELETE", "/dav/frag/#%zz", "", {}},  // not parsed after the "#"
      {"DELETE", "/dav/frag/#ment", "", {{"HTTP_HOST", ""}}},
      {"PUT", "/dav/frag/new#x", "body", {}},
      {"MKCOL", "/dav/frag/col#x", "", {}},
      {"MOVE", "/dav/frag#x", "", {{"HTTP_DESTINATION", "/dav/moved"}}},
      {"OPTIONS", "/dav/frag#x", "", {}},
  };
  for (const FragmentCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    std::map<std::string, std::string> env =
        CgiEnv(c.method, c.uri, dir.Path());
    if (!c.body.empty()) env["CONTENT_LENGTH"] = std::to_string(c.body.size());
    // Assignment is needed for the case with an empty HTTP_HOST, which has to replace any value
    // already in the environment.
    for (const auto& [k, v] : c.vars) env[k] = v;
    testing::ProcessResult r = RunFolvane(env, c.body);
    // The whole reply is compared, and the process exits normally: unlike the control byte in the
    // table above, a "#" is answered as an HTTP error.
    EXPECT_EQ(r.out,
              "Status: 400 Bad Request\r\n"
              "Content-Length: 11\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\n"
              "Bad Request");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
  // Nothing is restored between the cases, so one look at the end covers them all: a DELETE that
  // got through would have removed this file for good.
  EXPECT_EQ(dir.ReadFile("frag/ment"), "kept");
  EXPECT_FALSE(dir.Exists("frag/new"));
  EXPECT_FALSE(dir.Exists("frag/col"));
  // The MOVE's target must be missing, just as its source must still be there.
  EXPECT_FALSE(dir.Exists("moved"));

  testing::ProcessResult r =
      RunFolvane(CgiEnv("DELETE", "/dav/a%23b", dir.Path()));
  // The counterpart: an escaped "#" is decoded after the target has been accepted, so the request
  // removes the file named "a#b" and nothing else.
  EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), "Status: 204 No Content");
  EXPECT_FALSE(dir.Exists("a#b"));
  EXPECT_EQ(dir.ReadFile("frag/ment"), "kept");
}

}  // namespace
}  // namespace folvane
