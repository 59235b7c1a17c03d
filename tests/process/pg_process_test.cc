// The binary over a PostgreSQL state database (FOLVANE_STATE_DB a
// postgresql:// URI), each request its own process, on the run's private
// server (PgCluster).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "testing/fastcgi_client.h"
#include "testing/pg_state.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane::testing {
namespace {

std::string Reply(const std::string& status_line, const std::string& body) {
  return "Status: " + status_line +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

const char kLockInfo[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype>"
    "<D:owner><D:href>me</D:href></D:owner></D:lockinfo>";

const char kSetProp[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
    "<Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>";

const char kFindProp[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:prop><Z:colour/>"
    "<D:lockdiscovery/></D:prop></D:propfind>";

// A served tree and a schema of its own on the run's server.
class PgProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FOLVANE_NEED_POSTGRES();
    dir_.MakeDir("tree");
    schema_ = PgCluster::Get()->NewSchema();
    uri_ = PgCluster::Get()->Uri(schema_);
  }

  ProcessResult Request(const std::string& method, const std::string& uri,
                        const std::string& body = "",
                        std::map<std::string, std::string> fields = {}) {
    std::map<std::string, std::string> env =
        CgiEnv(method, uri, dir_.Abs("tree"));
    env["FOLVANE_STATE_DB"] = uri_;
    if (!body.empty()) env["CONTENT_LENGTH"] = std::to_string(body.size());
    for (auto& [k, v] : fields) env[k] = v;
    return RunFolvane(env, body);
  }
  static std::string TokenOf(const std::string& reply) {
    const std::string field = "\r\nLock-Token: <";
    size_t at = reply.find(field);
    if (at == std::string::npos) return "";
    at += field.size();
    return reply.substr(at, reply.find('>', at) - at);
  }
  static bool Starts(const ProcessResult& r, const std::string& status) {
    return r.out.rfind("Status: " + status + "\r\n", 0) == 0;
  }
  static bool Written(const ProcessResult& r) {
    return Starts(r, "201 Created") || Starts(r, "204 No Content");
  }

  TempDir dir_;
  std::string schema_, uri_;
};

// The desktop clients' save and a property, each request a process of its
// own: LOCK, PUT without and with the token, PROPPATCH under the lock,
// PROPFIND showing the value and the lock, UNLOCK.
TEST_F(PgProcessTest, LockPutPropertiesUnlock) {
  ProcessResult locked = Request("LOCK", "/dav/doc.txt", kLockInfo,
                                 {{"HTTP_TIMEOUT", "Second-600"}});
  EXPECT_TRUE(Starts(locked, "201 Created")) << locked.out << locked.err;
  std::string token = TokenOf(locked.out);
  ASSERT_FALSE(token.empty());
  const std::string if_token = "(<" + token + ">)";
  EXPECT_EQ(Request("PUT", "/dav/doc.txt", "no token").out,
            Reply("423 Locked", "Locked"));
  EXPECT_TRUE(
      Starts(Request("PUT", "/dav/doc.txt", "saved", {{"HTTP_IF", if_token}}),
             "201 Created"));
  EXPECT_EQ(dir_.ReadFile("tree/doc.txt"), "saved");
  EXPECT_EQ(Request("PROPPATCH", "/dav/doc.txt", kSetProp).out.substr(0, 17),
            "Status: 423 Locke");
  ProcessResult patched =
      Request("PROPPATCH", "/dav/doc.txt", kSetProp, {{"HTTP_IF", if_token}});
  EXPECT_TRUE(Starts(patched, "207 Multi-Status")) << patched.out;
  ProcessResult found =
      Request("PROPFIND", "/dav/doc.txt", kFindProp, {{"HTTP_DEPTH", "0"}});
  EXPECT_NE(found.out.find(">blue</"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find(token), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Second-"), std::string::npos);
  ProcessResult unlocked = Request("UNLOCK", "/dav/doc.txt", "",
                                   {{"HTTP_LOCK_TOKEN", "<" + token + ">"}});
  EXPECT_TRUE(Starts(unlocked, "204 No Content")) << unlocked.out;
  ProcessResult free = Request("PUT", "/dav/doc.txt", "free");
  EXPECT_TRUE(Written(free)) << free.out << free.err;
  for (ProcessResult* r : {&locked, &patched, &found, &unlocked}) {
    EXPECT_EQ(r->err, "");
  }
}

// The reading methods never connect: with a URI naming a server that is
// not there they answer byte for byte as without a database, and say
// nothing on standard error.
TEST_F(PgProcessTest, ReadingMethodsNeverConnect) {
  dir_.WriteFile("tree/f.txt", "content");
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    std::map<std::string, std::string> plain =
        CgiEnv(method, "/dav/f.txt", dir_.Abs("tree"));
    std::map<std::string, std::string> with_db = plain;
    with_db["FOLVANE_STATE_DB"] = "postgresql:///x?host=" + dir_.Abs("none");
    ProcessResult a = RunFolvane(plain);
    ProcessResult b = RunFolvane(with_db);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, "");
  }
}

// A request killed while its body streams held a lock (it named the
// token): the hold ends with it, and UNLOCK goes ahead.
TEST_F(PgProcessTest, KilledRequestLeavesNoLockBehind) {
  ProcessResult locked = Request("LOCK", "/dav/f.txt", kLockInfo);
  std::string token = TokenOf(locked.out);
  ASSERT_FALSE(token.empty()) << locked.out << locked.err;
  std::map<std::string, std::string> env =
      CgiEnv("PUT", "/dav/f.txt", dir_.Abs("tree"));
  env["FOLVANE_STATE_DB"] = uri_;
  env["CONTENT_LENGTH"] = "1000000";
  env["HTTP_IF"] = "(<" + token + ">)";
  Running p = SpawnFolvane(env);
  ASSERT_GT(p.pid, 0);
  ASSERT_TRUE(WriteFully(p.body.Get(), "xxxx", 4));
  // While it streams, the lock is held: UNLOCK is refused.
  OwnPgLockTable table(PgOptions(schema_, false));
  bool held = false;
  for (int i = 0; i < 200 && !held; ++i) {
    std::optional<LockRecord> rec = table.Find(token);
    held = rec && rec->in_use;
    if (!held) ::usleep(20000);
  }
  ASSERT_TRUE(held);
  auto unlock = [&] {
    return Request("UNLOCK", "/dav/f.txt", "",
                   {{"HTTP_LOCK_TOKEN", "<" + token + ">"}});
  };
  EXPECT_TRUE(Starts(unlock(), "423 Locked"));
  ::kill(p.pid, SIGKILL);
  WaitExit(p.pid);
  p.body.Close().IgnoreError();
  // The server sees the session end as soon as it reads the closed socket.
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = Starts(unlock(), "204 No Content");
    if (!freed) ::usleep(20000);
  }
  EXPECT_TRUE(freed);
}

// The server stopped during a run: a write gets 503 and changes nothing,
// the failure line names the database with its password masked; once the
// server is back the same write goes ahead, and the lock made before the
// stop is still there.
TEST_F(PgProcessTest, StoppedServerGives503ThenServiceResumes) {
  // Trust authentication ignores the password; it is there to be masked.
  uri_.replace(uri_.find("postgres@"), 9, "postgres:s3cret@");
  ProcessResult locked = Request("LOCK", "/dav/locked.txt", kLockInfo);
  std::string token = TokenOf(locked.out);
  ASSERT_FALSE(token.empty()) << locked.out << locked.err;
  dir_.WriteFile("tree/f.txt", "old");
  ASSERT_TRUE(PgCluster::Get()->Stop());
  ProcessResult down = Request("PUT", "/dav/f.txt", "new");
  std::string reason;
  bool started = PgCluster::Get()->Start(&reason);
  ASSERT_TRUE(started) << reason;
  EXPECT_EQ(down.out, Reply("503 Service Unavailable", "Service Unavailable"));
  EXPECT_EQ(dir_.ReadFile("tree/f.txt"), "old");
  EXPECT_EQ(down.err.find("s3cret"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find(" state database postgresql://postgres:***@/"),
            std::string::npos)
      << down.err;
  EXPECT_EQ(down.err.find('\n'), down.err.size() - 1) << down.err;

  ProcessResult up = Request("PUT", "/dav/f.txt", "new");
  EXPECT_TRUE(Written(up)) << up.out << up.err;
  EXPECT_EQ(dir_.ReadFile("tree/f.txt"), "new");
  EXPECT_EQ(Request("PUT", "/dav/locked.txt", "x").out,
            Reply("423 Locked", "Locked"));
}

// A resident worker keeps one connection across requests; each request's
// hold still ends with the request. The server stopped under it: a write
// gets 503 with nothing changed and the worker goes on; once the server is
// back, the worker connects again and serves as before.
TEST_F(PgProcessTest, ResidentWorkerKeepsItsConnectionAndOutlivesARestart) {
  dir_.MakeDir("run");
  fcgi::WorkerOptions options;
  options.env = {{"FOLVANE_DIR", dir_.Abs("tree")},
                 {"FOLVANE_URL_PREFIX", "/dav"},
                 {"FOLVANE_STATE_DB", uri_}};
  fcgi::Worker worker(dir_.Abs("run"), options);
  ASSERT_TRUE(worker.Started());
  auto serve = [&](const std::string& method, const std::string& body,
                   std::map<std::string, std::string> fields = {}) {
    std::map<std::string, std::string> params =
        CgiEnv(method, "/dav/f.txt", dir_.Abs("tree"));
    params["CONTENT_LENGTH"] = std::to_string(body.size());
    for (auto& [k, v] : fields) params[k] = v;
    fcgi::Reply reply = worker.Serve(params, body);
    EXPECT_TRUE(reply.ended) << reply.Describe();
    return ProcessResult{reply.Stdout(), reply.Stderr(), 0, 0};
  };
  auto backends = [&] {
    return PgCluster::Get()->Query(
        "",
        "SELECT count(*) FROM pg_stat_activity WHERE application_name ="
        " 'folvane'");
  };
  for (int round = 0; round < 3; ++round) {
    ProcessResult locked = serve("LOCK", kLockInfo);
    std::string token = TokenOf(locked.out);
    ASSERT_FALSE(token.empty()) << locked.out << locked.err;
    EXPECT_TRUE(
        Written(serve("PUT", "saved", {{"HTTP_IF", "(<" + token + ">)"}})));
    ProcessResult unlocked =
        serve("UNLOCK", "", {{"HTTP_LOCK_TOKEN", "<" + token + ">"}});
    EXPECT_TRUE(Starts(unlocked, "204 No Content")) << unlocked.out;
  }
  EXPECT_EQ(backends(), "1\n");

  dir_.WriteFile("tree/f.txt", "old");
  ASSERT_TRUE(PgCluster::Get()->Stop());
  ProcessResult down = serve("PUT", "new");
  std::string reason;
  ASSERT_TRUE(PgCluster::Get()->Start(&reason)) << reason;
  EXPECT_EQ(down.out, Reply("503 Service Unavailable", "Service Unavailable"));
  EXPECT_NE(down.err.find(" state database postgresql://"), std::string::npos)
      << down.err;
  EXPECT_EQ(dir_.ReadFile("tree/f.txt"), "old");
  ProcessResult up = serve("PUT", "new");
  EXPECT_TRUE(Written(up)) << up.out << up.err;
  EXPECT_EQ(up.err, "");
  EXPECT_EQ(dir_.ReadFile("tree/f.txt"), "new");
  EXPECT_EQ(backends(), "1\n");

  // Restarted while the worker waits: its next request, reads first,
  // finds the connection broken and goes ahead on a new one.
  ProcessResult locked = serve("LOCK", kLockInfo);
  std::string token = TokenOf(locked.out);
  ASSERT_FALSE(token.empty()) << locked.out << locked.err;
  ASSERT_TRUE(PgCluster::Get()->Stop());
  ASSERT_TRUE(PgCluster::Get()->Start(&reason)) << reason;
  ProcessResult again =
      serve("PUT", "again", {{"HTTP_IF", "(<" + token + ">)"}});
  EXPECT_TRUE(Written(again)) << again.out << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(dir_.ReadFile("tree/f.txt"), "again");
}

}  // namespace
}  // namespace folvane::testing
