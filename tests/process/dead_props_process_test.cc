// Dead properties with a state database, through the binary: what PROPPATCH
// stores comes back from PROPFIND in later processes, byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane::testing {
namespace {

const std::string kHead =
    "Status: 207 Multi-Status\r\n"
    "Content-Type: text/xml; charset=utf-8\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<D:multistatus xmlns:D=\"DAV:\">";
const std::string kTail = "</D:multistatus>";

std::string Response(const std::string& href, const std::string& groups) {
  return "<D:response><D:href>" + href + "</D:href>" + groups + "</D:response>";
}

std::string Group(const std::string& props, const std::string& status) {
  return "<D:propstat><D:prop>" + props + "</D:prop><D:status>HTTP/1.1 " +
         status + "</D:status></D:propstat>";
}

std::string Update(const std::string& instructions) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<D:propertyupdate xmlns:D=\"DAV:\">" +
         instructions + "</D:propertyupdate>";
}

std::string Set(const std::string& props) {
  return "<D:set><D:prop>" + props + "</D:prop></D:set>";
}

std::string Remove(const std::string& props) {
  return "<D:remove><D:prop>" + props + "</D:prop></D:remove>";
}

std::string Named(const std::string& props) {
  return "<D:propfind xmlns:D=\"DAV:\"><D:prop>" + props +
         "</D:prop></D:propfind>";
}

class DeadPropsProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_.MakeDir("tree");
    dir_.MakeDir("state");
    dir_.WriteFile("tree/f", "x");
    dir_.MakeDir("tree/c");
    dir_.WriteFile("tree/c/m", "y");
  }

  ProcessResult Run(const std::string& method, const std::string& uri,
                    const std::string& body,
                    std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env =
        CgiEnv(method, uri, dir_.Abs("tree"));
    env["FOLVANE_STATE_DB"] = dir_.Abs("state/s.db");
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    for (auto& [k, v] : extra) env[k] = v;
    ProcessResult r = RunFolvane(env, body);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    return r;
  }

  std::string Patch(const std::string& uri, const std::string& body) {
    return Run("PROPPATCH", uri, body).out;
  }

  // The properties named, Depth 0.
  std::string Find(const std::string& uri, const std::string& props,
                   const std::string& depth = "0") {
    return Run("PROPFIND", uri, Named(props), {{"HTTP_DEPTH", depth}}).out;
  }

  TempDir dir_;
};

const std::string kA = "<a xmlns=\"urn:x\"></a>";
const std::string kB = "<b xmlns=\"urn:x\"></b>";

TEST_F(DeadPropsProcessTest, SetRemoveReplace) {
  struct Step {
    const char* name;
    std::string body;
    std::string reply_groups;
    std::string found;  // PROPFIND of a and b afterwards
  };
  const std::vector<Step> steps = {
      {"set two", Update(Set("<a xmlns='urn:x'>1</a><b xmlns='urn:x'>2</b>")),
       Group(kA + kB, "200 OK"),
       Group("<p:a xmlns:p=\"urn:x\" xmlns=\"urn:x\">1</p:a><p:b "
             "xmlns:p=\"urn:x\" xmlns=\"urn:x\">2</p:b>",
             "200 OK")},
      {"replace one", Update(Set("<a xmlns='urn:x'>3</a>")),
       Group(kA, "200 OK"),
       Group("<p:a xmlns:p=\"urn:x\" xmlns=\"urn:x\">3</p:a><p:b "
             "xmlns:p=\"urn:x\" xmlns=\"urn:x\">2</p:b>",
             "200 OK")},
      {"remove one, and one never set",
       Update(Remove("<b xmlns='urn:x'/><n xmlns='urn:x'/>")),
       Group(kB + "<n xmlns=\"urn:x\"></n>", "200 OK"),
       Group("<p:a xmlns:p=\"urn:x\" xmlns=\"urn:x\">3</p:a>", "200 OK") +
           Group(kB, "404 Not Found")},
      {"set then remove in one request, in document order",
       Update(Set("<b xmlns='urn:x'>4</b>") + Remove("<b xmlns='urn:x'/>") +
              Set("<a xmlns='urn:x'>5</a>")),
       Group(kB + kB + kA, "200 OK"),
       Group("<p:a xmlns:p=\"urn:x\" xmlns=\"urn:x\">5</p:a>", "200 OK") +
           Group(kB, "404 Not Found")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Patch("/dav/f", s.body),
              kHead + Response("/dav/f", s.reply_groups) + kTail);
    EXPECT_EQ(Find("/dav/f", kA + kB),
              kHead + Response("/dav/f", s.found) + kTail);
  }
}

