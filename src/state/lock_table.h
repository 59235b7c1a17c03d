#pragma once
// LockTable: the write locks a request works with. It names each lock by a
// token, refuses conflicting locks, lets a request use the locks its If
// header names while it runs, and drops locks whose time is up.
// MemoryLockTable (locking/) keeps them for the life of one process;
// DatabaseLockTable shares them between processes.
//
// A lock is exclusive or shared. Two locks overlap when one covers the
// root of the other (the same root, or a root below one of infinite
// depth); overlapping locks conflict unless both are shared. Only a table
// whose locks outlive requests grants shared locks: where no other request
// can see a lock, sharing it with someone means nothing.
//
// The interface sits in state/, below every handler, beside the database
// table that implements it, so that state/ includes nothing above itself;
// the memory table stays in locking/ and looks down at it. It knows no If
// header: a request's conditions reach it as the lock tokens they name.
//
// A request uses a lock in one of two ways, and the names keep them apart:
//   - it claims a lock (ClaimLocks): for its own duration it alone may use
//     it, as in memory, where no other request can see the lock anyway;
//   - it holds a lock shared (ShareLocks): side by side with the owner's
//     other requests, as in the database, where one client writes in
//     parallel under one lock.
// Either way the lock is then in use: it cannot be refreshed, removed or
// expire until the request lets go of it. Holding a lock shared is about
// requests, whatever the lock's scope: an exclusive lock is held shared by
// its owner's parallel writes, and each of several shared locks on one
// resource is held by the requests that name it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/path_clean.h"
#include "util/status.h"

