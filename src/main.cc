// folvane: a WebDAV server run as a CGI program, one process per request,
// or, started on a listening socket, as a resident FastCGI responder. The
// environment (a request's parameters, for a responder) names the served
// tree and the URL prefix; the request comes in the CGI meta-variables and
// on standard input (or in FastCGI records), the response goes to standard
// output (or back in records). The only report of a failure is one dated
// line on standard error (the request's STDERR stream) and a nonzero exit
// status (application status).

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dav/collection_page.h"
#include "dav/dav_service.h"
#include "fastcgi/worker.h"
#include "gateway/cgi_gateway.h"
#include "locking/memory_lock_table.h"
#include "media/extension_lookup.h"
#include "postgres/pg_connection.h"
#include "postgres/pg_lock_table.h"
#include "postgres/pg_property_store.h"
#include "state/database_lock_table.h"
#include "state/database_property_store.h"
#include "state/state_connection.h"
#include "store/directory_store.h"

extern char** environ;

namespace folvane {
namespace {

// How long a request waits for another process's lock operation before it
// answers 503. Lock transactions take well under a millisecond, so two
// seconds means the file is stuck, not merely in demand.
constexpr int kStateBusyTimeoutMs = 2000;

void ReportFailure(OutputChannel& err, const std::string& text) {
  std::time_t now = std::time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  err.WriteAll(line).IgnoreError();
}

// What a process keeps from one request to the next: the media-type
// lookups and, with a state database, its open connection (statements
// prepared) with the lock table and the property store over it. A CGI
// process serves one request with it; a responder, many.
class Server {
 public:
  // Serves the request whose environment is env, its body read from body,
  // its reply written to out. A failure is told on err (dated) and makes
  // the result false.
  bool Serve(const EnvMap& env, BodySource& body, OutputChannel& out,
             OutputChannel& err) {
    err_ = &err;
    std::string_view root = EnvValue(env, "FOLVANE_DIR");
    if (root.empty()) root = EnvValue(env, "DOCUMENT_ROOT");
    std::string prefix(EnvValue(env, "FOLVANE_URL_PREFIX"));
    if (prefix.empty()) prefix = std::string(EnvValue(env, "SCRIPT_NAME"));

    // Without a state database locks live for one request, in a table of
    // its own. With one they are shared by every request; the lock table
    // and the property store share the process's one connection, which
    // opens the file (or connects to PostgreSQL) only when a request first
    // uses a lock or a property.
    std::string_view state_db = EnvValue(env, "FOLVANE_STATE_DB");
    std::optional<MemoryLockTable> memory_locks;
    LockTable* locks = nullptr;
    DeadPropertyStore* dead_properties = nullptr;
    if (state_db.empty()) {
      locks = &memory_locks.emplace(LockTable::UnixSecondsNow());
    } else {
      State& state = StateFor(state_db, root);
      state.StartRequest();
      locks = &state.Locks();
      dead_properties = &state.Properties();
    }
    DirectoryStore store(root);
    // No request reaches a database file's files, whatever links the tree
    // holds.
    if (!state_db.empty() && !IsPostgresUri(state_db)) {
      store.Protect(DatabaseFiles(std::string(state_db)));
    }
    DavService service(std::move(prefix), store, *locks, LockClockNow,
                       dead_properties, &media_types_);
    service.ServeCollectionPages(
        BrowserSettingEnables(EnvValue(env, "FOLVANE_BROWSER")));
    Status s = ServeCgiRequest(env, body, service, out, err);
    // An open read would keep the database's log from being emptied while
    // the process waits for its next request.
    if (state_) state_->EndRequest();
    if (!s.Ok()) {
      ReportFailure(err, s.Message());
      return false;
    }
    return true;
  }

  // Before each request of a responder: what the host's media-type files
  // say may have changed since the last. Looking costs a stat of each of
  // them, so it is done at most once a second: a changed file is heeded
  // within a second, as a new process would.
  void RenewMediaTypes() {
    const auto now = std::chrono::steady_clock::now();
    if (media_checked_ && now - *media_checked_ < std::chrono::seconds(1)) {
      return;
    }
    media_checked_ = now;
    media_types_.RenewIfFilesChanged();
  }

