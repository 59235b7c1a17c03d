#pragma once
// PgLockTable: the lock table in a PostgreSQL database that several hosts
// share. It follows DatabaseLockTable (state/) case for case; what differs
// is what several hosts need:
//   - every change is one short transaction that first takes the table's
//     transaction-level advisory lock, so that of two conflicting requests,
//     from any hosts, exactly one sees the path free (SQLite's BEGIN
//     IMMEDIATE does the same on one host);
//   - a hold or a temporary lock carries the holder key of the connection
//     that made it (PgConnection), and is dead once no session holds that
//     key: a request that died, on whatever host, leaves nothing that binds
//     others, where a check of a process by its pid could speak only for
//     this host;
//   - times are the database server's: expiry is reckoned on one clock for
//     every host, and what a caller reads (the expiry of a record) is put
//     back on the caller's clock, so the time left comes out right however
//     far the two are apart. The times the callers pass count only with
//     the connection's caller_clock, for tests of fixed instants.
// Nothing is held across the body or the reply: a hold is a row committed
// before the request goes on, and its release a statement of its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/pg_connection.h"
#include "state/lock_table.h"

namespace folvane {

class PgLockTable : public LockTable {
 public:
  // Over the process's connection, which must outlive the table.
  explicit PgLockTable(PgConnection& connection) : c_(&connection) {}

  Result<LockToken> CreateLock(LockInstant now, std::string_view root,
                               int64_t duration_ns, std::string owner_xml,
                               bool zero_depth, bool shared) override;
  Result<LockToken> CreateLockFor(LockInstant now, std::string_view root,
                                  int64_t duration_ns, std::string owner_xml,
                                  bool zero_depth, bool shared,
                                  std::string_view user) override;
  Result<LockToken> CreateTemporaryLock(LockInstant now,
                                        std::string_view path) override;
  Result<LockRecord> RefreshLock(LockInstant now, std::string_view token,
                                 int64_t duration_ns) override;
  Status RemoveLock(LockInstant now, std::string_view token) override;
  Result<LockRelease> ClaimLocks(LockInstant now, std::string_view source,
                                 std::string_view destination,
                                 const std::vector<LockToken>& tokens) override;

  bool LocksOutliveRequests() const override { return true; }
  Result<std::vector<LockRecord>> LocksCovering(
      LockInstant now, std::string_view path) const override;
  Result<std::vector<LockRecord>> LocksBelow(
      LockInstant now, std::string_view path) const override;
  Result<LockRelease> ShareLocks(
      LockInstant now, const std::vector<LockToken>& tokens,
      const std::vector<std::string>& paths) override;
  Status EndLocksBelow(LockInstant now, std::string_view path,
                       bool with_root) override;

  std::optional<LockRecord> Find(std::string_view token) const override;
  size_t Size() const override;

 private:
  // The steps every change begins with: the table's advisory lock, then
  // the marks of ended sessions and the expired locks dropped.
  std::vector<PgConnection::Step> Tidy(LockInstant now) const;
  // A change of one statement, in one round trip with the tidying and the
  // commit; the results of every step, the statement's last.
  Result<std::vector<PgResult>> Change(LockInstant now, std::string_view sql,
                                       PgParams params);
  // Begins a change of several statements with the tidying, and gives the
  // table's time of the change (the server's, or now with a caller clock).
  Result<int64_t> BeginTidy(LockInstant now);
  // A new lock as the caller asks for it; a temporary one is exclusive,
  // of zero depth and never expires.
  struct NewLock {
    std::string_view owner_xml;
    bool zero_depth = true;
    bool shared = false;
    bool temporary = false;
    std::string_view user;
  };
  static const NewLock kTemporaryLock;
  Result<LockToken> Create(LockInstant now, std::string_view root,
                           int64_t duration_ns, const NewLock& lock);
  // The parameters of the insertion of a new lock (kInsert, the conflict
  // check and the insertion in one statement), its token made.
  Result<PgParams> InsertParams(LockInstant now, std::string_view root,
                                int64_t duration_ns, const NewLock& lock,
                                LockToken* token) const;
  // Inside a change: a hold row for a lock that is not temporary; nullopt
  // when there is none by that token.
  Result<std::optional<int64_t>> AddHold(std::string_view token);
  void Unhold(int64_t holder, const std::vector<int64_t>& holds,
              const std::vector<LockToken>& temporary);
  // The rows of a read of kReadColumns, records put on the caller's clock.
  std::vector<LockRecord> Records(const PgResult& rows, LockInstant now) const;
  // The parameter that says whose clock a read goes by: the caller's time,
  // or NULL for the server's.
  PgParams& Clock(PgParams& params, LockInstant now) const;
  Status Report(Status s) const { return c_->Report(std::move(s)); }

  PgConnection* c_;
};

}  // namespace folvane