namespace folvane {

// Points in time of the table, nanoseconds on the system clock.
using LockInstant = std::chrono::time_point<std::chrono::system_clock,
                                            std::chrono::nanoseconds>;
LockInstant LockClockNow();

// The decimal digits of the table's counter in memory, unique within one
// table only; a urn:uuid URI in a shared table, which no client can guess.
using LockToken = std::string;

struct LockRecord {
  std::string root;          // cleaned resource path
  int64_t duration_ns = -1;  // negative: never expires
  std::string owner_xml;     // "" for temporary locks
  bool zero_depth = false;   // true: the root only; false: the whole subtree
  LockToken token;
  std::optional<LockInstant> expiry;  // set when duration_ns >= 0
  // A request is using the lock now: claimed by one (memory) or held by
  // one or more side by side (database).
  bool in_use = false;
  // The authenticated user who made the lock, who alone may use, refresh
  // or remove it; "" when the web server named none: anyone may.
  std::string user;
  // A shared lock, which other shared locks may overlap; false for an
  // exclusive one, which overlaps no other lock. Temporary locks are
  // exclusive.
  bool shared = false;
};

// An action that runs exactly once: by Run(), or else when the object dies.
// Moving it hands the duty over; a default one does nothing.
class LockRelease {
 public:
  LockRelease() = default;
  explicit LockRelease(std::function<void()> action)
      : action_(std::move(action)) {}
  LockRelease(LockRelease&& other) noexcept
      : action_(std::exchange(other.action_, nullptr)) {}
  LockRelease& operator=(LockRelease&& other) noexcept {
    if (this != &other) {
      Run();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() { Run(); }

  void Run() {
    if (action_) std::exchange(action_, nullptr)();
  }

 private:
  std::function<void()> action_;
};

// The operations every lock table offers, whether its records live in this
// process's memory or in a database that other processes share. Every
// operation takes the current time from its caller and first drops the
// locks whose time is up. Besides success an operation gives Locked,
// NoSuchLock or ConfirmationFailed as documented; a table backed by shared
// storage may also give Unavailable (still busy after its timeout) or
// IoError (the storage failed), and then has changed nothing.
class LockTable {
 public:
  virtual ~LockTable() = default;
  // The current Unix time in whole seconds, for a counter start.
  static uint64_t UnixSecondsNow();

  // Locked when the new lock conflicts with one in the table; the counter
  // only moves on success. shared asks for a shared lock; a table whose
  // locks end with the request grants none and gives Internal (LOCK answers
  // 501 before it asks).
  virtual Result<LockToken> CreateLock(LockInstant now, std::string_view root,
                                       int64_t duration_ns,
                                       std::string owner_xml, bool zero_depth,
                                       bool shared) = 0;
  // Replaces the duration and restarts the expiry from now. NoSuchLock, or
  // Locked while the lock is in use. Gives the record as it now stands.
  virtual Result<LockRecord> RefreshLock(LockInstant now,
                                         std::string_view token,
                                         int64_t duration_ns) = 0;
  // The lock that a request takes on a path for its own duration when it
  // names no lock: zero depth, no owner, never expiring, removed by the
  // request's release. A table shared between processes ties it to this
  // process, so that a request that dies does not leave it behind.
  virtual Result<LockToken> CreateTemporaryLock(LockInstant now,
                                                std::string_view path) {
    return CreateLock(now, path, -1, "", true, false);
  }
  // CreateLock, recording user as the lock's maker where the table keeps
  // it (a shared one); a table whose locks end with the request ignores it.
  virtual Result<LockToken> CreateLockFor(LockInstant now,
                                          std::string_view root,
                                          int64_t duration_ns,
                                          std::string owner_xml,
                                          bool zero_depth, bool shared,
                                          std::string_view user) {
    (void)user;
    return CreateLock(now, root, duration_ns, std::move(owner_xml), zero_depth,
                      shared);
  }
  // NoSuchLock, or Locked while the lock is in use.
  virtual Status RemoveLock(LockInstant now, std::string_view token) = 0;
  // Finds, for each non-empty path, the first of tokens that names a lock
  // not in use that covers it, and claims those locks for this request
  // alone until the release runs; an empty token names no lock.
  // ConfirmationFailed when a path finds none; then nothing is claimed.
  // With both paths empty it claims nothing and succeeds.
  virtual Result<LockRelease> ClaimLocks(
      LockInstant now, std::string_view source, std::string_view destination,
      const std::vector<LockToken>& tokens) = 0;

  // True when locks outlive the request that made them, because the table
  // is shared by every request process. This chooses the If header's
  // regime, and with it how every state-changing request is confirmed:
  //   - false (memory): the first list whose locks can be claimed wins
  //     (ClaimLocks), and the header holds only through them;
  //   - true (database): entity tags and negations are judged as RFC 4918
  //     does, each locked resource the method changes must have one of its
  //     locks submitted, and those submitted are held shared (ShareLocks).
  // Only when it is true can another request see a lock, so only then are
  // locks reported in lockdiscovery, refused to another user, a LOCK's
  // owner bounded, and shared locks granted (CreateLock).
  virtual bool LocksOutliveRequests() const { return false; }
  // The locks a client may see on path as of now: those rooted at it and
  // those of infinite depth rooted above it, path first and then up to "/",
  // the locks of one root in the order they were made; never a temporary
  // lock. Empty for a table that is not shared.
  virtual Result<std::vector<LockRecord>> LocksCovering(
      LockInstant now, std::string_view path) const {
    (void)now;
    (void)path;
    return std::vector<LockRecord>{};
  }

  // The locks rooted strictly below path as of now, never a temporary one.
  // Empty for a table that is not shared.
  virtual Result<std::vector<LockRecord>> LocksBelow(
      LockInstant now, std::string_view path) const {
    (void)now;
    (void)path;
    return std::vector<LockRecord>{};
  }
  // A shared table's hold, in one step: holds each lock of tokens, side by
  // side with any other request holding it (a client writes in parallel
  // under one lock), and takes a temporary lock on each of paths. Until the
  // release runs no held lock can be refreshed, removed or expire.
  // ConfirmationFailed when a lock of tokens is gone, Locked when a
  // temporary lock conflicts; then nothing is held. Only a table whose
  // locks outlive requests offers it.
  virtual Result<LockRelease> ShareLocks(
      LockInstant now, const std::vector<LockToken>& tokens,
      const std::vector<std::string>& paths) {
    (void)now;
    (void)tokens;
    (void)paths;
    return Status::Internal("the lock table is not shared");
  }
  // Ends the locks rooted below path, and the one rooted at it when
  // with_root, in use or not: the resources they were on are gone. A table
  // whose locks end with the request has none there but its own temporary
  // ones, which the request's release removes, and so does nothing.
  virtual Status EndLocksBelow(LockInstant now, std::string_view path,
                               bool with_root) {
    (void)now;
    (void)path;
    (void)with_root;
    return Status();
  }

  // A copy of the lock named by token, as of the last operation; nullopt
  // also when the table cannot be read.
  virtual std::optional<LockRecord> Find(std::string_view token) const = 0;
  virtual size_t Size() const = 0;

 protected:
  LockTable() = default;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;
};

// The pieces of the table's rules that every implementation shares.
// Calls visit on a cleaned path, then on each of its ancestors up to "/".
template <typename Visit>
void ForPathAndAncestors(std::string_view path, Visit visit) {
  for (;;) {
    visit(path);
    if (path == "/") return;
    path = ParentPath(path);
  }
}
// q lies below r: not r itself, and inside r's subtree (/ab is not below /a).
bool LockPathLiesBelow(std::string_view q, std::string_view r);
// now + duration, held at the end of the clock's range instead of wrapping.
LockInstant LockExpiryOf(LockInstant now, int64_t duration_ns);
// A token for a table shared between processes: a urn:uuid URI of a
// version-4 UUID, 122 bits from the kernel's random source.
Result<LockToken> RandomLockToken();
// The two refusals every table gives, with their messages.
Status LockedError(std::string_view what);
Status NoSuchLockError(std::string_view token);

}  // namespace folvane
