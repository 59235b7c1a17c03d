#pragma once
// StateDatabase: the one SQLite file in which the server keeps the state
// that outlives a request (the locks and the dead properties). Every request
// process opens it anew, so opening is short: no schema work unless the file is
// new.
//
// Safety rules of the file, all checked by Open:
//   - it never lies inside the served tree, links resolved, so no client can
//     read or overwrite it through WebDAV;
//   - a missing file is created with mode 0600; an existing file is never
//     deleted, truncated or replaced, whatever state it is in: a file that
//     is not a database, is read-only or carries a schema this program does
//     not know is refused, and the caller answers 500;
//   - WAL mode, so readers never wait for a writer, and a busy timeout, so a
//     writer waits a bounded time and then gives Unavailable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "store/directory_store.h"
#include "util/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace folvane {

// The schema this program reads and writes; a file with another is refused.
// Version 1 held the locks; 2 adds the dead properties; 3 the holds of
// several requests at once and the user who made a lock; 4 the birth of the
// file a property belongs to; 5 the scope of a lock, shared or exclusive. A
// file of an older version is brought up to date when opened, one step
// after another.
inline constexpr int64_t kStateSchemaVersion = 5;

class StateStatement;

// The database's file and those SQLite keeps beside it (-wal, -shm,
// -journal), for the store to refuse: the identities of those that exist
// now, and the directory and names where the others would appear. Links in
// path are resolved as Open resolves them. Empty when the directory cannot
// be resolved (Open then fails too, and nothing is served from it).
ProtectedFiles DatabaseFiles(const std::string& path);

class StateDatabase {
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Options {
    std::string path;         // as the environment gives it
    std::string served_root;  // the tree the file must stay out of
    // The token counter's first value in a new database (the Unix time).
    uint64_t counter_start = 0;
    int busy_timeout_ms = 2000;
  };

  // Opens or creates the database. Errors (IoError, Unavailable when the
  // file stayed busy while a new one was being set up) carry a message that
  // names the file.
  static Result<std::unique_ptr<StateDatabase>> Open(const Options& options);

  // Only Open makes one: no one else can name the key.
  StateDatabase(Key, sqlite3* db, std::string path)
      : db_(db), path_(std::move(path)) {}
  ~StateDatabase();
  StateDatabase(const StateDatabase&) = delete;
  StateDatabase& operator=(const StateDatabase&) = delete;

  // The resolved path of the file.
  const std::string& Path() const { return path_; }

  // Runs statements without results (schema, BEGIN, COMMIT, ...).
  Status Exec(const char* sql);
  // A prepared statement; Internal for SQL this program got wrong.
  Result<StateStatement> Prepare(std::string_view sql);
  // Ends the reads of every statement still stepping, which COMMIT
  // refuses to run beside; their rows are not needed past that point.
  void ResetStatements();
  // Turns a SQLite result code into a Status naming the file: the busy
  // codes are Unavailable, everything else IoError.
  Status Failure(int code) const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  Status CheckSchema(uint64_t counter_start);
  // Brings a file of an older version up to this program's version.
  Status Migrate();
  // Switches the file to WAL unless it is in it already.
  Status UseWal();
  // SQLite's hook after each commit; self is the StateDatabase.
  static int OnWalCommit(void* self, sqlite3* db, const char* name, int frames);
  // SQLite's call while the file is locked: waits a little and says whether
  // to try again.
  static int OnBusy(void* self, int attempt);

  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
  int busy_timeout_ms_ = 0;
  std::chrono::steady_clock::time_point busy_since_;
  std::minstd_rand jitter_;
};

// One prepared statement, finalized when it dies. Bind indexes count from 1.
// A bind that fails (a text longer than SQLite takes, say) is kept, and the
// next Step or Run returns it without running the statement.
class StateStatement {
 public:
  StateStatement(StateStatement&&) noexcept = default;
  StateStatement& operator=(StateStatement&&) = delete;
  StateStatement(const StateStatement&) = delete;

  StateStatement& Bind(int index, int64_t value);
  StateStatement& Bind(int index, std::string_view text);
  StateStatement& BindNull(int index);
  // True with a row to read, false when done; a failed bind since the last
  // Reset is returned here.
  Result<bool> Step();
  // Steps to the end, ignoring any rows.
  Status Run();
  // Makes the statement ready to run again with new bindings.
  void Reset();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  friend class StateDatabase;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  StateStatement(const StateDatabase* db, sqlite3_stmt* stmt)
      : db_(db), stmt_(stmt) {}
  void NoteBind(int rc);

  const StateDatabase* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  int bind_failure_ = 0;  // the first failed bind's code, 0 for none
};

// How far a commit must have gone when Commit returns. Normal: in the WAL,
// which a power cut may lose (the file stays sound). Durable: synced to
// disk, for a change the client is told is stored.
enum class Durability { Normal, Durable };

// BEGIN IMMEDIATE on construction (Begin), ROLLBACK unless committed. The
// write lock is taken at the start, so that two processes never both read
// "no conflict" and then both write.
class StateTransaction {
 public:
  static Result<StateTransaction> Begin(
      StateDatabase& db, Durability durability = Durability::Normal);
  StateTransaction(StateTransaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        durable_(std::exchange(other.durable_, false)) {}
  StateTransaction& operator=(StateTransaction&&) = delete;
  StateTransaction(const StateTransaction&) = delete;
  ~StateTransaction();

  Status Commit();

 private:
  StateTransaction(StateDatabase* db, bool durable)
      : db_(db), durable_(durable) {}
  // Back to the connection's usual level after a durable transaction.
  void EndDurable();
  StateDatabase* db_;
  bool durable_ = false;
};

}  // namespace folvane
