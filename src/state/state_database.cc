#include "state/state_database.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "store/path_clean.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

// The schema of version 1. The locks table mirrors LockRecord; process is
// set on a temporary lock (the request that owns it), holder while a
// request holds the lock. Both name a process as "boot-id pid start-time",
// so that a process that no longer runs is recognised and its marks are
// undone. The partial indexes keep expiry and the check of those marks
// from reading every lock.
constexpr const char* kSchemaV1 =
    "CREATE TABLE schema_version(version INTEGER NOT NULL);"
    "CREATE TABLE token_counter(value INTEGER NOT NULL);"
    "CREATE TABLE locks("
    " token TEXT PRIMARY KEY,"
    " root TEXT NOT NULL UNIQUE,"
    " zero_depth INTEGER NOT NULL,"
    " duration_ns INTEGER NOT NULL,"
    " owner_xml TEXT NOT NULL,"
    " expiry_ns INTEGER,"
    " process TEXT,"
    " holder TEXT);"
    "CREATE INDEX locks_expiry ON locks(expiry_ns)"
    " WHERE expiry_ns IS NOT NULL;"
    "CREATE INDEX locks_marked ON locks(token)"
    " WHERE process IS NOT NULL OR holder IS NOT NULL;";

// Version 2: dead properties. The key is the resource path with the name,
// so one resource's rows and a tree's rows (a path range) are read in one
// index scan; dev and ino are the file's identity when it was set (0 until
// the next read binds it, after a copy, move or replacement by the server).
// seq records the order in which properties were first set; replies read
// them in key order, which needs no sort.
constexpr const char* kSchemaV2 =
    "CREATE TABLE dead_props("
    " path TEXT NOT NULL,"
    " ns TEXT NOT NULL,"
    " local TEXT NOT NULL,"
    " dev INTEGER NOT NULL,"
    " ino INTEGER NOT NULL,"
    " seq INTEGER NOT NULL,"
    " element TEXT NOT NULL,"
    " PRIMARY KEY(path, ns, local)) WITHOUT ROWID;"
    "UPDATE schema_version SET version = 2;";

// Version 3: a lock held by several requests at once, and the user who
// made it. A hold is a row of its own per request (the process, as above),
// so that the owner's parallel writes each hold the lock and the hold of a
// process that ended is undone alone; the holder column is left unused,
// its marks carried over. principal is the authenticated user, NULL where
// the web server named none.
constexpr const char* kSchemaV3 =
    "CREATE TABLE holds("
    " token TEXT NOT NULL,"
    " process TEXT NOT NULL);"
    "CREATE INDEX holds_token ON holds(token);"
    "ALTER TABLE locks ADD COLUMN principal TEXT;"
    "INSERT INTO holds SELECT token, holder FROM locks"
    " WHERE holder IS NOT NULL;"
    "UPDATE locks SET holder = NULL WHERE holder IS NOT NULL;"
    "UPDATE schema_version SET version = 3;";

// Version 4: the birth of the file a row is bound to (its birth time or
// inode generation, 0 where the file system has neither), beside dev and
// ino. Rows of an older file get NULL: bound before births were kept, they
// take the birth of the file at their path at the next read that finds dev
// and ino matching.
constexpr const char* kSchemaV4 =
    "ALTER TABLE dead_props ADD COLUMN birth INTEGER;"
    "UPDATE schema_version SET version = 4;";

// Version 5: shared locks, so that several locks may have one root. The
// root was unique, which SQLite cannot drop from a table, so the table is
// made anew: root indexed but no longer unique, shared added (0 for the
// exclusive locks of an older file), and the holder column, unused since
// version 3, left out. Tokens, temporary locks and their processes carry
// over as they were; the holds refer to locks by token and stay.
constexpr const char* kSchemaV5 =
    "CREATE TABLE locks_v5("
    " token TEXT PRIMARY KEY,"
    " root TEXT NOT NULL,"
    " zero_depth INTEGER NOT NULL,"
    " duration_ns INTEGER NOT NULL,"
    " owner_xml TEXT NOT NULL,"
    " expiry_ns INTEGER,"
    " process TEXT,"
    " principal TEXT,"
    " shared INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO locks_v5 (token, root, zero_depth, duration_ns, owner_xml,"
    " expiry_ns, process, principal)"
    " SELECT token, root, zero_depth, duration_ns, owner_xml, expiry_ns,"
    " process, principal FROM locks ORDER BY rowid;"
    "DROP TABLE locks;"
    "ALTER TABLE locks_v5 RENAME TO locks;"
    "CREATE INDEX locks_root ON locks(root);"
    "CREATE INDEX locks_expiry ON locks(expiry_ns)"
    " WHERE expiry_ns IS NOT NULL;"
    "CREATE INDEX locks_marked ON locks(token) WHERE process IS NOT NULL;"
    "UPDATE schema_version SET version = 5;";

