#include "postgres/pg_connection.h"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace folvane {
namespace {

// The advisory locks of the program's own, in the two-key space (so that
// they never look like a holder key, which is one bigint): the first key
// says "folv", the second which one.
constexpr int kAdvisoryClass = 0x666f6c76;
constexpr int kSchemaKey = 1;

// The schema of version 1. Strings are bytea: a path is any bytes, and
// neither the database's encoding nor a NUL-free text type may stand in the
// way. Several shared locks may share a root; made keeps the order in which
// they were made. A temporary lock carries its holder key, a hold row too.
constexpr const char* kSchemaV1 =
    "CREATE TABLE folvane_schema_version("
    " version integer NOT NULL);"
    "CREATE TABLE folvane_locks("
    " token bytea PRIMARY KEY,"
    " root bytea NOT NULL,"
    " zero_depth boolean NOT NULL,"
    " shared boolean NOT NULL,"
    " duration_ns bigint NOT NULL,"
    " owner_xml bytea NOT NULL,"
    " expiry_ns bigint,"
    " holder bigint,"
    " principal bytea,"
    " made bigserial NOT NULL);"
    "CREATE INDEX folvane_locks_root ON folvane_locks(root, made);"
    "CREATE INDEX folvane_locks_expiry"
    " ON folvane_locks(expiry_ns) WHERE expiry_ns IS NOT NULL;"
    "CREATE INDEX folvane_locks_holder"
    " ON folvane_locks(holder) WHERE holder IS NOT NULL;"
    "CREATE TABLE folvane_holds("
    " id bigserial PRIMARY KEY,"
    " token bytea NOT NULL,"
    " holder bigint NOT NULL);"
    "CREATE INDEX folvane_holds_token ON folvane_holds(token);"
    "CREATE TABLE folvane_dead_props("
    " path bytea NOT NULL,"
    " ns bytea NOT NULL,"
    " local bytea NOT NULL,"
    " ino bigint,"
    " birth bigint NOT NULL,"
    " seq bigint NOT NULL,"
    " element bytea NOT NULL,"
    " PRIMARY KEY(path, ns, local));";

// The SQLSTATEs after which the same request may well succeed later: the
// server unreachable, shutting down or starting, out of connections, a
// lock or statement timeout, a serialization failure or deadlock.
bool Retryable(std::string_view state) {
  if (state.size() != 5) return false;
  std::string_view cls = state.substr(0, 2);
  if (cls == "08" || cls == "40" || cls == "53") return true;
  return state == "55P03" || state == "57014" || state == "57P01" ||
         state == "57P02" || state == "57P03" || state == "25P03";
}

// libpq's messages run over lines ("...failed: ...\n\tIs the server
// running...?"); a failure line is one line.
std::string OneLine(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    char c = (*p == '\n' || *p == '\t' || *p == '\r') ? ' ' : *p;
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Result<int64_t> RandomKey() {
  uint64_t v = 0;
  size_t got = 0;
  auto* b = reinterpret_cast<unsigned char*>(&v);
  while (got < sizeof v) {
    ssize_t n = ::getrandom(b + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno, "getrandom", "");
    }
    got += static_cast<size_t>(n);
  }
  // Positive, so that the halves pg_locks shows put it back together
  // without a sign to mend; never 0.
  v &= 0x7fffffffffffffffULL;
  return static_cast<int64_t>(v == 0 ? 1 : v);
}

void PutBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

// A one-dimensional array without NULLs in PostgreSQL's binary form.
template <typename Each>
std::string BinaryArray(uint32_t element_type, size_t n, Each each) {
  std::string out;
  PutBigEndian(out, n == 0 ? 0 : 1, 4);  // dimensions
  PutBigEndian(out, 0, 4);               // no NULLs
  PutBigEndian(out, element_type, 4);
  if (n == 0) return out;
  PutBigEndian(out, n, 4);  // length
  PutBigEndian(out, 1, 4);  // lower bound
  for (size_t i = 0; i < n; ++i) each(out, i);
  return out;
}

constexpr uint32_t kByteaOid = 17;
constexpr uint32_t kInt8Oid = 20;

}  // namespace

bool IsPostgresUri(std::string_view value) {
  return value.starts_with("postgresql://") || value.starts_with("postgres://");
}

