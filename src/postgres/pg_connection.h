#pragma once
// PgConnection: a process's one connection to a PostgreSQL state database,
// shared by the lock table and the dead-property store over it, for a tree
// that several hosts serve (their SQLite files could not agree). It sits in
// postgres/, above state/ whose interfaces its users answer; only main.cc
// reaches it.
//
//   - It connects on the first call of Ready(), not before: a request that
//     needs neither locks nor properties never connects. A worker keeps it
//     across requests; one that broke (the server restarted) is opened
//     again at the next transaction that finds it so, before anything of
//     that transaction was sent.
//   - The schema is made on first use, with a version, under a
//     transaction-level advisory lock, so several hosts starting at once
//     make it once.
//   - The connection takes a session-level advisory lock on a random key,
//     its holder key, which the database itself drops when the session ends,
//     however the process or its host ended. The rows that tie something to
//     a request (a hold, a temporary lock) carry that key, and a key that no
//     session holds any more marks them dead, on every host alike.
//   - A server that cannot be reached, or that stays busy past the timeout,
//     gives Unavailable (503, nothing changed); every message that names
//     the database names it with its password masked.
//   - Values go and come in binary form: paths are bytes, not text in the
//     database's encoding, and need no escaping.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postgres/libpq.h"
#include "util/status.h"