// The steps from version 1 up, in order; a file of version v takes every
// step past v. A new file takes them all.
struct SchemaStep {
  int64_t version;
  const char* sql;
};
constexpr SchemaStep kSchemaSteps[] = {
    {2, kSchemaV2}, {3, kSchemaV3}, {4, kSchemaV4}, {5, kSchemaV5}};

// Runs the steps past version from, inside the caller's transaction. The
// reads that led here end first: SQLite drops no table (version 5) while a
// statement still reads.
Status RunSchemaSteps(StateDatabase& db, int64_t from) {
  db.ResetStatements();
  for (const SchemaStep& step : kSchemaSteps) {
    if (step.version <= from) continue;
    Status s = db.Exec(step.sql);
    if (!s.Ok()) return s;
  }
  return Status();
}

Status NamedError(std::string_view path, std::string_view what,
                  ErrorKind kind = ErrorKind::IoError) {
  std::string msg = "state database ";
  msg.append(path).append(": ").append(what);
  return Status(kind, std::move(msg));
}

Status NamedErrno(std::string_view path, std::string_view op, int err) {
  std::string what(op);
  what.append(": ").append(std::strerror(err));
  return NamedError(path, what);
}

// The path with every link resolved. A file that does not exist yet is
// resolved through its directory; a link that points nowhere is refused,
// since creating the file would put it wherever the link points.
Result<std::string> ResolveDatabasePath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  int err = errno;
  if (err != ENOENT) return NamedErrno(path, "resolve", err);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    return NamedError(path, "a link to a file that does not exist");
  }
  SplitName split = SplitLastElement(path);
  if (split.base.empty() || split.base == "." || split.base == "..") {
    return NamedError(path, "names a directory, not a file");
  }
  if (::realpath(split.dir.c_str(), buf) == nullptr) {
    return NamedErrno(path, "resolve its directory", errno);
  }
  std::string resolved(buf);
  if (resolved != "/") resolved.push_back('/');
  resolved.append(split.base);
  return resolved;
}

// The file systems whose files other hosts may open too: SQLite's locks and
// its WAL's shared memory work between the processes of one host only, so
// two hosts would each believe they alone hold the file. FUSE is among them
// because a network file system is often mounted through it (and a FUSE
// file system's locks are whatever it makes of them). The name is for the
// message; nullptr for a file system of this host.
const char* NetworkFileSystem(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return nullptr;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969:
      return "NFS";
    case 0x517b:
      return "SMB";
    case 0xff534d42:
      return "CIFS";
    case 0xfe534d42:
      return "SMB2";
    case 0x00c36400:
      return "CephFS";
    case 0x65735546:
      return "FUSE";
    default:
      return nullptr;
  }
}

// Creates a missing file with mode 0600 exactly (the umask could only take
// bits away, but a caller's umask of 0 must not widen it either). An
// existing file is left as it is.
Status CreateIfMissing(const std::string& path) {
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    if (errno == EEXIST) return Status();
    return NamedErrno(path, "create", errno);
  }
  if (::fchmod(fd.Get(), 0600) != 0) return NamedErrno(path, "chmod", errno);
  Status closed = fd.Close();
  if (!closed.Ok()) return NamedError(path, closed.Message());
  return Status();
}

// How long the WAL may grow before a commit empties it: a few dozen lock
// transactions. Longer makes every process's rebuild of the index dearer,
// shorter makes the syncing checkpoint come more often.
constexpr int kWalCheckpointFrames = 128;

// Before the first connection of the process. A process here opens one
// connection and reads a few pages, but by default SQLite sets up, and
// thereby touches, a lookaside pool and a bulk page cache sized for long
// sessions: some fifty pages of fresh memory, which cost a request more than
// its whole transaction. Allocating as needed touches only what is used.
// Refused (harmlessly) if SQLite was already in use.
void ConfigureSqliteOnce() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