std::string MaskedUri(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  size_t start = scheme + 3;
  std::string out(uri.substr(0, start));
  // The user part ends at the last '@' before the path or the parameters:
  // a password that holds an '@' of its own is masked whole.
  size_t end = uri.find_first_of("/?", start);
  if (end == std::string_view::npos) end = uri.size();
  size_t at = uri.substr(start, end - start).rfind('@');
  size_t pos = start;
  if (at != std::string_view::npos) {
    at += start;
    size_t colon = uri.find(':', start);
    if (colon < at) {
      out.append(uri.substr(start, colon + 1 - start)).append("***");
      pos = at;
    }
  }
  // Then each parameter, its value masked where it is a password.
  size_t query = uri.find('?', pos);
  if (query == std::string_view::npos) {
    out.append(uri.substr(pos));
    return out;
  }
  out.append(uri.substr(pos, query + 1 - pos));
  std::string_view params = uri.substr(query + 1);
  for (bool first = true; !params.empty() || first; first = false) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    if (eq != std::string_view::npos &&
        (key == "password" || key == "sslpassword")) {
      out.append(key).append("=***");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    params = params.substr(amp + 1);
  }
  return out;
}

std::vector<std::string> UriSecrets(std::string_view uri) {
  std::vector<std::string> raw;
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return raw;
  size_t start = scheme + 3;
  size_t end = uri.find_first_of("/?", start);
  if (end == std::string_view::npos) end = uri.size();
  size_t at = uri.substr(start, end - start).rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = uri.substr(start, at);
    size_t colon = user.find(':');
    if (colon != std::string_view::npos) {
      raw.emplace_back(user.substr(colon + 1));
    }
  }
  size_t query = uri.find('?', start);
  std::string_view params =
      query == std::string_view::npos ? "" : uri.substr(query + 1);
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = param.substr(0, eq);
      if (key == "password" || key == "sslpassword") {
        raw.emplace_back(param.substr(eq + 1));
      }
    }
    params = amp == std::string_view::npos ? "" : params.substr(amp + 1);
  }
  std::vector<std::string> out;
  for (const std::string& secret : raw) {
    if (secret.empty()) continue;
    out.push_back(secret);
    std::string decoded;
    for (size_t i = 0; i < secret.size(); ++i) {
      if (secret[i] == '%' && i + 2 < secret.size() &&
          std::isxdigit(static_cast<unsigned char>(secret[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(secret[i + 2]))) {
        decoded.push_back(
            static_cast<char>(std::stoi(secret.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(secret[i]);
      }
    }
    if (!decoded.empty() && decoded != secret) out.push_back(decoded);
  }
  // Longest first, so that a secret inside another is not masked first.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
  return out;
}

int64_t PgResult::Int(int row, int column) const {
  if (IsNull(row, column)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(
      Pq().PQgetvalue(result_.get(), row, column));
  int n = Pq().PQgetlength(result_.get(), row, column);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  // Sign-extend a shorter integer.
  if (n > 0 && n < 8 && (p[0] & 0x80) != 0) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

std::string PgResult::Bytes(int row, int column) const {
  return std::string(
      Pq().PQgetvalue(result_.get(), row, column),
      static_cast<size_t>(Pq().PQgetlength(result_.get(), row, column)));
}

int64_t PgResult::Affected() const {
  const char* n = Pq().PQcmdTuples(const_cast<PGresult*>(result_.get()));
  return n == nullptr || *n == '\0' ? 0 : std::stoll(n);
}

PgParams& PgParams::Add(std::string bytes, bool null) {
  lengths_.push_back(static_cast<int>(bytes.size()));
  formats_.push_back(1);
  values_.push_back(std::move(bytes));
  null_.push_back(null);
  return *this;
}

PgParams& PgParams::Int(int64_t v) {
  std::string out;
  PutBigEndian(out, static_cast<uint64_t>(v), 8);
  return Add(std::move(out));
}

PgParams& PgParams::Bool(bool v) { return Add(std::string(1, v ? 1 : 0)); }

PgParams& PgParams::Bytes(std::string_view v) { return Add(std::string(v)); }

PgParams& PgParams::Null() { return Add("", true); }

PgParams& PgParams::BytesArray(const std::vector<std::string>& values) {
  return Add(
      BinaryArray(kByteaOid, values.size(), [&](std::string& out, size_t i) {
        PutBigEndian(out, values[i].size(), 4);
        out.append(values[i]);
      }));
}

PgParams& PgParams::IntArray(const std::vector<int64_t>& values) {
  return Add(
      BinaryArray(kInt8Oid, values.size(), [&](std::string& out, size_t i) {
        PutBigEndian(out, 8, 4);
        PutBigEndian(out, static_cast<uint64_t>(values[i]), 8);
      }));
}

const char* const* PgParams::Values() const {
  pointers_.clear();
  for (size_t i = 0; i < values_.size(); ++i) {
    pointers_.push_back(null_[i] ? nullptr : values_[i].data());
  }
  return pointers_.data();
}

PgConnection::PgConnection(Options options,
                           std::function<void(const std::string&)> report)
    : options_(std::move(options)),
      name_(MaskedUri(options_.uri)),
      secrets_(UriSecrets(options_.uri)),
      report_(std::move(report)) {}

PgConnection::~PgConnection() { Drop(); }

void PgConnection::Drop() {
  if (conn_ != nullptr) Pq().PQfinish(conn_);
  conn_ = nullptr;
  in_transaction_ = false;
  prepared_.clear();
}

Status PgConnection::NamedError(std::string_view what, ErrorKind kind) const {
  std::string text(what);
  for (const std::string& secret : secrets_) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  std::string msg = "state database ";
  msg.append(name_).append(": ").append(text);
  return Status(kind, std::move(msg));
}

Status PgConnection::Failure(const PGresult* result) {
  const char* state = result != nullptr
                          ? Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE)
                          : nullptr;
  std::string what =
      OneLine(result != nullptr ? Pq().PQresultErrorMessage(result)
                                : Pq().PQerrorMessage(conn_));
  if (what.empty() && conn_ != nullptr)
    what = OneLine(Pq().PQerrorMessage(conn_));
  if (what.empty()) what = "the server did not answer";
  bool broken = conn_ == nullptr || Pq().PQstatus(conn_) == CONNECTION_BAD;
  bool retry = broken || (state != nullptr && Retryable(state));
  if (broken) Drop();
  return NamedError(what, retry ? ErrorKind::Unavailable : ErrorKind::IoError);
}

Status PgConnection::Report(Status s) {
  if (!s.Ok() && !reported_) {
    reported_ = true;
    if (report_) report_(s.Message());
  }
  return s;
}

void PgConnection::Tell(const std::string& text) {
  if (report_) report_(text);
}

void PgConnection::StartRequest() {
  reported_ = false;
  open_failure_.reset();
  if (in_transaction_) Rollback();
  if (unreleased_ && conn_ != nullptr) {
    // Between requests this connection holds nothing: every mark with its
    // key is one that a release could not take off.
    std::string key = std::to_string(holder_);
    Result<PgResult> done =
        Exec("DELETE FROM folvane_holds WHERE holder = " + key +
             "; DELETE FROM folvane_locks WHERE holder = " + key);
    if (done.Ok()) unreleased_ = false;
  }
}

Status PgConnection::Ready() {
  if (conn_ != nullptr) return Status();
  if (open_failure_) return *open_failure_;
  // Kept for the rest of the request, so that it waits for a server that
  // does not answer once, not at every lock it reads.
  Status s = Connect();
  if (!s.Ok()) open_failure_ = Report(s);
  return s;
}

Status PgConnection::Connect() {
  Result<const Libpq*> pq = LoadLibpq();
  if (!pq.Ok()) return NamedError(pq.Error().Message(), ErrorKind::IoError);
  // Defaults before the URI, so that what it says wins. A server that does
  // not answer at all is given up on after the (libpq's least) timeout.
  std::string timeout =
      std::to_string(std::max(2, (options_.busy_timeout_ms + 999) / 1000));
  const char* keys[] = {"connect_timeout", "application_name", "dbname",
                        nullptr};
  const char* values[] = {timeout.c_str(), "folvane", options_.uri.c_str(),
                          nullptr};
  conn_ = Pq().PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr) return NamedError("out of memory", ErrorKind::IoError);
  if (Pq().PQstatus(conn_) != CONNECTION_OK) {
    // Unreachable, refused, or not let in: nothing was changed, and the
    // server or its settings may be mended before the next request.
    Status s =
        NamedError(OneLine(Pq().PQerrorMessage(conn_)), ErrorKind::Unavailable);
    Drop();
    return s;
  }
  // The server's notices (a table that exists already, say) would go to
  // standard error, which is the failure line's.
  Pq().PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  Status s = CheckSchema();
  if (!s.Ok()) Drop();
  return s;
}

Status PgConnection::CheckSchema() {
  // The session's settings: waits bounded by the busy timeout, commits not
  // waited on for their flush unless a transaction asks (as SQLite's
  // NORMAL), and a transaction left idle (a process stopped midway) ended
  // by the server instead of keeping locks.
  std::string busy = std::to_string(options_.busy_timeout_ms);
  std::string settings =
      "SET client_min_messages = warning; SET lock_timeout = " + busy +
      "; SET statement_timeout = " +
      std::to_string(2 * options_.busy_timeout_ms) +
      "; SET synchronous_commit = off"
      "; SET idle_in_transaction_session_timeout = " +
      std::to_string(5 * options_.busy_timeout_ms) + "; ";
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<PgResult> version =
        Exec(settings + "SELECT version FROM folvane_schema_version");
    if (version.Ok()) {
      if (version->Rows() != 1) {
        return NamedError("no schema version recorded", ErrorKind::IoError);
      }
      std::string v = version->Text(0, 0);
      if (v != std::to_string(kPostgresSchemaVersion)) {
        return NamedError("unknown schema version " + v, ErrorKind::IoError);
      }
      break;
    }
    if (conn_ == nullptr) return version.Error();
    // Missing tables are made under the schema lock, unless another host
    // made them while this one waited for it.
    if (attempt == 1) return version.Error();
    // The settings went with the failed statement.
    Result<PgResult> set = Exec(settings + "SELECT 1");
    if (!set.Ok()) return set.Error();
    Result<PgResult> locked = Exec(
        "BEGIN; SELECT pg_advisory_xact_lock(" +
        std::to_string(kAdvisoryClass) + ", " + std::to_string(kSchemaKey) +
        "); SELECT to_regclass('folvane_schema_version') IS NULL");
    if (!locked.Ok()) {
      if (conn_ != nullptr) (void)Exec("ROLLBACK");
      return locked.Error();
    }
    std::string sql = locked->Text(0, 0) == "t"
                          ? std::string(kSchemaV1) +
                                "INSERT INTO folvane_schema_version VALUES (" +
                                std::to_string(kPostgresSchemaVersion) +
                                "); COMMIT"
                          : std::string("COMMIT");
    Result<PgResult> made = Exec(sql);
    if (!made.Ok()) {
      if (conn_ != nullptr) (void)Exec("ROLLBACK");
      return made.Error();
    }
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    Result<int64_t> key = RandomKey();
    if (!key.Ok()) return key.Error();
    Result<PgResult> taken =
        Exec("SELECT pg_try_advisory_lock(" + std::to_string(*key) + ")::int");
    if (!taken.Ok()) return taken.Error();
    if (taken->Text(0, 0) == "1") {
      holder_ = *key;
      return Status();
    }
  }
  return NamedError("no free holder key", ErrorKind::IoError);
}

Result<PgResult> PgConnection::Exec(const std::string& sql) {
  if (conn_ == nullptr) {
    return NamedError("not connected", ErrorKind::Unavailable);
  }
  PgResult result(Pq().PQexec(conn_, sql.c_str()));
  ExecStatusType st = Pq().PQresultStatus(result.Raw());
  if (result.Raw() == nullptr ||
      (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)) {
    return Failure(result.Raw());
  }
  return result;
}

Result<std::string> PgConnection::Prepared(std::string_view sql) {
  Status ready = Ready();
  if (!ready.Ok()) return ready;
  auto it = prepared_.find(sql);
  if (it != prepared_.end()) return it->second;
  std::string name = std::to_string(prepared_.size());
  name.insert(name.begin(), 'f');
  std::string text(sql);
  PgResult made(Pq().PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
  if (made.Raw() == nullptr ||
      Pq().PQresultStatus(made.Raw()) != PGRES_COMMAND_OK) {
    return Failure(made.Raw());
  }
  prepared_.emplace(std::move(text), name);
  return name;
}

Result<PgResult> PgConnection::Run(std::string_view sql,
                                   const PgParams& params) {
  // Outside a transaction a statement found on a broken connection (the
  // server restarted while the process waited) is tried once more on a new
  // one: the statements run so are reads, or changes that a second run
  // leaves as the first did.
  const bool alone = !in_transaction_;
  for (int attempt = 0;; ++attempt) {
    Result<std::string> name = Prepared(sql);
    if (name.Ok()) {
      PgResult result(Pq().PQexecPrepared(conn_, name->c_str(), params.Count(),
                                          params.Values(), params.Lengths(),
                                          params.Formats(), 1));
      ExecStatusType st = Pq().PQresultStatus(result.Raw());
      if (result.Raw() != nullptr &&
          (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)) {
        return result;
      }
      Status failed = Failure(result.Raw());
      if (!(alone && conn_ == nullptr && attempt == 0)) return failed;
    } else if (!(alone && conn_ == nullptr && attempt == 0)) {
      return name.Error();
    }
  }
}

Result<std::vector<PgResult>> PgConnection::Pipeline(
    bool begin, const std::vector<Step>& steps, bool commit) {
  for (int attempt = 0;; ++attempt) {
    Status ready = Ready();
    if (!ready.Ok()) return ready;
    if (begin && in_transaction_) Rollback();
    std::vector<std::string> names;
    for (const Step& step : steps) {
      Result<std::string> name = Prepared(step.sql);
      if (!name.Ok()) {
        if (conn_ == nullptr && begin && attempt == 0) break;
        Rollback();
        return name.Error();
      }
      names.push_back(*name);
    }
    if (names.size() < steps.size()) continue;  // reconnected: again

    if (Pq().PQenterPipelineMode(conn_) != 1) return Failure(nullptr);
    auto send_plain = [&](const char* sql) {
      return Pq().PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr,
                                    nullptr, 0) == 1;
    };
    bool sent = !begin || send_plain("BEGIN");
    for (size_t i = 0; sent && i < steps.size(); ++i) {
      const PgParams& p = steps[i].params;
      sent = Pq().PQsendQueryPrepared(conn_, names[i].c_str(), p.Count(),
                                      p.Values(), p.Lengths(), p.Formats(),
                                      1) == 1;
    }
    if (sent && commit) sent = send_plain("COMMIT");
    if (sent) sent = Pq().PQpipelineSync(conn_) == 1;
    // Each query's result, a null after each, and the sync last.
    std::vector<PgResult> results;
    std::optional<PgResult> failed;
    bool synced = false;
    while (sent && !synced) {
      PGresult* r = Pq().PQgetResult(conn_);
      if (r == nullptr) {
        if (Pq().PQstatus(conn_) == CONNECTION_BAD) break;
        continue;
      }
      ExecStatusType st = Pq().PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        Pq().PQclear(r);
        synced = true;
      } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        results.emplace_back(r);
      } else if (!failed && st != PGRES_PIPELINE_ABORTED) {
        failed.emplace(r);
      } else {
        Pq().PQclear(r);
      }
    }
    if (!synced || Pq().PQexitPipelineMode(conn_) != 1) {
      // A broken connection while nothing of this transaction was done is
      // opened again, as Begin does; a pipeline left half read is no
      // connection to go on with either way.
      bool nothing_done = begin && results.empty();
      Status s = Failure(failed ? failed->Raw() : nullptr);
      Drop();
      if (nothing_done && attempt == 0) continue;
      return s;
    }
    if (begin) in_transaction_ = true;
    if (failed) {
      Status s = Failure(failed->Raw());
      Rollback();
      return s;
    }
    if (begin) results.erase(results.begin());  // BEGIN's
    if (commit) {
      in_transaction_ = false;
      results.pop_back();  // COMMIT's
    }
    return results;
  }
}

Result<PgResult> PgConnection::RunThenCommit(std::string_view sql,
                                             const PgParams& params) {
  Result<std::vector<PgResult>> done = Pipeline(false, {{sql, params}}, true);
  if (!done.Ok()) return done.Error();
  return std::move(done->front());
}

Result<PgResult> PgConnection::Begin(const std::string& prologue) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status ready = Ready();
    if (!ready.Ok()) return ready;
    if (in_transaction_) Rollback();
    Result<PgResult> begun = Exec("BEGIN; " + prologue);
    if (begun.Ok()) {
      in_transaction_ = true;
      return begun;
    }
    // A connection that broke while the process waited (the server
    // restarted): nothing of this transaction happened, so it is opened
    // again and the transaction tried once more.
    if (conn_ == nullptr && attempt == 0) continue;
    if (conn_ != nullptr) (void)Exec("ROLLBACK");
    return begun.Error();
  }
  return NamedError("not connected", ErrorKind::Unavailable);
}

Status PgConnection::Commit() {
  in_transaction_ = false;
  Result<PgResult> done = Exec("COMMIT");
  if (!done.Ok()) return done.Error();
  // A COMMIT in a transaction that failed answers ROLLBACK.
  const char* tag = Pq().PQcmdStatus(const_cast<PGresult*>(done->Raw()));
  if (tag != nullptr && std::strcmp(tag, "ROLLBACK") == 0) {
    return NamedError("the transaction was rolled back", ErrorKind::IoError);
  }
  return Status();
}

void PgConnection::Rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (conn_ != nullptr) (void)Exec("ROLLBACK");
}

}  // namespace folvane
