#pragma once
// DatabaseLockTable: the lock table kept in the state database, shared by
// every request process, so that a lock outlives the request that made it.
// It sits in state/ with the database and answers the LockTable beside it,
// so the handlers never see SQL.
// It follows MemoryLockTable case for case; what differs is what sharing
// needs:
//   - every operation is one short BEGIN IMMEDIATE transaction, so that of
//     two conflicting requests exactly one sees the path free;
//   - a hold is a row naming the holding process, committed before the
//     request goes on, and taken off in a new transaction by the release: a
//     long body never keeps the database locked. Several requests may hold
//     one lock at once (ShareLocks), each with a row of its own;
//   - a temporary lock carries the process that took it. Every operation
//     first takes off the marks of processes that no longer run and drops
//     their temporary locks, so a request killed midway leaves nothing
//     behind that binds others;
//   - several shared locks may lie on one resource, so a root is no key:
//     a lock is found by its token, and the locks on a path by an index of
//     roots;
//   - tokens are urn:uuid URIs of 122 random bits, unique across processes
//     and never guessed; tokens of the decimal form that older versions
//     counted stay valid while their locks last.
// The database is opened on the first operation, not before: a request
// that never touches the locks never opens the file. The connection is the
// process's one (StateConnection), shared with the dead-property store.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/lock_table.h"
#include "state/state_connection.h"
#include "state/state_database.h"

namespace folvane {

class DatabaseLockTable : public LockTable {
 public:
  // Over the process's connection, which must outlive the table.
  explicit DatabaseLockTable(StateConnection& connection);
  // Over a connection of the table's own: report gets the message of a
  // failure to open or use the file, once per table. It may be empty.
  DatabaseLockTable(StateDatabase::Options options,
                    std::function<void(const std::string&)> report);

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
  // The open database, opening it on first use, with this process's name
  // read first; a failure to read the name is kept and given again.
  Result<StateDatabase*> Database() const;
  Status Report(Status s) const { return connection_->Report(std::move(s)); }
  // Inside a transaction: undoes the marks of ended processes and drops
  // expired locks as of now.
  Status Tidy(StateDatabase& db, LockInstant now);
  // The write transaction every change runs in: the file open, the write
  // lock taken, and Tidy done in it.
  struct TidyTransaction {
    StateDatabase* db;
    StateTransaction txn;
  };
  Result<TidyTransaction> BeginTidy(LockInstant now);
  // Commits what Tidy did, then gives the table's outcome (Locked,
  // NoSuchLock, ConfirmationFailed), so a refusal keeps the drops as the
  // memory table does.
  Status Refuse(StateTransaction& txn, Status outcome);
  // What a new lock is besides its root and duration.
  struct NewLock {
    std::string_view owner_xml;
    bool zero_depth;
    bool shared;
    bool temporary;  // tied to this process, see CreateTemporaryLock
    std::string_view user;
  };
  // A request's temporary lock: zero depth, no owner, exclusive.
  static NewLock TemporaryLock();
  Result<LockToken> Create(LockInstant now, std::string_view root,
                           int64_t duration_ns, const NewLock& lock);
  // Inside a transaction: the conflict check and the insertion of a new
  // lock; Locked on a conflict, with nothing inserted.
  Result<LockToken> Insert(StateDatabase& db, LockInstant now,
                           std::string_view root, int64_t duration_ns,
                           const NewLock& lock);
  // Whether a running process holds the lock, for the reads that run
  // without Tidy.
  bool HeldByRunning(StateDatabase& db, std::string_view token) const;
  // Inside a transaction: a hold row for token, giving its row id.
  Result<int64_t> AddHold(StateDatabase& db, std::string_view token);
  // Takes off the hold rows and this process's temporary locks named.
  void Unhold(const std::vector<int64_t>& holds,
              const std::vector<LockToken>& temporary);
  // The locks of a query of kRecordColumns bound as the caller wants,
  // leaving out those expired and unheld as of now.
  Result<std::vector<LockRecord>> ReadLive(StateDatabase& db,
                                           StateStatement& query,
                                           LockInstant now) const;

  std::unique_ptr<StateConnection> own_;  // set when not given one
  StateConnection* connection_;
  mutable std::string self_;  // this process, as ProcessIsRunning reads it
  mutable std::optional<Status> self_failure_;
  // The open database, once Database() has given it.
  mutable StateDatabase* db_ = nullptr;
};

}  // namespace folvane