ProtectedFiles DatabaseFiles(const std::string& path) {
  ProtectedFiles files;
  Result<std::string> resolved = ResolveDatabasePath(path);
  if (!resolved.Ok()) return files;
  SplitName split = SplitLastElement(*resolved);
  const std::string& dir = split.dir;
  const std::string& base = split.base;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return files;
  files.directory = {static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino)};
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string name = base + suffix;
    files.names.push_back(name);
    if (::stat((dir + "/" + name).c_str(), &st) == 0) {
      files.files.push_back(
          {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
  }
  return files;
}

// After a commit: once the WAL is long, copy it into the database. The
// copy is passive: it never takes the write lock, so no other process waits
// on its syncs. The next writer that finds everything copied, with no reader
// still inside the WAL, starts the WAL from its beginning again, which is
// what keeps every process's rebuild of its index short.
int StateDatabase::OnWalCommit(void*, sqlite3* db, const char* name,
                               int frames) {
  if (frames < kWalCheckpointFrames) return SQLITE_OK;
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                            nullptr);
  return SQLITE_OK;
}

// SQLite's own busy wait sleeps ever longer, up to 100 ms at a time, so
// under many writers a waiting process sleeps through the moments the lock
// is free and loses it to newcomers again and again. Short sleeps of a
// random length keep the wait fair; the timeout stays as set.
int StateDatabase::OnBusy(void* self, int attempt) {
  auto* state = static_cast<StateDatabase*>(self);
  auto now = std::chrono::steady_clock::now();
  if (attempt == 0) state->busy_since_ = now;
  if (now - state->busy_since_ >=
      std::chrono::milliseconds(state->busy_timeout_ms_)) {
    return 0;
  }
  // 0.5 to 2 ms: far below a lock transaction's usual length under load,
  // far above the cost of trying again.
  std::uniform_int_distribution<int> pause(500, 2000);
  std::this_thread::sleep_for(std::chrono::microseconds(pause(state->jitter_)));
  return 1;
}

void StateDatabase::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

void StateStatement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

Result<std::unique_ptr<StateDatabase>> StateDatabase::Open(
    const Options& options) {
  Result<std::string> resolved = ResolveDatabasePath(options.path);
  if (!resolved.Ok()) return resolved.Error();
  const std::string& path = *resolved;

  // The tree is resolved the same way, so that neither a link to the file
  // from inside the tree nor a link to the tree from the file's side hides
  // that the two overlap.
  std::string root = options.served_root.empty() ? "." : options.served_root;
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) {
    return NamedErrno(options.path, "resolve the served tree " + root, errno);
  }
  if (IsAtOrBelow(buf, path)) {
    return NamedError(options.path,
                      "lies inside the served tree " + std::string(buf));
  }

  if (const char* fs = NetworkFileSystem(SplitLastElement(path).dir)) {
    return NamedError(
        path,
        std::string("lies on a network file system (") + fs +
            "), where SQLite cannot keep the hosts sharing it apart;"
            " name a PostgreSQL database instead, as"
            " FOLVANE_STATE_DB=postgresql:///folvane?host=/run/postgresql");
  }
  Status created = CreateIfMissing(path);
  if (!created.Ok()) return created;

  ConfigureSqliteOnce();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  auto db = std::make_unique<StateDatabase>(Key{}, raw, path);
  if (rc != SQLITE_OK) return db->Failure(rc);
  if (sqlite3_db_readonly(raw, "main") == 1) {
    return NamedError(path, "not writable");
  }
  sqlite3_extended_result_codes(raw, 1);
  // Every request is a process of its own, and SQLite rebuilds the WAL's
  // index from the whole WAL in a process that opens the file alone, which
  // is nearly every one. So the WAL is kept short: no checkpoint at close
  // (it would sync the file twice on every request's way out), and instead
  // a checkpoint that empties the WAL once it has kWalCheckpointFrames.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db->busy_timeout_ms_ = options.busy_timeout_ms;
  db->jitter_.seed(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(
          std::chrono::steady_clock::now().time_since_epoch().count()));
  sqlite3_wal_hook(raw, &StateDatabase::OnWalCommit, db.get());
  sqlite3_busy_handler(raw, &StateDatabase::OnBusy, db.get());

  // In WAL mode NORMAL loses at most the last commits on a power cut, never
  // the file; a lock is worth less than an fsync on every request. This
  // only sets the connection, it writes nothing.
  Status sync = db->Exec("PRAGMA synchronous=NORMAL");
  if (!sync.Ok()) return sync;
  // The schema first, reading only: a file that is not a database, or not
  // ours, must be refused before anything is written to it (even the
  // switch to WAL rewrites its header).
  Status schema = db->CheckSchema(options.counter_start);
  if (!schema.Ok()) return schema;
  Status wal = db->UseWal();
  if (!wal.Ok()) return wal;
  return db;
}