// One failure spoils the request: the protected property gets 403 and
// every other 424, and nothing of it is stored.
TEST_F(DeadPropsProcessTest, ProtectedPropertyInTheMiddleStoresNothing) {
  Patch("/dav/f", Update(Set("<a xmlns='urn:x'>old</a>")));
  EXPECT_EQ(
      Patch("/dav/f", Update(Set("<a xmlns='urn:x'>new</a>") +
                             Set("<D:getetag>x</D:getetag>") +
                             Remove("<a xmlns='urn:x'/>") +
                             Set("<b xmlns='urn:x'>2</b>"))),
      kHead +
          Response("/dav/f",
                   "<D:propstat><D:prop><D:getetag></D:getetag></D:prop>"
                   "<D:status>HTTP/1.1 403 Forbidden</D:status><D:error>"
                   "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>"
                   "</D:error></D:propstat>" +
                       Group(kA + kA + kB, "424 Failed Dependency")) +
          kTail);
  EXPECT_EQ(
      Find("/dav/f", kA + kB),
      kHead +
          Response("/dav/f",
                   Group("<p:a xmlns:p=\"urn:x\" xmlns=\"urn:x\">old</p:a>",
                         "200 OK") +
                       Group(kB, "404 Not Found")) +
          kTail);
}

TEST_F(DeadPropsProcessTest, ValuesComeBackAsSent) {
  struct Case {
    const char* name;
    std::string update;  // the whole body
    std::string asked;   // the name in PROPFIND
    std::string found;   // the element returned
  };
  const std::vector<Case> cases = {
      {"nested elements, attributes, a prefix declared on the property",
       Update(Set("<Z:v xmlns:Z='urn:z' xmlns:Q='urn:q'>t<Q:e k='1' "
                  "Q:j=\"2\">in<Q:f/></Q:e>&amp;&lt;<![CDATA[<c>]]></Z:v>")),
       "<v xmlns=\"urn:z\"/>",
       "<p:v xmlns:p=\"urn:z\" xmlns:Z=\"urn:z\" xmlns:Q=\"urn:q\">t<Q:e "
       "k='1' Q:j=\"2\">in<Q:f/></Q:e>&amp;&lt;<![CDATA[<c>]]></p:v>"},
      {"prefixes and a default namespace declared on the root",
       "<D:propertyupdate xmlns:D='DAV:' xmlns='urn:d' xmlns:R='urn:r'>"
       "<D:set><D:prop><R:v><w>1</w></R:v></D:prop></D:set>"
       "</D:propertyupdate>",
       "<v xmlns=\"urn:r\"/>",
       "<p:v xmlns:p=\"urn:r\" xmlns=\"urn:d\" xmlns:R=\"urn:r\"><w>1</w>"
       "</p:v>"},
      {"a prefix p in use gets another for the name",
       Update(Set("<p:v xmlns:p='urn:p'><p:w/></p:v>")), "<v xmlns=\"urn:p\"/>",
       "<p1:v xmlns:p1=\"urn:p\" xmlns:p=\"urn:p\"><p:w/></p1:v>"},
      {"xml:lang on the property",
       Update(Set("<v xmlns='urn:l' xml:lang='en-US'>hi</v>")),
       "<v xmlns=\"urn:l\"/>",
       "<p:v xmlns:p=\"urn:l\" xmlns=\"urn:l\" xml:lang=\"en-US\">hi</p:v>"},
      {"xml:lang inherited from propertyupdate, hidden by set",
       "<D:propertyupdate xmlns:D='DAV:' xml:lang='de'><D:set xml:lang='fr'>"
       "<D:prop><v xmlns='urn:l'>oui</v></D:prop></D:set></D:propertyupdate>",
       "<v xmlns=\"urn:l\"/>",
       "<p:v xmlns:p=\"urn:l\" xmlns=\"urn:l\" xml:lang=\"fr\">oui</p:v>"},
      {"the empty namespace", Update(Set("<v xmlns=''>plain</v>")),
       "<v xmlns=\"\"/>", "<v>plain</v>"},
      {"characters outside the BMP",
       Update(Set("<v xmlns='urn:u'>\xf0\x9f\x98\x80&#x10348;</v>")),
       "<v xmlns=\"urn:u\"/>",
       "<p:v xmlns:p=\"urn:u\" xmlns=\"urn:u\">\xf0\x9f\x98\x80&#x10348;"
       "</p:v>"},
      {"an empty value", Update(Set("<v xmlns='urn:e'/>")),
       "<v xmlns=\"urn:e\"/>", "<p:v xmlns:p=\"urn:e\" xmlns=\"urn:e\"></p:v>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("tree/f", "x");
    ASSERT_EQ(::unlink(dir_.Abs("state/s.db").c_str()) == 0 || errno == ENOENT,
              true);
    std::string reply = Patch("/dav/f", c.update);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_EQ(Find("/dav/f", c.asked),
              kHead + Response("/dav/f", Group(c.found, "200 OK")) + kTail);
  }
}

// After the live ones, by namespace and name.
TEST_F(DeadPropsProcessTest, PropnameAndAllpropListThemAfterTheLiveOnes) {
  Patch("/dav/c/", Update(Set("<a xmlns='urn:x'>1</a><v xmlns=''>2</v>")));
  std::string names =
      Run("PROPFIND", "/dav/c/",
          "<D:propfind xmlns:D='DAV:'><D:propname/></D:propfind>",
          {{"HTTP_DEPTH", "0"}})
          .out;
  EXPECT_NE(names.find("<D:quota-used-bytes></D:quota-used-bytes><v></v>" + kA +
                       "</D:prop>"),
            std::string::npos)
      << names;
  std::string all = Run("PROPFIND", "/dav/c/", "", {{"HTTP_DEPTH", "1"}}).out;
  EXPECT_NE(all.find("</D:supportedlock><v>2</v>"
                     "<p:a xmlns:p=\"urn:x\" xmlns=\"urn:x\">1</p:a></D:prop>"),
            std::string::npos)
      << all;
  // The member carries none.
  size_t member = all.find("<D:href>/dav/c/m</D:href>");
  ASSERT_NE(member, std::string::npos);
  EXPECT_EQ(all.find("urn:x", member), std::string::npos) << all;
}

TEST_F(DeadPropsProcessTest, LimitsStoreNothing) {
  std::string big(64 * 1024, 'v');
  EXPECT_EQ(
      Patch("/dav/f", Update(Set("<a xmlns='urn:x'>1</a><b xmlns='urn:x'>" +
                                 big + "</b>"))),
      kHead +
          Response("/dav/f", Group(kB, "507 Insufficient Storage") +
                                 Group(kA, "424 Failed Dependency")) +
          kTail);
  EXPECT_EQ(Find("/dav/f", kA),
            kHead + Response("/dav/f", Group(kA, "404 Not Found")) + kTail);

  // 256 properties fit; the 257th, in a later request, does not.
  std::string many;
  for (int i = 0; i < 256; ++i) {
    many += "<n" + std::to_string(i) + " xmlns='urn:n'/>";
  }
  EXPECT_NE(Patch("/dav/f", Update(Set(many))).find("200 OK"),
            std::string::npos);
  EXPECT_EQ(Patch("/dav/f", Update(Set("<n0 xmlns='urn:n'>again</n0>"
                                       "<a xmlns='urn:x'>1</a>"))),
            kHead +
                Response("/dav/f", Group(kA, "507 Insufficient Storage") +
                                       Group("<n0 xmlns=\"urn:n\"></n0>",
                                             "424 Failed Dependency")) +
                kTail);
  EXPECT_EQ(
      Find("/dav/f", "<n0 xmlns='urn:n'/>"),
      kHead +
          Response("/dav/f",
                   Group("<p:n0 xmlns:p=\"urn:n\" xmlns=\"urn:n\"></p:n0>",
                         "200 OK")) +
          kTail);
}

// Runs folvane with its address space capped at as_limit bytes and the body
// head, fill bytes of 'v', tail streamed into its standard input, so that
// the body is never whole in the test either. The reply is returned; a
// process that ran out of memory gives whatever it wrote (likely nothing).
ProcessResult RunWithAddressLimit(const std::map<std::string, std::string>& env,
                                  const std::string& head, size_t fill,
                                  const std::string& tail, rlim_t as_limit) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  SpawnEnv envp(env);
  std::string bin = FOLVANE_BINARY;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after fork in a threaded program.
    struct rlimit limit = {as_limit, as_limit};
    ::setrlimit(RLIMIT_AS, &limit);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(bin.c_str(), argv, envp.Get());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  UniqueFd body(in[1]);
  UniqueFd reply(out[0]);
  // A process that dies midway must fail the test, not kill it.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto send = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(body.Get(), p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  const std::string block(64 * 1024, 'v');
  bool sent = send(head.data(), head.size());
  for (size_t left = fill; sent && left > 0;) {
    size_t n = std::min(left, block.size());
    sent = send(block.data(), n);
    left -= n;
  }
  if (sent) send(tail.data(), tail.size());
  body.Close().IgnoreError();
  ::sigaction(SIGPIPE, &old, nullptr);
  ProcessResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(reply.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  int status = WaitExit(pid);
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

// A value far past the cap is dropped as it is read: the process keeps to
// an address space smaller than the value (it once held the value three
// times over before answering 507).
TEST_F(DeadPropsProcessTest, HugeValueIsRefusedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap";
#endif
  const size_t fill = size_t{96} << 20;
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
      "<a xmlns='urn:x'>1</a><b xmlns='urn:x'>";
  const std::string tail = "</b></D:prop></D:set></D:propertyupdate>";
  std::map<std::string, std::string> env =
      CgiEnv("PROPPATCH", "/dav/f", dir_.Abs("tree"));
  env["FOLVANE_STATE_DB"] = dir_.Abs("state/s.db");
  env["CONTENT_LENGTH"] = std::to_string(head.size() + fill + tail.size());
  ProcessResult r =
      RunWithAddressLimit(env, head, fill, tail, rlim_t{64} << 20);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            kHead +
                Response("/dav/f", Group(kB, "507 Insufficient Storage") +
                                       Group(kA, "424 Failed Dependency")) +
                kTail);
  EXPECT_EQ(Find("/dav/f", kA),
            kHead + Response("/dav/f", Group(kA, "404 Not Found")) + kTail);
}

// Which of f, c/ and c/m carry the property a at path prefix base, as
// "name=value" for each that does.
std::string Carried(DeadPropsProcessTest& t, const std::string& base) {
  std::string out;
  for (const char* member : {"", "/m"}) {
    std::string uri = base + member;
    std::string reply = t.Find(uri, kA);
    const std::string open = "<p:a xmlns:p=\"urn:x\" xmlns=\"urn:x\">";
    size_t at = reply.find(open);
    if (at == std::string::npos) continue;
    at += open.size();
    out += uri + "=" + reply.substr(at, reply.find("</p:a>") - at) + " ";
  }
  return out;
}

TEST_F(DeadPropsProcessTest, TreeOperationsCarryThem) {
  Patch("/dav/c", Update(Set("<a xmlns='urn:x'>top</a>")));
  Patch("/dav/c/m", Update(Set("<a xmlns='urn:x'>member</a>")));
  struct Step {
    const char* name;
    std::string method, uri;
    std::map<std::string, std::string> headers;
    std::string at_c, at_d, at_e;  // Carried at /dav/c, /dav/d, /dav/e
  };
  const std::string both_c = "/dav/c=top /dav/c/m=member ";
  const std::string both_d = "/dav/d=top /dav/d/m=member ";
  const std::vector<Step> steps = {
      {"copy",
       "COPY",
       "/dav/c",
       {{"HTTP_DESTINATION", "/dav/d"}},
       both_c,
       both_d,
       ""},
      {"copy without members",
       "COPY",
       "/dav/c",
       {{"HTTP_DESTINATION", "/dav/e"}, {"HTTP_DEPTH", "0"}},
       both_c,
       both_d,
       "/dav/e=top "},
      {"move over the copy without members",
       "MOVE",
       "/dav/d",
       {{"HTTP_DESTINATION", "/dav/e"}},
       both_c,
       "",
       "/dav/e=top /dav/e/m=member "},
      {"a refused move keeps both sides",
       "MOVE",
       "/dav/c",
       {{"HTTP_DESTINATION", "/dav/e"}, {"HTTP_OVERWRITE", "F"}},
       both_c,
       "",
       "/dav/e=top /dav/e/m=member "},
      {"delete", "DELETE", "/dav/e", {}, both_c, "", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Run(s.method, s.uri, "", s.headers);
    EXPECT_EQ(Carried(*this, "/dav/c"), s.at_c);
    EXPECT_EQ(Carried(*this, "/dav/d"), s.at_d);
    EXPECT_EQ(Carried(*this, "/dav/e"), s.at_e);
  }
  // A collection made again where a deleted one stood starts bare.
  Run("MKCOL", "/dav/e", "");
  EXPECT_EQ(Carried(*this, "/dav/e"), "");
}

TEST_F(DeadPropsProcessTest, PutKeepsThemAFileReplacedOutsideLosesThem) {
  Patch("/dav/f", Update(Set("<a xmlns='urn:x'>1</a>")));
  Run("PUT", "/dav/f", "new content");
  EXPECT_EQ(Carried(*this, "/dav/f"), "/dav/f=1 ");

  // Another program renames a different file into its place.
  dir_.WriteFile("tree/other", "z");
  ASSERT_EQ(
      ::rename(dir_.Abs("tree/other").c_str(), dir_.Abs("tree/f").c_str()), 0);
  EXPECT_EQ(Carried(*this, "/dav/f"), "");
  // The stale row is gone, not just hidden: a later PUT does not bring it
  // back.
  Run("PUT", "/dav/f", "again");
  EXPECT_EQ(Carried(*this, "/dav/f"), "");
}

// A tree's rows are moved and copied inside the database: however many
// there are, the process never holds them (it once read every row of the
// tree into memory, and wrote them back in one transaction).
TEST_F(DeadPropsProcessTest, TreeOfManyRowsMovesAndCopiesInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap";
#endif
  Patch("/dav/c", Update(Set("<a xmlns='urn:x'>top</a>")));
  // 40,000 rows of 1.4 KB under /c, some 56 MB, waiting for their files.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Abs("state/s.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT "
                         "x + 1 FROM n WHERE x < 39999) INSERT INTO "
                         "dead_props(path, ns, local, dev, ino, seq, element) "
                         "SELECT '/c/f' || (x / 256), 'urn:x', "
                         "'p' || x, 0, 0, x, '<p>' || "
                         "hex(zeroblob(700)) || '</p>' FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto count = [this](const std::string& prefix) {
    sqlite3* c = nullptr;
    int64_t n = -1;
    if (sqlite3_open(dir_.Abs("state/s.db").c_str(), &c) == SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(
          c, "SELECT count(*) FROM dead_props WHERE substr(path, 1, ?2) = ?1",
          -1, &q, nullptr);
      sqlite3_bind_text(q, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(q, 2, static_cast<int>(prefix.size()));
      if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
    }
    sqlite3_close(c);
    return n;
  };
  for (const char* method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    std::map<std::string, std::string> env =
        CgiEnv(method, "/dav/c", dir_.Abs("tree"));
    env["FOLVANE_STATE_DB"] = dir_.Abs("state/s.db");
    env["HTTP_DESTINATION"] = std::string("/dav/") + method;
    ProcessResult r = RunWithAddressLimit(env, "", 0, "", rlim_t{40} << 20);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.substr(0, 20), "Status: 201 Created\r");
    EXPECT_EQ(count(std::string("/") + method + "/"), 40000);
  }
  EXPECT_EQ(count("/c"), 0);
  EXPECT_EQ(Carried(*this, "/dav/MOVE"), "/dav/MOVE=top ");
}

// A listing whose client reads slowly holds no read of the database while
// its output waits: other processes' commits can still be copied out of
// the WAL (it once kept its read open for as long as the output blocked).
TEST_F(DeadPropsProcessTest, ListingWaitingOnOutputHoldsNoRead) {
  const int kFiles = 600;
  for (int i = 0; i < kFiles; ++i)
    dir_.WriteFile("tree/c/f" + std::to_string(i), "x");
  sqlite3* db = nullptr;
  Patch("/dav/c", Update(Set("<a xmlns='urn:x'>top</a>")));
  ASSERT_EQ(sqlite3_open(dir_.Abs("state/s.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT "
                         "x + 1 FROM n WHERE x < 599) INSERT INTO "
                         "dead_props(path, ns, local, dev, ino, seq, element) "
                         "SELECT '/c/f' || x, 'urn:x', 'a', 0, 0, 1, "
                         "'<a xmlns=\"urn:x\">' || hex(zeroblob(100)) || "
                         "'</a>' FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // A first listing binds the rows to their files, so that the second only
  // reads.
  EXPECT_NE(Find("/dav/c", kA, "1").find("/dav/c/f599"), std::string::npos);

  std::map<std::string, std::string> env =
      CgiEnv("PROPFIND", "/dav/c", dir_.Abs("tree"));
  env["FOLVANE_STATE_DB"] = dir_.Abs("state/s.db");
  env["HTTP_DEPTH"] = "1";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd reply(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = SpawnBinary(env, actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  // Wait (bounded) until the pipe is full, and stays so: the process is
  // stuck in a write.
  int queued = 0, before = -1;
  for (int i = 0; i < 200 && (queued < 32768 || queued != before); ++i) {
    before = queued;
    ::usleep(50000);
    ASSERT_EQ(::ioctl(reply.Get(), FIONREAD, &queued), 0);
  }
  ASSERT_GE(queued, 32768);

  ASSERT_EQ(sqlite3_exec(db, "UPDATE dead_props SET seq = seq + 1", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  int log = -1, copied = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                      &log, &copied),
            SQLITE_OK);
  EXPECT_GT(log, 0);
  EXPECT_EQ(copied, log);
  sqlite3_close(db);

  std::string body;
  char buf[65536];
  for (ssize_t n; (n = ::read(reply.Get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    body.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_NE(body.find("/dav/c/f599"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - kTail.size()), kTail);
}

// The database's files are out of reach under any name a link in the tree
// gives them: as if they were not there (404; a move's source that cannot be
// resolved is refused, 403), and never listed, copied, moved, replaced or
// removed. The file beside them is served as ever.
TEST_F(DeadPropsProcessTest, DatabaseFilesAreOutOfReachThroughLinks) {
  Patch("/dav/f", Update(Set("<a xmlns='urn:x'>1</a>")));
  dir_.WriteFile("state/other", "o");
  ASSERT_EQ(::symlink(dir_.Abs("state").c_str(), dir_.Abs("tree/l").c_str()),
            0);
  ASSERT_EQ(
      ::symlink(dir_.Abs("state/s.db").c_str(), dir_.Abs("tree/db").c_str()),
      0);
  std::vector<std::string> files;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(dir_.Exists(std::string("state/s.db") + suffix)) << suffix;
    files.push_back(dir_.ReadFile(std::string("state/s.db") + suffix));
  }
  struct Case {
    const char* method;
    const char* uri;
    std::map<std::string, std::string> headers;
    const char* status;
  };
  const Case cases[] = {
      {"GET", "/dav/l/s.db", {}, "404 Not Found"},
      {"GET", "/dav/l/s.db-wal", {}, "404 Not Found"},
      {"HEAD", "/dav/l/s.db-shm", {}, "404 Not Found"},
      {"GET", "/dav/db", {}, "404 Not Found"},
      {"GET", "/dav/l/other", {}, "200 OK"},
      {"PROPFIND", "/dav/db", {{"HTTP_DEPTH", "0"}}, "404 Not Found"},
      {"DELETE", "/dav/l/s.db", {}, "404 Not Found"},
      {"MOVE",
       "/dav/l/s.db-wal",
       {{"HTTP_DESTINATION", "/dav/w"}},
       "403 Forbidden"},
      {"COPY", "/dav/db", {{"HTTP_DESTINATION", "/dav/c2"}}, "404 Not Found"},
      {"PUT", "/dav/l/s.db", {}, "409 Conflict"},
      {"PUT", "/dav/l/s.db-journal", {}, "409 Conflict"},
      {"COPY", "/dav/f", {{"HTTP_DESTINATION", "/dav/l/s.db"}}, "409 Conflict"},
      {"COPY", "/dav/l", {{"HTTP_DESTINATION", "/dav/copy"}}, "201 Created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    ProcessResult r = Run(c.method, c.uri, "", c.headers);
    EXPECT_EQ(r.out.substr(0, r.out.find('\r')),
              std::string("Status: ") + c.status);
  }
  EXPECT_EQ(Names(dir_.Abs("tree/copy")),
            (std::set<std::string>{".", "..", "other"}));
  std::string listing = Find("/dav/l", kA, "1");
  EXPECT_NE(listing.find("/dav/l/other"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("s.db"), std::string::npos) << listing;
  EXPECT_FALSE(dir_.Exists("state/s.db-journal"));
  EXPECT_EQ(dir_.ReadFile("state/s.db"), files[0]);
  EXPECT_EQ(Carried(*this, "/dav/f"), "/dav/f=1 ");
}

// A file removed and made again outside the server often gets the freed
// inode number back at once; it must not show the old file's properties.
TEST_F(DeadPropsProcessTest, FileMadeAgainWithTheSameInodeStartsBare) {
  int reused = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    dir_.WriteFile("tree/r", "x");
    Patch("/dav/r", Update(Set("<a xmlns='urn:x'>old</a>")));
    struct stat before, after;
    ASSERT_EQ(::stat(dir_.Abs("tree/r").c_str(), &before), 0);
    ASSERT_EQ(::unlink(dir_.Abs("tree/r").c_str()), 0);
    dir_.WriteFile("tree/r", "y");
    ASSERT_EQ(::stat(dir_.Abs("tree/r").c_str(), &after), 0);
    if (before.st_ino != after.st_ino) continue;
    ++reused;
    EXPECT_EQ(Carried(*this, "/dav/r"), "");
  }
  if (reused == 0) GTEST_SKIP() << "the file system never reused the inode";
}

// One listing reads many resources' rows; a stale row met in the middle is
// dropped there, and the resources after it still show theirs.
TEST_F(DeadPropsProcessTest, ListingDropsAStaleRowMidWay) {
  for (const char* name : {"c/m1", "c/m2", "c/m3"}) {
    dir_.WriteFile(std::string("tree/") + name, "x");
    Patch(std::string("/dav/") + name,
          Update(Set(std::string("<a xmlns='urn:x'>") + name + "</a>")));
  }
  dir_.WriteFile("tree/other", "z");
  ASSERT_EQ(
      ::rename(dir_.Abs("tree/other").c_str(), dir_.Abs("tree/c/m2").c_str()),
      0);
  std::string listing = Find("/dav/c", kA, "1");
  EXPECT_NE(listing.find(">c/m1</p:a>"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(">c/m2</p:a>"), std::string::npos) << listing;
  EXPECT_NE(listing.find(">c/m3</p:a>"), std::string::npos) << listing;
  // The drop was written, not only skipped in the reply, and the file can
  // take new properties.
  Patch("/dav/c/m2", Update(Set("<a xmlns='urn:x'>new</a>")));
  listing = Find("/dav/c", kA, "1");
  EXPECT_NE(listing.find(">new</p:a>"), std::string::npos) << listing;
  EXPECT_NE(listing.find(">c/m3</p:a>"), std::string::npos) << listing;
}

}  // namespace
}  // namespace folvane::testing
