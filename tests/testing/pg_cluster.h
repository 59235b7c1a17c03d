#pragma once
// A private PostgreSQL server for the tests, one per run of the test
// binary: started on the first Get(), in a temporary directory, listening
// on a Unix socket only, and stopped by its PID when the binary exits.
// initdb refuses root, so as root the server runs as the postgres user
// (Debian's package makes it). Where it cannot start (no server installed,
// no such user), Get() gives nullptr and Reason() says why, for the test to
// skip with.
//
// Each test takes a schema of its own (NewSchema), named in the URI's
// search_path, so that the tests never see each other's tables and need no
// database of their own (which takes far longer to make). Authentication
// is trust, on a socket no one else knows of.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace folvane::testing {

class PgCluster {
 public:
  // The run's server, started at the first call; nullptr when it cannot be.
  static PgCluster* Get() {
    Instance& i = TheInstance();
    if (!i.tried) {
      i.tried = true;
      auto cluster = std::unique_ptr<PgCluster>(new PgCluster());
      if (cluster->Init(&i.reason)) i.cluster = std::move(cluster);
    }
    return i.cluster.get();
  }
  static const std::string& Reason() { return TheInstance().reason; }

  ~PgCluster() {
    // A child forked by a test (RunUnprivileged) leaves the server alone.
    if (::getpid() != owner_) return;
    Stop();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
      }
    }
  }

  const std::string& SocketDir() const { return socket_dir_; }
  // The URI of the test database with schema first on the search path.
  std::string Uri(const std::string& schema) const {
    return "postgresql://postgres@/folvane_test?host=" + socket_dir_ +
           "&options=-csearch_path%3D" + schema;
  }
  // A new, empty schema; its name.
  std::string NewSchema() {
    std::string name =
        "t" + std::to_string(::getpid()) + "_" + std::to_string(++schemas_);
    std::string err = Run("", "CREATE SCHEMA " + name);
    if (!err.empty()) ADD_FAILURE() << err;
    return name;
  }
  // Runs sql with schema on the search path, through a connection of the
  // test's own; the rows as "a|b" lines, or "error: ..." on failure.
  std::string Query(const std::string& schema, const std::string& sql) {
    std::string out;
    std::string err = Run(schema, sql, &out);
    return err.empty() ? out : "error: " + err;
  }

  // Stops the server (fast shutdown) and waits for it to end.
  bool Stop() {
    if (pid_ <= 0) return true;
    if (watchdog_ > 0) {
      ::kill(watchdog_, SIGKILL);
      ::waitpid(watchdog_, nullptr, 0);
      watchdog_ = -1;
    }
    ::kill(pid_, SIGINT);
    bool ended = WaitEnded(pid_, 30000);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ended = WaitEnded(pid_, 10000);
    }
    pid_ = -1;
    return ended;
  }
  // Starts it again on the same data; false when it does not answer.
  bool Start(std::string* reason) {
    if (pid_ > 0) return true;
    std::string log = dir_ + "/server.log";
    pid_ = Spawn({bin_ + "/postgres", "-D", data_, "-k", socket_dir_, "-c",
                  "listen_addresses=", "-c", "fsync=off", "-c",
                  "full_page_writes=off", "-c", "max_connections=200"},
                 log);
    if (pid_ <= 0) {
      *reason = "could not start postgres";
      return false;
    }
    Watch();
    std::string conninfo =
        "host=" + socket_dir_ + " user=postgres dbname=postgres";
    for (int i = 0; i < 300; ++i) {
      if (PQping(conninfo.c_str()) == PQPING_OK) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *reason = "postgres exited: " + Tail(log);
        return false;
      }
      ::usleep(100000);
    }
    *reason = "postgres did not answer within 30 s: " + Tail(log);
    Stop();
    return false;
  }

 private:
  struct Instance {
    bool tried = false;
    std::unique_ptr<PgCluster> cluster;
    std::string reason;
  };
  static Instance& TheInstance() {
    static Instance instance;
    return instance;
  }

  PgCluster() : owner_(::getpid()) {}

  bool Init(std::string* reason) {
    bin_ = FindBinDir();
    if (bin_.empty()) {
      *reason = "no PostgreSQL server installed (apt-get install postgresql)";
      return false;
    }
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) {
        *reason =
            "running as root, and there is no postgres user to run the"
            " server as";
        return false;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    char tmpl[] = "/tmp/folvane-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *reason = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    dir_ = tmpl;
    data_ = dir_ + "/data";
    socket_dir_ = dir_ + "/sock";
    ::chmod(dir_.c_str(), 0755);
    ::mkdir(socket_dir_.c_str(), 0755);
    if (::geteuid() == 0 && (::chown(dir_.c_str(), uid_, gid_) != 0 ||
                             ::chown(socket_dir_.c_str(), uid_, gid_) != 0)) {
      *reason = std::string("chown: ") + std::strerror(errno);
      return false;
    }
    std::string log = dir_ + "/initdb.log";
    pid_t init = Spawn({bin_ + "/initdb", "-D", data_, "-U", "postgres", "-A",
                        "trust", "--no-sync", "--no-locale", "-E", "UTF8"},
                       log);
    int status = 0;
    if (init <= 0 || !WaitEnded(init, 120000, &status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      *reason = "initdb failed: " + Tail(log);
      return false;
    }
    if (!Start(reason)) return false;
    std::string err =
        Run("", "CREATE DATABASE folvane_test", nullptr, "postgres");
    if (!err.empty()) {
      *reason = "CREATE DATABASE: " + err;
      return false;
    }
    return true;
  }

  // A test binary that dies (a crash, a closed pipe) runs no destructor:
  // a process of its own waits for the end of a pipe whose other end only
  // the test binary holds, and then stops the server by its PID.
  void Watch() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t server = pid_;
    watchdog_ = ::fork();
    if (watchdog_ == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) != 0 && errno == EINTR) {
      }
      ::kill(server, SIGINT);
      for (int i = 0; i < 300 && ::kill(server, 0) == 0; ++i) ::usleep(100000);
      std::string cmd = "rm -rf '" + dir_ + "'";
      ::_exit(std::system(cmd.c_str()) == 0 ? 0 : 1);
    }
    ::close(fds[0]);
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = fds[1];
  }

  // The bin directory of the newest server installed.
  static std::string FindBinDir() {
    std::vector<std::string> found;
    if (DIR* d = ::opendir("/usr/lib/postgresql")) {
      while (struct dirent* e = ::readdir(d)) {
        std::string bin =
            std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
        if (e->d_name[0] != '.' &&
            ::access((bin + "/postgres").c_str(), X_OK) == 0 &&
            ::access((bin + "/initdb").c_str(), X_OK) == 0) {
          found.push_back(bin);
        }
      }
      ::closedir(d);
    }
    if (found.empty()) return "";
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) {
                return std::atoi(a.c_str() + 20) < std::atoi(b.c_str() + 20);
              });
    return found.back();
  }

  // Starts argv as the server's user, output to log; its PID, or -1.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setsid();  // out of the test's process group and its signals
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
      ::_exit(126);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  static bool WaitEnded(pid_t pid, int timeout_ms, int* status = nullptr) {
    int st = 0;
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        if (status != nullptr) *status = st;
        return true;
      }
      ::usleep(20000);
    }
    return false;
  }

  static std::string Tail(const std::string& path) {
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) return "(no log)";
    return text->size() > 600 ? text->substr(text->size() - 600) : *text;
  }

  // Runs sql on a connection of its own; "" or the error.
  std::string Run(const std::string& schema, const std::string& sql,
                  std::string* out = nullptr,
                  const std::string& db = "folvane_test") {
    std::string conninfo =
        "host=" + socket_dir_ + " user=postgres dbname=" + db;
    if (!schema.empty()) conninfo += " options=-csearch_path=" + schema;
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::string err;
    if (PQstatus(conn) != CONNECTION_OK) {
      err = PQerrorMessage(conn);
    } else {
      PGresult* r = PQexec(conn, sql.c_str());
      ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        err = PQresultErrorMessage(r);
      } else if (out != nullptr) {
        for (int i = 0; i < PQntuples(r); ++i) {
          for (int j = 0; j < PQnfields(r); ++j) {
            out->append(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
            out->append(j + 1 < PQnfields(r) ? "|" : "\n");
          }
        }
      }
      PQclear(r);
    }
    PQfinish(conn);
    return err;
  }

  const pid_t owner_;
  std::string bin_, dir_, data_, socket_dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  pid_t watchdog_ = -1;
  int watch_fd_ = -1;
  int schemas_ = 0;
};

// Skips the current test when the run has no server.
#define FOLVANE_NEED_POSTGRES()                              \
  if (::folvane::testing::PgCluster::Get() == nullptr) {     \
    GTEST_SKIP() << "no PostgreSQL: "                        \
                 << ::folvane::testing::PgCluster::Reason(); \
  }

}  // namespace folvane::testing