StateDatabase::~StateDatabase() = default;

Status StateDatabase::UseWal() {
  Result<StateStatement> mode = Prepare("PRAGMA journal_mode");
  if (!mode.Ok()) return mode.Error();
  Result<bool> row = mode->Step();
  if (!row.Ok()) return row.Error();
  if (*row && mode->Text(0) == "wal") return Status();
  ResetStatements();  // the switch needs no read in progress
  Result<StateStatement> wal = Prepare("PRAGMA journal_mode=WAL");
  if (!wal.Ok()) return wal.Error();
  row = wal->Step();
  if (!row.Ok()) return row.Error();
  if (!*row || wal->Text(0) != "wal") {
    return NamedError(path_, "cannot be put in WAL mode");
  }
  return Status();
}

Status StateDatabase::CheckSchema(uint64_t counter_start) {
  // Read without the write lock first: the common case is a file that is
  // set up already, and then opening never waits for another writer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<StateStatement> tables = Prepare(
        "SELECT count(*), (SELECT count(*) FROM sqlite_master"
        " WHERE type = 'table' AND name = 'schema_version')"
        " FROM sqlite_master");
    if (!tables.Ok()) return tables.Error();
    Result<bool> row = tables->Step();
    if (!row.Ok()) return row.Error();
    int64_t objects = tables->Int(0);
    bool versioned = tables->Int(1) == 1;
    if (versioned) {
      Result<StateStatement> version =
          Prepare("SELECT version FROM schema_version");
      if (!version.Ok()) return version.Error();
      Result<bool> vrow = version->Step();
      if (!vrow.Ok()) return vrow.Error();
      if (!*vrow) return NamedError(path_, "no schema version recorded");
      int64_t v = version->Int(0);
      if (v >= 1 && v < kStateSchemaVersion) {
        version->Reset();
        return Migrate();
      }
      if (v != kStateSchemaVersion) {
        return NamedError(path_, "unknown schema version " + std::to_string(v));
      }
      return Status();
    }
    if (objects != 0) return NamedError(path_, "unknown schema");
    if (attempt == 1) break;

    // A new, empty file: set it up under the write lock. Another process
    // may have done so meanwhile, so look again inside the transaction.
    // Small pages: every request process rebuilds the WAL's index, which
    // means reading and checksumming every page in the WAL, and a lock
    // transaction changes a handful of pages with a few dozen bytes each.
    // The size can only be set before the file's first write (the switch to
    // WAL is one), and not while the read above is open.
    ResetStatements();
    Status paged = Exec("PRAGMA page_size=1024");
    if (!paged.Ok()) return paged;
    // WAL first, so that setting up costs no more syncs than a lock does.
    Status wal = UseWal();
    if (!wal.Ok()) return wal;
    Result<StateTransaction> txn = StateTransaction::Begin(*this);
    if (!txn.Ok()) return txn.Error();
    Result<StateStatement> again =
        Prepare("SELECT count(*) FROM sqlite_master");
    if (!again.Ok()) return again.Error();
    Result<bool> arow = again->Step();
    if (!arow.Ok()) return arow.Error();
    if (again->Int(0) == 0) {
      Status made = Exec(kSchemaV1);
      if (!made.Ok()) return made;
      made = RunSchemaSteps(*this, 1);
      if (!made.Ok()) return made;
      Result<StateStatement> seed =
          Prepare("INSERT INTO schema_version VALUES (?1)");
      if (!seed.Ok()) return seed.Error();
      Status s = seed->Bind(1, kStateSchemaVersion).Run();
      if (!s.Ok()) return s;
      Result<StateStatement> counter =
          Prepare("INSERT INTO token_counter VALUES (?1)");
      if (!counter.Ok()) return counter.Error();
      s = counter->Bind(1, static_cast<int64_t>(counter_start)).Run();
      if (!s.Ok()) return s;
    }
    Status committed = txn->Commit();
    if (!committed.Ok()) return committed;
  }
  return NamedError(path_, "schema could not be read");
}

