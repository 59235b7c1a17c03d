#pragma once
// LockTable: the exclusive write locks of this process, in memory only. It
// names each lock by a token counted up from the table's start time, refuses
// conflicting locks, lets a request hold the locks its If header names while
// it runs, and drops locks whose time is up. No operation scans all locks:
// conflicts are found along the ancestors of one path and expiry looks at
// the earliest entry only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "locking/if_header.h"
#include "util/status.h"

namespace folvane {

// Points in time of the table, nanoseconds on the system clock.
using LockInstant = std::chrono::time_point<std::chrono::system_clock,
                                            std::chrono::nanoseconds>;
LockInstant LockClockNow();

// The decimal digits of the table's counter; unique within one table only.
using LockToken = std::string;

struct LockRecord {
  std::string root;          // cleaned resource path
  int64_t duration_ns = -1;  // negative: never expires
  std::string owner_xml;     // "" for temporary locks
  bool zero_depth = false;   // true: the root only; false: the whole subtree
  LockToken token;
  std::optional<LockInstant> expiry;  // set when duration_ns >= 0
  bool held = false;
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

class LockTable {
 public:
  // The counter starts at the given Unix time in whole seconds, so the
  // first token is one more than that.
  explicit LockTable(uint64_t counter_start) : counter_(counter_start) {}
  // The current Unix time in whole seconds, for the counter start.
  static uint64_t UnixSecondsNow();

  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // Locked when the new lock conflicts with one in the table; the counter
  // only moves on success.
  Result<LockToken> CreateLock(LockInstant now, std::string_view root,
                               int64_t duration_ns, std::string owner_xml,
                               bool zero_depth);
  // Replaces the duration and restarts the expiry from now. NoSuchLock, or
  // Locked while the lock is held. Gives the record as it now stands.
  Result<LockRecord> RefreshLock(LockInstant now, std::string_view token,
                                 int64_t duration_ns);
  // NoSuchLock, or Locked while the lock is held.
  Status RemoveLock(LockInstant now, std::string_view token);
  // Finds, for each non-empty path, the first condition whose state token
  // names an unheld lock covering it, and holds those locks until the
  // release runs. ConfirmationFailed when a path finds none; then nothing
  // is held. With both paths empty it holds nothing and succeeds.
  Result<LockRelease> HoldLocks(LockInstant now, std::string_view source,
                                std::string_view destination,
                                const std::vector<IfCondition>& conditions);

  // A copy of the lock named by token, as of the last operation.
  std::optional<LockRecord> Find(std::string_view token) const;
  size_t Size() const;

 private:
  bool HasLockAtOrBelow(std::string_view path) const;
  void DropExpired(LockInstant now);
  void Erase(std::map<LockToken, LockRecord, std::less<>>::iterator it);
  void Unhold(const LockToken& token);
  const LockRecord* CoveringLock(
      std::string_view path, const std::vector<IfCondition>& conditions) const;

  mutable std::mutex mu_;
  uint64_t counter_;
  std::map<LockToken, LockRecord, std::less<>> records_;
  // Root path to the token of the lock on it; at most one lock per root.
  std::map<std::string, LockToken, std::less<>> by_root_;
  // Unheld locks with an expiry, earliest first.
  std::set<std::pair<LockInstant, LockToken>> expiry_order_;
};

}  // namespace folvane
