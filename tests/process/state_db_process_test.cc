// Locks that outlive a request: several folvane processes over one state
// database, with the exact bytes each one writes. The test process takes
// part through a DatabaseLockTable of its own, as one more process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "state/database_lock_table.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "util/unique_fd.h"

namespace folvane::testing {
namespace {

const LockInstant kT0 = LockClockNow();

std::string Reply(const std::string& status_line, const std::string& body) {
  return "Status: " + status_line +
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

// folvane with a pipe as standard input, for a body sent a piece at a time.
struct Running {
  pid_t pid = -1;
  int body = -1;  // the write end of standard input
};

Running Spawn(const std::map<std::string, std::string>& env) {
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string bin = FOLVANE_BINARY;
  char* argv[] = {bin.data(), nullptr};
  Running r;
  if (posix_spawn(&r.pid, bin.c_str(), &actions, nullptr, argv, envp.data()) !=
      0) {
    r.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  r.body = in[1];
  return r;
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
  Result<LockToken> tok = table.CreateLock(kT0, "/f.txt", -1, "", true);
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
    EXPECT_FALSE(table.Find(*tok)->held);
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
  Result<LockToken> tok = table.CreateLock(kT0, "/f.txt", -1, "", true);
  ASSERT_TRUE(tok.Ok());

  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token ? "holding the lock" : "a temporary lock");
    std::map<std::string, std::string> env =
        site.Env("PUT", with_token ? "/dav/f.txt" : "/dav/g.txt");
    env["CONTENT_LENGTH"] = "1000000";
    if (with_token) env["HTTP_IF"] = "(<" + *tok + ">)";
    Running p = Spawn(env);
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(WriteFully(p.body, "xxxx", 4));
    if (with_token) {
      EXPECT_TRUE(WaitFor([&] { return table.Find(*tok)->held; }));
      EXPECT_EQ(table.RemoveLock(kT0, *tok).Kind(), ErrorKind::Locked);
    } else {
      EXPECT_TRUE(WaitFor([&] { return table.Size() == 2; }));
      EXPECT_EQ(table.CreateLock(kT0, "/g.txt", -1, "", true).Error().Kind(),
                ErrorKind::Locked);
    }
    ::kill(p.pid, SIGKILL);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    ::close(p.body);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  Result<LockToken> g = table.CreateLock(kT0, "/g.txt", -1, "", true);
  EXPECT_TRUE(g.Ok());
  EXPECT_FALSE(table.Find(*tok)->held);
  EXPECT_TRUE(table.RemoveLock(kT0, *tok).Ok());
  EXPECT_EQ(site.dir.ReadFile("tree/f.txt"), "old");
}

}  // namespace
}  // namespace folvane::testing