Status StateDatabase::Migrate() {
  Result<StateTransaction> txn = StateTransaction::Begin(*this);
  if (!txn.Ok()) return txn.Error();
  // Another process may have migrated the file meanwhile.
  Result<StateStatement> version =
      Prepare("SELECT version FROM schema_version");
  if (!version.Ok()) return version.Error();
  Result<bool> row = version->Step();
  if (!row.Ok()) return row.Error();
  if (!*row) return NamedError(path_, "no schema version recorded");
  int64_t v = version->Int(0);
  version->Reset();
  if (v >= 1 && v < kStateSchemaVersion) {
    Status made = RunSchemaSteps(*this, v);
    if (!made.Ok()) return made;
  } else if (v != kStateSchemaVersion) {
    return NamedError(path_, "unknown schema version " + std::to_string(v));
  }
  return txn->Commit();
}

void StateDatabase::ResetStatements() {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_.get(), nullptr);
       stmt != nullptr; stmt = sqlite3_next_stmt(db_.get(), stmt)) {
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
  }
}

Status StateDatabase::Exec(const char* sql) {
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status() : Failure(rc);
}

Result<StateStatement> StateDatabase::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(),
                              static_cast<int>(sql.size()), &stmt, nullptr);
  StateStatement out(this, stmt);
  if (rc != SQLITE_OK) return Failure(rc);
  return out;
}

Status StateDatabase::Failure(int code) const {
  int primary = code & 0xff;
  const char* what =
      db_ != nullptr ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return NamedError(path_, what, ErrorKind::Unavailable);
  }
  return NamedError(path_, what);
}

int64_t StateDatabase::Changes() const { return sqlite3_changes64(db_.get()); }

void StateStatement::NoteBind(int rc) {
  if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
}

StateStatement& StateStatement::Bind(int index, int64_t value) {
  NoteBind(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}

// The 64-bit length: a cast to int would wrap past 2 GiB and bind a
// shorter text, or a negative length (read as up to the first NUL). SQLite
// refuses what passes its own length limit with SQLITE_TOOBIG.
StateStatement& StateStatement::Bind(int index, std::string_view text) {
  NoteBind(sqlite3_bind_text64(stmt_.get(), index, text.data(),
                               static_cast<sqlite3_uint64>(text.size()),
                               SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

StateStatement& StateStatement::BindNull(int index) {
  NoteBind(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

Result<bool> StateStatement::Step() {
  if (bind_failure_ != 0) return db_->Failure(bind_failure_);
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->Failure(rc);
}

Status StateStatement::Run() {
  for (;;) {
    Result<bool> row = Step();
    if (!row.Ok()) return row.Error();
    if (!*row) return Status();
  }
}

void StateStatement::Reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  bind_failure_ = 0;
}

bool StateStatement::IsNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

int64_t StateStatement::Int(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::string StateStatement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
  int size = sqlite3_column_bytes(stmt_.get(), column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(size));
}

// The level can only change outside a transaction, so it is set before
// BEGIN and set back after the end. FULL in WAL mode syncs the WAL at the
// commit: the one sync that makes the commit outlive a power cut.
Result<StateTransaction> StateTransaction::Begin(StateDatabase& db,
                                                 Durability durability) {
  bool durable = durability == Durability::Durable;
  if (durable) {
    Status full = db.Exec("PRAGMA synchronous=FULL");
    if (!full.Ok()) return full;
  }
  Status s = db.Exec("BEGIN IMMEDIATE");
  if (!s.Ok()) {
    if (durable) db.Exec("PRAGMA synchronous=NORMAL").IgnoreError();
    return s;
  }
  return StateTransaction(&db, durable);
}

StateTransaction::~StateTransaction() {
  if (db_ != nullptr) db_->Exec("ROLLBACK").IgnoreError();
  EndDurable();
}

void StateTransaction::EndDurable() {
  if (!durable_ || db_ == nullptr) return;
  durable_ = false;
  db_->Exec("PRAGMA synchronous=NORMAL").IgnoreError();
}

Status StateTransaction::Commit() {
  db_->ResetStatements();
  Status s = db_->Exec("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it
  // back, so that a retry never builds on a half-done one.
  if (s.Ok()) {
    EndDurable();
    db_ = nullptr;
  }
  return s;
}

}  // namespace folvane