 private:
  // The state of one database, a SQLite file or a PostgreSQL URI.
  struct State {
    State(std::string_view db, std::string_view tree) : db(db), tree(tree) {}
    virtual ~State() = default;
    virtual void StartRequest() = 0;
    virtual void EndRequest() = 0;
    virtual LockTable& Locks() = 0;
    virtual DeadPropertyStore& Properties() = 0;
    std::string db;
    std::string tree;
  };
  struct SqliteState : State {
    SqliteState(StateDatabase::Options options, Server& server)
        : State(options.path, options.served_root),
          connection(std::move(options),
                     [&server](const std::string& text) {
                       ReportFailure(*server.err_, text);
                     }),
          locks(connection),
          properties(connection) {}
    void StartRequest() override { connection.StartRequest(); }
    void EndRequest() override { connection.EndSharedRead(); }
    LockTable& Locks() override { return locks; }
    DeadPropertyStore& Properties() override { return properties; }
    StateConnection connection;
    DatabaseLockTable locks;
    DatabasePropertyStore properties;
  };
  struct PostgresState : State {
    PostgresState(std::string_view uri, std::string_view tree, Server& server)
        : State(uri, tree),
          connection({std::string(uri), kStateBusyTimeoutMs, false},
                     [&server](const std::string& text) {
                       ReportFailure(*server.err_, text);
                     }),
          locks(connection),
          properties(connection) {}
    void StartRequest() override { connection.StartRequest(); }
    void EndRequest() override {}
    LockTable& Locks() override { return locks; }
    DeadPropertyStore& Properties() override { return properties; }
    PgConnection connection;
    PgLockTable locks;
    PgPropertyStore properties;
  };

  // The state for this database and tree, kept while requests name the
  // same ones (they do, but for a responder shared by several sites).
  State& StateFor(std::string_view db, std::string_view root) {
    if (!state_ || state_->db != db || state_->tree != root) {
      state_.reset();
      if (IsPostgresUri(db)) {
        state_ = std::make_unique<PostgresState>(db, root, *this);
      } else {
        StateDatabase::Options options;
        options.path = std::string(db);
        options.served_root = std::string(root);
        options.counter_start = LockTable::UnixSecondsNow();
        options.busy_timeout_ms = kStateBusyTimeoutMs;
        state_ = std::make_unique<SqliteState>(std::move(options), *this);
      }
    }
    return *state_;
  }

  ExtensionLookup media_types_;
  std::optional<std::chrono::steady_clock::time_point> media_checked_;
  std::unique_ptr<State> state_;
  // The current request's STDERR, where the connection's failures go.
  OutputChannel* err_ = nullptr;
};

int Run() {
  EnvMap env = ReadEnvironment(environ);
  FdChannel warnings(STDERR_FILENO, "/dev/stderr");
  Server server;
  const int listener = FastCgiListener(env);
  if (listener < 0) {
    FdBodySource input(STDIN_FILENO);
    FdChannel out(STDOUT_FILENO, "/dev/stdout");
    return server.Serve(env, input, out, warnings) ? 0 : 1;
  }
  auto handler = [&](const EnvMap& params, BodySource& body, OutputChannel& out,
                     OutputChannel& err) -> uint32_t {
    // The web server's parameters are the request's environment; the
    // process's own settings stand in for the ones they leave out, as a
    // web server's settings for its responder are given (bin-environment,
    // a unit's Environment=).
    EnvMap request_env = params;
    for (const auto& [name, value] : env) {
      if (name.compare(0, 8, "FOLVANE_") == 0) request_env.emplace(name, value);
    }
    server.RenewMediaTypes();
    return server.Serve(request_env, body, out, err) ? 0 : 1;
  };
  return RunFastCgi(listener, env, handler, [&](const std::string& text) {
    ReportFailure(warnings, text);
  });
}

}  // namespace
}  // namespace folvane

int main() { return folvane::Run(); }
