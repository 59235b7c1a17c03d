// Locks that outlive a request: several folvane processes over one state
// database, with the exact bytes each one writes. The test process takes
// part through a DatabaseLockTable of its own, as one more process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "state/database_lock_table.h"
#include "testing/fuse_bind_mount.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "util/unique_fd.h"

namespace folvane::testing {
namespace {

const LockInstant kT0 = LockClockNow();

std::string Reply(const std::string& status_line, const std::string& body) {
  return "Status: " + status_line +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// A served tree and, beside it, the directory of the database.
struct Site {
  TempDir dir;
  Site() {
    dir.MakeDir("tree");
    dir.MakeDir("state");
  }
  std::string Tree() const { return dir.Abs("tree"); }
  std::string Db() const { return dir.Abs("state/locks.db"); }
  std::map<std::string, std::string> Env(const std::string& method,
                                         const std::string& uri) const {
    std::map<std::string, std::string> env = CgiEnv(method, uri, Tree());
    env["FOLVANE_STATE_DB"] = Db();
    return env;
  }
  StateDatabase::Options Options() const {
    StateDatabase::Options o;
    o.path = Db();
    o.served_root = Tree();
    o.counter_start = 1000;
    return o;
  }
};

ProcessResult Put(const Site& site, const std::string& uri,
                  const std::string& body, const std::string& if_value = "") {
  std::map<std::string, std::string> env = site.Env("PUT", uri);
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  if (!if_value.empty()) env["HTTP_IF"] = if_value;
  return RunFolvane(env, body);
}

// Waits a bounded while for cond to hold.
template <typename Cond>
bool WaitFor(Cond cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    ::usleep(10000);
  }
  return false;
}

// The reading methods never open the database: with the variable naming a
// file that could not be used, they answer byte for byte as without it,
// write nothing on standard error and create no file.
TEST(StateDbProcessTest, ReadingMethodsNeverOpenTheDatabase) {
  Site site;
  site.dir.WriteFile("tree/f.txt", "content");
  for (const char* method : {"GET", "HEAD", "OPTIONS", "POST"}) {
    SCOPED_TRACE(method);
    std::map<std::string, std::string> plain =
        CgiEnv(method, "/dav/f.txt", site.Tree());
    std::map<std::string, std::string> with_db = plain;
    with_db["FOLVANE_STATE_DB"] = site.dir.Abs("tree/locks.db");
    ProcessResult a = RunFolvane(plain);
    ProcessResult b = RunFolvane(with_db);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.exit_status, 0);
  }
  struct stat st;
  EXPECT_NE(::stat(site.dir.Abs("tree/locks.db").c_str(), &st), 0);
}

// A lock made by another process binds a write: without its token 423,
// with it (untagged or tagged with the request's URL) the write goes
// ahead, and afterwards the lock is no longer held.
TEST(StateDbProcessTest, LockOfAnotherProcessBindsWrites) {
  Site site;
  site.dir.WriteFile("tree/f.txt", "old");
  DatabaseLockTable table(site.Options(), nullptr);
  Result<LockToken> tok = table.CreateLock(kT0, "/f.txt", -1, "", true, false);
  ASSERT_TRUE(tok.Ok()) << tok.Error().Message();

  struct Case {
    std::string if_value;
    std::string out_prefix;
  } cases[] = {
      {"", Reply("423 Locked", "Locked")},
      {"(<urn:other>)",
       Reply("412 Precondition Failed", "Precondition Failed")},
      // True, but it does not name the lock.
      {"(Not <urn:other>)", Reply("423 Locked", "Locked")},
      {"(<" + *tok + ">)", "Status: 201 Created\r\n"},
      {"<http://localhost/dav/f.txt> (<" + *tok + ">)",
       "Status: 201 Created\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_value);
    ProcessResult r = Put(site, "/dav/f.txt", "new " + c.if_value, c.if_value);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(table.Find(*tok).has_value());
    EXPECT_FALSE(table.Find(*tok)->in_use);
  }
  EXPECT_EQ(site.dir.ReadFile("tree/f.txt"),
            "new <http://localhost/dav/f.txt> (<" + *tok + ">)");
  // Outside the lock nothing changes: a sibling is written without a token.
  EXPECT_EQ(Put(site, "/dav/g.txt", "g").out.rfind("Status: 201 Created", 0),
            0u);
}

// The database cannot be used: 500, one dated line naming the file, exit
// status 0, and neither the tree nor the file touched.
TEST(StateDbProcessTest, UnusableDatabaseGives500AndAFailureLine) {
  struct Case {
    const char* name;
    const char* db;  // relative to the site
    void (*setup)(const Site&);
    bool unprivileged;
    const char* message;
  } cases[] = {
      {"inside the tree", "tree/locks.db", [](const Site&) {}, false,
       "lies inside the served tree"},
      {"not a database", "state/locks.db",
       [](const Site& s) {
         s.dir.WriteFile("state/locks.db", std::string(4096, '#'), 0600);
       },
       false, "file is not a database"},
      {"unknown schema", "state/locks.db",
       [](const Site& s) {
         ASSERT_TRUE(StateDatabase::Open(s.Options()).Ok());
         sqlite3* db = nullptr;
         sqlite3_open(s.Db().c_str(), &db);
         sqlite3_exec(db, "UPDATE schema_version SET version = 7", nullptr,
                      nullptr, nullptr);
         sqlite3_close(db);
       },
       false, "unknown schema version 7"},
      {"unreadable", "state/locks.db",
       [](const Site& s) {
         ASSERT_TRUE(StateDatabase::Open(s.Options()).Ok());
         ASSERT_EQ(::chmod(s.Db().c_str(), 0600), 0);  // root's own
       },
       true, "unable to open database file"},
      {"read-only", "state/locks.db",
       [](const Site& s) {
         ASSERT_TRUE(StateDatabase::Open(s.Options()).Ok());
         ASSERT_EQ(::chmod(s.Db().c_str(), 0644), 0);  // root's own
       },
       true, "not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    ASSERT_EQ(::chmod(site.dir.Path().c_str(), 0755), 0);
    site.dir.WriteFile("tree/f.txt", "old");
    c.setup(site);
    if (c.unprivileged) {
      GiveTree(site.Tree());
      // The directory is the unprivileged user's, the file stays root's.
      ASSERT_EQ(::chown(site.dir.Abs("state").c_str(), kUnprivilegedId,
                        kUnprivilegedId),
                0);
    }
    std::string db = site.dir.Abs(c.db);
    std::string before = site.dir.ReadFile(c.db);
    auto body = [&] {
      std::map<std::string, std::string> env = site.Env("PUT", "/dav/f.txt");
      env["FOLVANE_STATE_DB"] = db;
      env["CONTENT_LENGTH"] = "3";
      ProcessResult r = RunFolvane(env, "new");
      EXPECT_EQ(r.out,
                Reply("500 Internal Server Error", "Internal Server Error"));
      EXPECT_EQ(r.exit_status, 0);
      // "YYYY/MM/DD HH:MM:SS state database PATH: ...\n", one line.
      ASSERT_GT(r.err.size(), 20u);
      EXPECT_EQ(r.err.substr(19, 16 + db.size() + 2),
                " state database " + db + ": ")
          << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    };
    if (c.unprivileged) {
      RunUnprivileged(body);
    } else {
      body();
    }
    EXPECT_EQ(site.dir.ReadFile("tree/f.txt"), "old");
    EXPECT_TRUE(site.dir.ReadFile(c.db) == before) << c.db << " changed";
  }
}

// A database file on a file system that other hosts may share (here a FUSE
// bind mount) is refused: SQLite's locks would keep apart the processes of
// one host only. The failure line names the file and the PostgreSQL form;
// no file is created and the tree is untouched.
TEST(StateDbProcessTest, DatabaseOnANetworkFileSystemIsRefused) {
  Site site;
  site.dir.MakeDir("shared");
  site.dir.MakeDir("mnt");
  site.dir.WriteFile("tree/f.txt", "old");
  FuseBindMount mount(site.dir.Abs("shared"), site.dir.Abs("mnt"));
  if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount: " << mount.Reason();
  const std::string db = site.dir.Abs("mnt/locks.db");
  std::map<std::string, std::string> env = site.Env("PUT", "/dav/f.txt");
  env["FOLVANE_STATE_DB"] = db;
  env["CONTENT_LENGTH"] = "3";
  ProcessResult r = RunFolvane(env, "new");
  EXPECT_EQ(r.out, Reply("500 Internal Server Error", "Internal Server Error"));
  EXPECT_NE(r.err.find(" state database " + db +
                       ": lies on a network file system (FUSE)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("FOLVANE_STATE_DB=postgresql://"), std::string::npos);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  struct stat st;
  EXPECT_NE(::stat(site.dir.Abs("shared/locks.db").c_str(), &st), 0);
  EXPECT_EQ(site.dir.ReadFile("tree/f.txt"), "old");
}

// The database stays busy past the timeout: 503, nothing written.
TEST(StateDbProcessTest, BusyDatabaseGives503) {
  Site site;
  site.dir.WriteFile("tree/f.txt", "old");
  ASSERT_TRUE(StateDatabase::Open(site.Options()).Ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(site.Db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ProcessResult r = Put(site, "/dav/f.txt", "new");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(r.out, Reply("503 Service Unavailable", "Service Unavailable"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(site.dir.ReadFile("tree/f.txt"), "old");
}

// A request killed while its body streams: it held a lock (with the token)
// or had a temporary one (without); neither outlives it, and while it ran
// it kept the database free for others.
TEST(StateDbProcessTest, KilledRequestLeavesNoLockBehind) {
  Site site;
  site.dir.WriteFile("tree/f.txt", "old");
  DatabaseLockTable table(site.Options(), nullptr);
  Result<LockToken> tok = table.CreateLock(kT0, "/f.txt", -1, "", true, false);
  ASSERT_TRUE(tok.Ok());

  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token ? "holding the lock" : "a temporary lock");
    std::map<std::string, std::string> env =
        site.Env("PUT", with_token ? "/dav/f.txt" : "/dav/g.txt");
    env["CONTENT_LENGTH"] = "1000000";
    if (with_token) env["HTTP_IF"] = "(<" + *tok + ">)";
    Running p = SpawnFolvane(env);
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(WriteFully(p.body.Get(), "xxxx", 4));
    if (with_token) {
      EXPECT_TRUE(WaitFor([&] { return table.Find(*tok)->in_use; }));
      EXPECT_EQ(table.RemoveLock(kT0, *tok).Kind(), ErrorKind::Locked);
    } else {
      EXPECT_TRUE(WaitFor([&] { return table.Size() == 2; }));
      EXPECT_EQ(
          table.CreateLock(kT0, "/g.txt", -1, "", true, false).Error().Kind(),
          ErrorKind::Locked);
    }
    ::kill(p.pid, SIGKILL);
    int status = testing::WaitExit(p.pid);
    p.body.Close().IgnoreError();
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  Result<LockToken> g = table.CreateLock(kT0, "/g.txt", -1, "", true, false);
  EXPECT_TRUE(g.Ok());
  EXPECT_FALSE(table.Find(*tok)->in_use);
  EXPECT_TRUE(table.RemoveLock(kT0, *tok).Ok());
  EXPECT_EQ(site.dir.ReadFile("tree/f.txt"), "old");
}

const char kLockInfo[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype>"
    "<D:owner><D:href>me</D:href></D:owner></D:lockinfo>";

ProcessResult Lock(const Site& site, const std::string& uri,
                   const std::map<std::string, std::string>& fields = {},
                   const std::string& body = kLockInfo) {
  std::map<std::string, std::string> env = site.Env("LOCK", uri);
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  for (const auto& [k, v] : fields) env[k] = v;
  return RunFolvane(env, body);
}

ProcessResult Unlock(const Site& site, const std::string& uri,
                     const std::string& token) {
  std::map<std::string, std::string> env = site.Env("UNLOCK", uri);
  env["HTTP_LOCK_TOKEN"] = "<" + token + ">";
  return RunFolvane(env);
}

// The token of a LOCK reply's Lock-Token field, "" without one.
std::string TokenOf(const std::string& reply) {
  const std::string field = "\r\nLock-Token: <";
  size_t at = reply.find(field);
  if (at == std::string::npos) return "";
  at += field.size();
  return reply.substr(at, reply.find('>', at) - at);
}

// The desktop clients' save: LOCK, PUT with the token, refresh and UNLOCK,
// each request its own process.
TEST(StateDbProcessTest, LockPutRefreshUnlockAcrossProcesses) {
  Site site;
  ProcessResult locked =
      Lock(site, "/dav/doc.txt", {{"HTTP_TIMEOUT", "Second-600"}});
  EXPECT_EQ(locked.out.rfind("Status: 201 Created\r\n", 0), 0u) << locked.out;
  std::string token = TokenOf(locked.out);
  ASSERT_FALSE(token.empty());
  EXPECT_NE(locked.out.find("<D:timeout>Second-600</D:timeout>"),
            std::string::npos);

  EXPECT_EQ(Put(site, "/dav/doc.txt", "no token").out,
            Reply("423 Locked", "Locked"));
  EXPECT_EQ(Put(site, "/dav/doc.txt", "saved", "(<" + token + ">)")
                .out.rfind("Status: 201 Created\r\n", 0),
            0u);
  EXPECT_EQ(site.dir.ReadFile("tree/doc.txt"), "saved");
  // A second LOCK of the same file, and one of its collection, conflict.
  EXPECT_EQ(Lock(site, "/dav/doc.txt").out, Reply("423 Locked", "Locked"));
  EXPECT_EQ(Lock(site, "/dav/").out, Reply("423 Locked", "Locked"));

  ProcessResult refreshed = Lock(
      site, "/dav/doc.txt",
      {{"HTTP_IF", "(<" + token + ">)"}, {"HTTP_TIMEOUT", "Second-60"}}, "");
  EXPECT_EQ(refreshed.out.rfind("Status: 200 OK\r\n", 0), 0u) << refreshed.out;
  EXPECT_NE(refreshed.out.find("<D:timeout>Second-60</D:timeout>"),
            std::string::npos);
  EXPECT_NE(refreshed.out.find("<D:owner><D:href>me</D:href></D:owner>"),
            std::string::npos);

  EXPECT_EQ(Unlock(site, "/dav/doc.txt", token).out,
            "Status: 204 No Content\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(Unlock(site, "/dav/doc.txt", token).out,
            Reply("409 Conflict", "Conflict"));
}

// A lock of one second, seen by later processes until it runs out.
TEST(StateDbProcessTest, ExpiryAcrossProcesses) {
  Site site;
  site.dir.WriteFile("tree/f.txt", "old");
  std::string token =
      TokenOf(Lock(site, "/dav/f.txt", {{"HTTP_TIMEOUT", "Second-1"}}).out);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Put(site, "/dav/f.txt", "x").out, Reply("423 Locked", "Locked"));
  ::usleep(1'100'000);
  EXPECT_EQ(Put(site, "/dav/f.txt", "x").out.rfind("Status: 201", 0), 0u);
  EXPECT_EQ(Unlock(site, "/dav/f.txt", token).out,
            Reply("409 Conflict", "Conflict"));
}

// Many processes started together LOCK the same file: exactly one wins,
// every other gets 423, whatever the timing.
TEST(StateDbProcessTest, ConcurrentLocksHaveOneWinner) {
  Site site;
  ASSERT_TRUE(StateDatabase::Open(site.Options()).Ok());  // no set-up race
  constexpr int kProcesses = 24;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string uri = "/dav/race" + std::to_string(round);
    std::map<std::string, std::string> env = site.Env("LOCK", uri);
    env["CONTENT_LENGTH"] = std::to_string(sizeof kLockInfo - 1);
    std::vector<std::pair<Running, std::string>> running;
    for (int i = 0; i < kProcesses; ++i) {
      std::string out = site.dir.Abs("state/out" + std::to_string(i));
      running.emplace_back(SpawnFolvane(env, out), out);
    }
    // Every body only now, so that all start their LOCK at once.
    for (auto& [p, out] : running) {
      ASSERT_GT(p.pid, 0);
      EXPECT_TRUE(WriteFully(p.body.Get(), kLockInfo, sizeof kLockInfo - 1));
      p.body.Close().IgnoreError();
    }
    int won = 0, refused = 0;
    for (auto& [p, out] : running) {
      testing::WaitExit(p.pid);
      std::string reply =
          site.dir.ReadFile(out.substr(site.dir.Path().size() + 1));
      if (reply.rfind("Status: 201 Created\r\n", 0) == 0) ++won;
      if (reply == Reply("423 Locked", "Locked")) ++refused;
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, kProcesses - 1);
  }
}

// PROPFIND reports a resource's locks in lockdiscovery with the LOCK
// reply's content, also on a member of a locked collection.
TEST(StateDbProcessTest, LockDiscovery) {
  Site site;
  site.dir.MakeDir("tree/c");
  site.dir.WriteFile("tree/c/f", "x");
  std::string token =
      TokenOf(Lock(site, "/dav/c/", {{"HTTP_TIMEOUT", "Infinite"}}).out);
  ASSERT_FALSE(token.empty());
  const std::string body =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
      "<D:lockdiscovery/></D:prop></D:propfind>";
  std::map<std::string, std::string> env = site.Env("PROPFIND", "/dav/c/f");
  env["HTTP_DEPTH"] = "0";
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  ProcessResult r = RunFolvane(env, body);
  const std::string activelock =
      "<D:lockdiscovery><D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/>"
      "</D:locktype><D:lockscope><D:exclusive/></D:lockscope><D:depth>"
      "infinity</D:depth><D:owner><D:href>me</D:href></D:owner><D:timeout>"
      "Infinite</D:timeout><D:locktoken><D:href>" +
      token +
      "</D:href></D:locktoken><D:lockroot><D:href>/c</D:href></D:lockroot>"
      "</D:activelock></D:lockdiscovery>";
  EXPECT_NE(r.out.find(activelock), std::string::npos) << r.out;
  // Without a lock the property is there, empty.
  env = site.Env("PROPFIND", "/dav/");
  env["HTTP_DEPTH"] = "0";
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  r = RunFolvane(env, body);
  EXPECT_NE(r.out.find("<D:lockdiscovery></D:lockdiscovery>"),
            std::string::npos)
      << r.out;
}

// Any method in database mode, with the fields given as CGI variables.
ProcessResult Request(const Site& site, const std::string& method,
                      const std::string& uri,
                      const std::map<std::string, std::string>& fields = {},
                      const std::string& body = "") {
  std::map<std::string, std::string> env = site.Env(method, uri);
  if (!body.empty()) env["CONTENT_LENGTH"] = std::to_string(body.size());
  for (const auto& [k, v] : fields) env[k] = v;
  return RunFolvane(env, body);
}

// The status code of a reply, 0 when there is none.
int StatusOf(const ProcessResult& r) {
  if (r.out.rfind("Status: ", 0) != 0) return 0;
  return std::atoi(r.out.c_str() + 8);
}

std::string Url(const std::string& path) { return "http://localhost" + path; }

// A lock blocks every change of what it covers: the resource itself, its
// tree (locks below a removed, moved or overwritten collection), and a
// collection gaining or losing a member (its own lock, depth 0 included).
// A list tagged with another resource speaks for that one only. Each case
// is refused and changes nothing; with the token named for the locked
// resource it goes ahead.
TEST(StateDbProcessTest, EveryLockOnWhatChangesMustBeNamed) {
  const std::string other = "<" + Url("/dav/other.txt") + "> (Not <urn:x>)";
  struct Case {
    const char* name;
    const char* locked;  // the URI locked; "d:" prefix for depth 0
    std::string method, uri, destination;
  } cases[] = {
      {"PUT, another resource's list", "/dav/locked.txt", "PUT",
       "/dav/locked.txt", ""},
      {"DELETE, another resource's list", "/dav/locked.txt", "DELETE",
       "/dav/locked.txt", ""},
      {"MOVE, another resource's list", "/dav/locked.txt", "MOVE",
       "/dav/locked.txt", "/dav/moved.txt"},
      {"DELETE of a tree with a locked member", "/dav/coll/doc.txt", "DELETE",
       "/dav/coll", ""},
      {"MOVE of a tree with a locked member", "/dav/coll/doc.txt", "MOVE",
       "/dav/coll", "/dav/moved"},
      {"COPY over a tree with a locked member", "/dav/coll/doc.txt", "COPY",
       "/dav/c2", "/dav/coll"},
      {"PUT into a depth-0 locked collection", "d:/dav/c4", "PUT",
       "/dav/c4/new.txt", ""},
      {"MKCOL in a depth-0 locked collection", "d:/dav/c4", "MKCOL",
       "/dav/c4/sub", ""},
      {"DELETE of a depth-0 locked collection's member", "d:/dav/c4", "DELETE",
       "/dav/c4/old.txt", ""},
      {"MOVE into a depth-0 locked collection", "d:/dav/c4", "MOVE",
       "/dav/free.txt", "/dav/c4/new.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.dir.WriteFile("tree/locked.txt", "locked");
    site.dir.WriteFile("tree/free.txt", "free");
    site.dir.MakeDir("tree/coll");
    site.dir.WriteFile("tree/coll/doc.txt", "doc");
    site.dir.MakeDir("tree/c2");
    site.dir.MakeDir("tree/c4");
    site.dir.WriteFile("tree/c4/old.txt", "old");
    std::string locked = c.locked;
    std::map<std::string, std::string> depth;
    if (locked.rfind("d:", 0) == 0) {
      locked = locked.substr(2);
      depth["HTTP_DEPTH"] = "0";
    }
    std::string token = TokenOf(Lock(site, locked, depth).out);
    ASSERT_FALSE(token.empty());
    std::map<std::string, std::string> fields;
    if (!c.destination.empty()) {
      fields["HTTP_DESTINATION"] = Url(c.destination);
    }
    std::string body = c.method == "PUT" ? "new" : "";
    for (const std::string& if_value : {std::string(), other}) {
      SCOPED_TRACE("If: " + if_value);
      fields["HTTP_IF"] = if_value;
      ProcessResult r = Request(site, c.method, c.uri, fields, body);
      EXPECT_EQ(r.out, Reply("423 Locked", "Locked"));
    }
    EXPECT_EQ(site.dir.ReadFile("tree/locked.txt"), "locked");
    EXPECT_EQ(site.dir.ReadFile("tree/coll/doc.txt"), "doc");
    EXPECT_EQ(site.dir.ReadFile("tree/c4/old.txt"), "old");
    EXPECT_EQ(Names(site.dir.Abs("tree/c4")).size(), 3u);
    EXPECT_EQ(Names(site.dir.Abs("tree")).size(), 7u);
    // Naming the lock for its own resource lets the change through.
    fields["HTTP_IF"] = "<" + Url(locked) + "> (<" + token + ">)";
    int status = StatusOf(Request(site, c.method, c.uri, fields, body));
    EXPECT_TRUE(status == 201 || status == 204) << status;
  }
}

// A false header is still 412, whatever it tags; and a tag written as a
// path names this host.
TEST(StateDbProcessTest, TagsOfThisHost) {
  Site site;
  site.dir.WriteFile("tree/p.txt", "old");
  std::string token = TokenOf(Lock(site, "/dav/p.txt").out);
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string if_value;
    int status;
  } cases[] = {
      {"<" + Url("/dav/other.txt") + "> (<urn:x>)", 412},
      {"<http://elsewhere/dav/p.txt> (<" + token + ">)", 412},
      {"</dav/p.txt> (<urn:x>)", 412},
      {"</dav/other.txt> (<" + token + ">)", 412},
      {"</dav/p.txt> (<" + token + ">)", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_value);
    EXPECT_EQ(StatusOf(Put(site, "/dav/p.txt", c.if_value, c.if_value)),
              c.status);
  }
  EXPECT_EQ(site.dir.ReadFile("tree/p.txt"), "</dav/p.txt> (<" + token + ">)");
}

// The URL prefix without its slash names the root collection, whose lock
// binds a PROPPATCH there as anywhere else.
TEST(StateDbProcessTest, PrefixUrlIsTheLockedRoot) {
  Site site;
  std::string token = TokenOf(Lock(site, "/dav/").out);
  ASSERT_FALSE(token.empty());
  const std::string body =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\">"
      "<D:set><D:prop><x xmlns=\"urn:t\">v</x></D:prop></D:set>"
      "</D:propertyupdate>";
  EXPECT_EQ(Request(site, "PROPPATCH", "/dav", {}, body).out,
            Reply("423 Locked", "Locked"));
  EXPECT_EQ(StatusOf(Request(site, "PROPPATCH", "/dav",
                             {{"HTTP_IF", "(<" + token + ">)"}}, body)),
            207);
}

// The locks on what a DELETE or MOVE took away end with it; a lock on a
// MOVE's destination stays (the moved file joins it), one below an
// overwritten destination tree ends.
TEST(StateDbProcessTest, LocksEndWithTheirResource) {
  Site site;
  site.dir.WriteFile("tree/dl.txt", "x");
  site.dir.WriteFile("tree/mv.txt", "x");
  site.dir.WriteFile("tree/dest.txt", "x");
  site.dir.MakeDir("tree/src");
  site.dir.MakeDir("tree/d");
  site.dir.WriteFile("tree/d/x.txt", "x");
  std::string dl = TokenOf(Lock(site, "/dav/dl.txt").out);
  std::string mv = TokenOf(Lock(site, "/dav/mv.txt").out);
  std::string dest = TokenOf(Lock(site, "/dav/dest.txt").out);
  std::string below = TokenOf(Lock(site, "/dav/d/x.txt").out);
  ASSERT_FALSE(dl.empty() || mv.empty() || dest.empty() || below.empty());

  EXPECT_EQ(StatusOf(Request(site, "DELETE", "/dav/dl.txt",
                             {{"HTTP_IF", "(<" + dl + ">)"}})),
            204);
  EXPECT_EQ(StatusOf(Put(site, "/dav/dl.txt", "again")), 201);
  EXPECT_EQ(
      StatusOf(Request(
          site, "MOVE", "/dav/mv.txt",
          {{"HTTP_DESTINATION", Url("/dav/dest.txt")},
           {"HTTP_IF", "<" + Url("/dav/mv.txt") + "> (<" + mv + ">) <" +
                           Url("/dav/dest.txt") + "> (<" + dest + ">)"}})),
      204);
  EXPECT_EQ(StatusOf(Put(site, "/dav/mv.txt", "again")), 201);
  EXPECT_EQ(Put(site, "/dav/dest.txt", "x").out, Reply("423 Locked", "Locked"));
  EXPECT_EQ(StatusOf(Request(site, "COPY", "/dav/src",
                             {{"HTTP_DESTINATION", Url("/dav/d")},
                              {"HTTP_IF", "<" + Url("/dav/d/x.txt") + "> (<" +
                                              below + ">)"}})),
            204);
  DatabaseLockTable table(site.Options(), nullptr);
  EXPECT_FALSE(table.Find(dl).has_value());
  EXPECT_FALSE(table.Find(mv).has_value());
  EXPECT_FALSE(table.Find(below).has_value());
  EXPECT_TRUE(table.Find(dest).has_value());
  EXPECT_EQ(table.Size(), 1u);
}

// The owner writes in parallel under one lock: while one PUT naming it
// still uploads, another naming it goes ahead, one without it is refused,
// and the lock itself can be neither refreshed nor removed.
TEST(StateDbProcessTest, OwnerWritesInParallel) {
  Site site;
  site.dir.MakeDir("tree/pc");
  std::string token = TokenOf(Lock(site, "/dav/pc/").out);
  ASSERT_FALSE(token.empty());
  const std::string if_value = "(<" + token + ">)";
  std::map<std::string, std::string> env = site.Env("PUT", "/dav/pc/a.txt");
  env["CONTENT_LENGTH"] = "8";
  env["HTTP_IF"] = if_value;
  Running slow = SpawnFolvane(env, site.dir.Abs("state/slow.out"));
  ASSERT_GT(slow.pid, 0);
  ASSERT_TRUE(WriteFully(slow.body.Get(), "abcd", 4));
  DatabaseLockTable table(site.Options(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return table.Find(token)->in_use; }));

  EXPECT_EQ(StatusOf(Put(site, "/dav/pc/b.txt", "b", if_value)), 201);
  EXPECT_EQ(StatusOf(Put(site, "/dav/pc/a.txt", "a", if_value)), 201);
  EXPECT_EQ(Put(site, "/dav/pc/c.txt", "c").out, Reply("423 Locked", "Locked"));
  EXPECT_EQ(Lock(site, "/dav/pc/", {{"HTTP_IF", if_value}}, "").out,
            Reply("423 Locked", "Locked"));
  EXPECT_EQ(Unlock(site, "/dav/pc/", token).out, Reply("423 Locked", "Locked"));

  ASSERT_TRUE(WriteFully(slow.body.Get(), "efgh", 4));
  slow.body.Close().IgnoreError();
  testing::WaitExit(slow.pid);
  EXPECT_EQ(site.dir.ReadFile("state/slow.out").rfind("Status: 201", 0), 0u);
  EXPECT_EQ(site.dir.ReadFile("tree/pc/a.txt"), "abcdefgh");
  EXPECT_EQ(site.dir.ReadFile("tree/pc/b.txt"), "b");
  EXPECT_FALSE(table.Find(token)->in_use);
  EXPECT_EQ(StatusOf(Unlock(site, "/dav/pc/", token)), 204);
}

// UNLOCK must name a resource within the lock's scope.
TEST(StateDbProcessTest, UnlockUrlWithinTheLock) {
  Site site;
  site.dir.MakeDir("tree/folder");
  site.dir.WriteFile("tree/blob.bin", "b");
  std::string token = TokenOf(Lock(site, "/dav/folder/").out);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Unlock(site, "/dav/blob.bin", token).out,
            "Status: 409 Conflict\r\n"
            "Content-Length: 108\r\n"
            "Content-Type: application/xml; charset=utf-8\r\n\r\n"
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-uri/>"
            "</D:error>");
  EXPECT_EQ(Put(site, "/dav/folder/f", "f").out, Reply("423 Locked", "Locked"));
  EXPECT_EQ(StatusOf(Unlock(site, "/dav/folder/inside/x", token)), 204);
}

// Behind an authenticating web server a lock is its maker's: another user
// cannot use, refresh or remove it, though he knows the token. A lock made
// without a user stays anyone's.
TEST(StateDbProcessTest, LocksOfAnotherUser) {
  Site site;
  site.dir.WriteFile("tree/hers.txt", "x");
  site.dir.WriteFile("tree/anyones.txt", "x");
  const std::map<std::string, std::string> alice = {{"REMOTE_USER", "alice"}};
  std::string hers = TokenOf(Lock(site, "/dav/hers.txt", alice).out);
  std::string anyones = TokenOf(Lock(site, "/dav/anyones.txt").out);
  ASSERT_FALSE(hers.empty() || anyones.empty());
  auto as = [](const std::string& user, const std::string& token) {
    std::map<std::string, std::string> f = {{"HTTP_IF", "(<" + token + ">)"}};
    if (!user.empty()) f["REMOTE_USER"] = user;
    return f;
  };
  for (const char* user : {"bob", ""}) {
    SCOPED_TRACE(std::string("user ") + user);
    EXPECT_EQ(StatusOf(Request(site, "PUT", "/dav/hers.txt", as(user, hers),
                               "bob's")),
              403);
    EXPECT_EQ(StatusOf(Request(site, "LOCK", "/dav/hers.txt", as(user, hers))),
              403);
    std::map<std::string, std::string> unlock = {
        {"HTTP_LOCK_TOKEN", "<" + hers + ">"}};
    if (*user != 0) unlock["REMOTE_USER"] = user;
    EXPECT_EQ(StatusOf(Request(site, "UNLOCK", "/dav/hers.txt", unlock)), 403);
  }
  EXPECT_EQ(site.dir.ReadFile("tree/hers.txt"), "x");
  EXPECT_EQ(StatusOf(Request(site, "PUT", "/dav/anyones.txt",
                             as("bob", anyones), "bob's")),
            201);
  EXPECT_EQ(StatusOf(Request(site, "PUT", "/dav/hers.txt", as("alice", hers),
                             "alice's")),
            201);
  EXPECT_EQ(site.dir.ReadFile("tree/hers.txt"), "alice's");
}

// Tokens are urn:uuid URIs of a version-4 UUID, never the same twice.
TEST(StateDbProcessTest, TokensAreRandomUuids) {
  Site site;
  const std::regex uuid(
      "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
      "[0-9a-f]{12}");
  std::string a = TokenOf(Lock(site, "/dav/a").out);
  std::string b = TokenOf(Lock(site, "/dav/b").out);
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid)) << b;
  EXPECT_NE(a, b);
}

// The owner is bounded as a property value: one byte past the bound is
// refused with 413 and stores nothing, and a huge one is refused before
// the rest of the body is read (what follows it here is not even XML).
TEST(StateDbProcessTest, OwnerIsBounded) {
  Site site;
  auto lockinfo = [](const std::string& owner, const std::string& after) {
    return "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
           "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" +
           owner + after;
  };
  const std::string end = "</D:owner></D:lockinfo>";
  std::string at_bound(64 * 1024, 'o');
  EXPECT_EQ(Lock(site, "/dav/f", {}, lockinfo(at_bound + "o", end)).out,
            Reply("413 Request Entity Too Large", "Request Entity Too Large"));
  EXPECT_EQ(Lock(site, "/dav/f", {},
                 lockinfo(std::string(8 << 20, 'o'), "<<<not xml"))
                .out,
            Reply("413 Request Entity Too Large", "Request Entity Too Large"));
  DatabaseLockTable table(site.Options(), nullptr);
  EXPECT_EQ(table.Size(), 0u);
  ProcessResult ok = Lock(site, "/dav/f", {}, lockinfo(at_bound, end));
  EXPECT_EQ(StatusOf(ok), 201);
  EXPECT_NE(ok.out.find("<D:owner>" + at_bound + "</D:owner>"),
            std::string::npos);
}

std::string SharedLockInfo(const std::string& owner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
         "<D:locktype><D:write/></D:locktype><D:owner>" +
         owner + "</D:owner></D:lockinfo>";
}

// The lockdiscovery and supportedlock of a resource, as PROPFIND gives them.
std::string LockProperties(const Site& site, const std::string& uri) {
  return Request(site, "PROPFIND", uri, {{"HTTP_DEPTH", "0"}},
                 "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                 "<D:lockdiscovery/><D:supportedlock/></D:prop></D:propfind>")
      .out;
}

// Two clients share a file: each LOCK gets a token of its own, lockdiscovery
// shows both locks each as it was made, either token lets a write through
// and none is refused, no exclusive lock can join them nor a shared lock
// an exclusive one, and each lock is refreshed and unlocked alone.
TEST(StateDbProcessTest, SharedLocksAcrossProcesses) {
  Site site;
  site.dir.WriteFile("tree/doc.txt", "old");
  site.dir.WriteFile("tree/own.txt", "own");
  ProcessResult first =
      Lock(site, "/dav/doc.txt", {{"HTTP_TIMEOUT", "Second-600"}},
           SharedLockInfo("<D:href>one</D:href>"));
  ProcessResult second = Lock(site, "/dav/doc.txt", {{"HTTP_DEPTH", "0"}},
                              SharedLockInfo("<D:href>two</D:href>"));
  EXPECT_EQ(StatusOf(first), 200) << first.out;
  EXPECT_EQ(StatusOf(second), 200) << second.out;
  const std::string a = TokenOf(first.out);
  const std::string b = TokenOf(second.out);
  ASSERT_FALSE(a.empty() || b.empty());
  EXPECT_NE(a, b);
  EXPECT_NE(second.out.find("\t<D:lockscope><D:shared/></D:lockscope>\n"
                            "\t<D:depth>0</D:depth>\n"
                            "\t<D:owner><D:href>two</D:href></D:owner>\n"
                            "\t<D:timeout>Infinite</D:timeout>\n"),
            std::string::npos)
      << second.out;

  // The older lock first; its time left may have passed a second.
  auto active = [](const std::string& token, const char* depth,
                   const char* owner, const char* timeout) {
    return "<D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/>"
           "</D:locktype><D:lockscope><D:shared/></D:lockscope><D:depth>" +
           std::string(depth) + "</D:depth><D:owner><D:href>" + owner +
           "</D:href></D:owner><D:timeout>" + timeout +
           "</D:timeout><D:locktoken><D:href>" + token +
           "</D:href></D:locktoken><D:lockroot><D:href>/doc.txt</D:href>"
           "</D:lockroot></D:activelock>";
  };
  const std::regex both(
      "[\\s\\S]*<D:lockdiscovery>" +
      active(a, "infinity", "one", "Second-(600|599)") +
      active(b, "0", "two", "Infinite") +
      "</D:lockdiscovery><D:supportedlock><D:lockentry xmlns:D=\"DAV:\">"
      "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
      "</D:locktype></D:lockentry><D:lockentry xmlns:D=\"DAV:\"><D:lockscope>"
      "<D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "</D:lockentry></D:supportedlock>[\\s\\S]*");
  std::string props = LockProperties(site, "/dav/doc.txt");
  EXPECT_TRUE(std::regex_match(props, both)) << props;

  EXPECT_EQ(Put(site, "/dav/doc.txt", "none").out,
            Reply("423 Locked", "Locked"));
  EXPECT_EQ(StatusOf(Put(site, "/dav/doc.txt", "by a", "(<" + a + ">)")), 201);
  EXPECT_EQ(site.dir.ReadFile("tree/doc.txt"), "by a");
  EXPECT_EQ(StatusOf(Put(site, "/dav/doc.txt", "by b", "(<" + b + ">)")), 201);
  EXPECT_EQ(site.dir.ReadFile("tree/doc.txt"), "by b");

  // Exclusive over shared, shared over exclusive: both refused.
  EXPECT_EQ(Lock(site, "/dav/doc.txt").out, Reply("423 Locked", "Locked"));
  const std::string own = TokenOf(Lock(site, "/dav/own.txt").out);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(Lock(site, "/dav/own.txt", {}, SharedLockInfo("x")).out,
            Reply("423 Locked", "Locked"));

  ProcessResult refreshed =
      Lock(site, "/dav/doc.txt",
           {{"HTTP_IF", "(<" + a + ">)"}, {"HTTP_TIMEOUT", "Second-60"}}, "");
  EXPECT_EQ(StatusOf(refreshed), 200) << refreshed.out;
  EXPECT_NE(refreshed.out.find("<D:lockscope><D:shared/></D:lockscope>"),
            std::string::npos);
  EXPECT_NE(refreshed.out.find("<D:timeout>Second-60</D:timeout>"),
            std::string::npos);

  // UNLOCK of one: its token names nothing now, the other's still binds.
  EXPECT_EQ(StatusOf(Unlock(site, "/dav/doc.txt", a)), 204);
  EXPECT_EQ(StatusOf(Put(site, "/dav/doc.txt", "x", "(<" + a + ">)")), 412);
  EXPECT_EQ(Put(site, "/dav/doc.txt", "x").out, Reply("423 Locked", "Locked"));
  EXPECT_EQ(StatusOf(Put(site, "/dav/doc.txt", "b again", "(<" + b + ">)")),
            201);
  props = LockProperties(site, "/dav/doc.txt");
  EXPECT_EQ(props.find(a), std::string::npos) << props;
  EXPECT_NE(props.find(active(b, "0", "two", "Infinite")), std::string::npos)
      << props;
  EXPECT_EQ(StatusOf(Unlock(site, "/dav/doc.txt", b)), 204);
  EXPECT_EQ(StatusOf(Put(site, "/dav/doc.txt", "free")), 201);
}

}  // namespace
}  // namespace folvane::testing