namespace folvane {

// FOLVANE_STATE_DB names a PostgreSQL database (a connection URI) rather
// than a SQLite file.
bool IsPostgresUri(std::string_view value);
// The URI with the password of its user part and any password parameter
// replaced by "***": what every message shows of it.
std::string MaskedUri(std::string_view uri);
// The passwords a URI holds, as written and percent-decoded: libpq quotes
// parts of a URI it cannot parse in its messages, so each is masked in any
// text that names the database.
std::vector<std::string> UriSecrets(std::string_view uri);

inline constexpr int kPostgresSchemaVersion = 1;

// One result, freed when it dies. Columns of a prepared statement's result
// are binary.
class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result) {}
  int Rows() const { return Pq().PQntuples(result_.get()); }
  bool IsNull(int row, int column) const {
    return Pq().PQgetisnull(result_.get(), row, column) != 0;
  }
  // A binary int8 (or int4, or bool) column; 0 when NULL.
  int64_t Int(int row, int column) const;
  bool Bool(int row, int column) const { return Int(row, column) != 0; }
  // A bytea (or any binary) column as it is.
  std::string Bytes(int row, int column) const;
  // A column of a simple query's text result.
  std::string Text(int row, int column) const { return Bytes(row, column); }
  const PGresult* Raw() const { return result_.get(); }
  // The rows an INSERT, UPDATE or DELETE changed.
  int64_t Affected() const;

 private:
  struct Clear {
    void operator()(PGresult* r) const { Pq().PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

// The parameters of one statement, all in binary form; the SQL casts each
// ($1::bytea, $2::int8, ...) so that its type is known.
class PgParams {
 public:
  PgParams& Int(int64_t v);
  PgParams& Bool(bool v);
  PgParams& Bytes(std::string_view v);
  PgParams& Null();
  // An array of bytea or of int8.
  PgParams& BytesArray(const std::vector<std::string>& values);
  PgParams& IntArray(const std::vector<int64_t>& values);

  int Count() const { return static_cast<int>(values_.size()); }
  const char* const* Values() const;
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  PgParams& Add(std::string bytes, bool null = false);
  std::vector<std::string> values_;
  std::vector<bool> null_;
  std::vector<int> lengths_, formats_;
  mutable std::vector<const char*> pointers_;
};

class PgConnection {
 public:
  struct Options {
    std::string uri;
    int busy_timeout_ms = 2000;
    // Times come from the callers' clocks instead of the server's. Only
    // for tests of fixed instants: hosts whose clocks differ would not
    // agree on expiry.
    bool caller_clock = false;
  };

  // report gets the message of a failure, once per request, for the
  // process's failure line. It may be empty.
  PgConnection(Options options, std::function<void(const std::string&)> report);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Before each request of a process that serves many: a failure is told
  // again in the request that meets it, a connection that could not be
  // made is tried again, and what a failed release left of this
  // connection's marks is taken off.
  void StartRequest();

  // Connected, with the schema checked and the holder key taken. A failure
  // is reported, and kept until the next request.
  Status Ready();
  // This session's holder key; valid once Ready.
  int64_t Holder() const { return holder_; }
  bool CallerClock() const { return options_.caller_clock; }
  // The database as messages name it.
  const std::string& Name() const { return name_; }

  // A prepared statement (prepared on first use on this connection),
  // binary results.
  Result<PgResult> Run(std::string_view sql, const PgParams& params);
  // Statements without parameters, several separated by ';', in one round
  // trip; the last one's result, as text.
  Result<PgResult> Exec(const std::string& sql);

  // Begins a transaction with the statements of prologue run in it, all in
  // one round trip, and gives the prologue's last result. A connection
  // found broken here is opened again once, since nothing was done yet.
  Result<PgResult> Begin(const std::string& prologue);
  Status Commit();
  void Rollback();
  // One step of a pipeline: a prepared statement and its parameters.
  struct Step {
    std::string_view sql;
    PgParams params;
  };
  // Sends BEGIN (with begin), the steps and COMMIT (with commit) in one
  // round trip, and gives the steps' results. At the first failure the
  // transaction is rolled back and the failure given. With begin, a
  // connection found broken is opened again once, as by Begin.
  Result<std::vector<PgResult>> Pipeline(bool begin,
                                         const std::vector<Step>& steps,
                                         bool commit);
  // Runs a prepared statement and commits, in one round trip (pipelined).
  // The transaction is committed whatever the statement's rows; when the
  // statement fails, it is left to be rolled back.
  Result<PgResult> RunThenCommit(std::string_view sql, const PgParams& params);

  // A release that could not take its marks off: the next StartRequest
  // takes off every mark of this connection's key.
  void NoteUnreleased() { unreleased_ = true; }

  // Passes an error through, reporting it first unless a failure was
  // reported already in this request.
  Status Report(Status s);
  void Tell(const std::string& text);

 private:
  Status Connect();
  Status CheckSchema();
  // The name of sql prepared on this connection, preparing it first.
  Result<std::string> Prepared(std::string_view sql);
  void Drop();
  // The failure of a result (or of the connection when result is null),
  // naming the database. A broken connection is dropped.
  Status Failure(const PGresult* result);
  Status NamedError(std::string_view what, ErrorKind kind) const;

  Options options_;
  std::string name_;
  std::vector<std::string> secrets_;
  std::function<void(const std::string&)> report_;
  PGconn* conn_ = nullptr;
  int64_t holder_ = 0;
  std::optional<Status> open_failure_;
  bool reported_ = false;
  bool unreleased_ = false;
  bool in_transaction_ = false;
  // Statement text to the name it was prepared under on this connection.
  std::map<std::string, std::string, std::less<>> prepared_;
};

// A transaction of the connection, rolled back unless committed.
class PgTransaction {
 public:
  explicit PgTransaction(PgConnection& c) : c_(&c) {}
  PgTransaction(PgTransaction&& o) noexcept
      : c_(std::exchange(o.c_, nullptr)) {}
  PgTransaction& operator=(PgTransaction&&) = delete;
  ~PgTransaction() {
    if (c_ != nullptr) c_->Rollback();
  }
  Status Commit() {
    PgConnection* c = std::exchange(c_, nullptr);
    return c->Commit();
  }
  // The last statement and the commit in one round trip: the transaction
  // is committed whatever rows the statement gives.
  Result<PgResult> RunThenCommit(std::string_view sql, const PgParams& params) {
    Result<PgResult> r = c_->RunThenCommit(sql, params);
    if (r.Ok()) c_ = nullptr;
    return r;
  }

 private:
  PgConnection* c_;
};

}  // namespace folvane
