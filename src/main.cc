// folvane: a WebDAV server run as a CGI program, one process per request.
// The environment names the served tree and the URL prefix; the request
// comes in the CGI meta-variables and on standard input, the response goes
// to standard output. The only report of a failure is one dated line on
// standard error before exit status 1.

#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "dav/dav_service.h"
#include "gateway/cgi_gateway.h"
#include "locking/memory_lock_table.h"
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

void ReportFailure(const std::string& text) {
  std::time_t now = std::time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteFully(STDERR_FILENO, line.data(), line.size());
}

int Run() {
  EnvMap env = ReadEnvironment(environ);
  std::string_view root = EnvValue(env, "FOLVANE_DIR");
  if (root.empty()) root = EnvValue(env, "DOCUMENT_ROOT");
  std::string prefix(EnvValue(env, "FOLVANE_URL_PREFIX"));
  if (prefix.empty()) prefix = std::string(EnvValue(env, "SCRIPT_NAME"));

  // Without a state database locks live as long as this process, that is
  // for one request. With one they are shared by every request; the lock
  // table and the property store share the process's one connection, which
  // opens the file only when a request first uses a lock or a property.
  std::string_view state_db = EnvValue(env, "FOLVANE_STATE_DB");
  std::optional<MemoryLockTable> memory_locks;
  std::optional<StateConnection> connection;
  std::optional<DatabaseLockTable> database_locks;
  std::optional<DatabasePropertyStore> database_properties;
  LockTable* locks = nullptr;
  DeadPropertyStore* dead_properties = nullptr;
  if (state_db.empty()) {
    locks = &memory_locks.emplace(LockTable::UnixSecondsNow());
  } else {
    StateDatabase::Options options;
    options.path = std::string(state_db);
    options.served_root = std::string(root);
    options.counter_start = LockTable::UnixSecondsNow();
    options.busy_timeout_ms = kStateBusyTimeoutMs;
    connection.emplace(std::move(options), ReportFailure);
    dead_properties = &database_properties.emplace(*connection);
    locks = &database_locks.emplace(*connection);
  }
  DirectoryStore store(root);
  // No request reaches the database's files, whatever links the tree holds.
  if (!state_db.empty()) store.Protect(DatabaseFiles(std::string(state_db)));
  DavService service(std::move(prefix), store, *locks, LockClockNow,
                     dead_properties);
  FdChannel out(STDOUT_FILENO, "/dev/stdout");
  FdChannel warnings(STDERR_FILENO, "/dev/stderr");
  Status s = ServeCgiRequest(env, STDIN_FILENO, service, out, warnings);
  if (!s.Ok()) {
    ReportFailure(s.Message());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace folvane

int main() { return folvane::Run(); }
