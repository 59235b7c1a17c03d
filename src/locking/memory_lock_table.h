#pragma once
// MemoryLockTable: the lock table of one process, in memory only, so a lock
// lives as long as the process that made it. No operation scans all locks:
// conflicts are found along the ancestors of one path and expiry looks at
// the earliest entry only.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/lock_table.h"

namespace folvane {

class MemoryLockTable : public LockTable {
 public:
  // The counter starts at the given Unix time in whole seconds, so the
  // first token is one more than that.
  explicit MemoryLockTable(uint64_t counter_start) : counter_(counter_start) {}

  // Exclusive locks only: shared gives Internal.
  Result<LockToken> CreateLock(LockInstant now, std::string_view root,
                               int64_t duration_ns, std::string owner_xml,
                               bool zero_depth, bool shared) override;
  Result<LockRecord> RefreshLock(LockInstant now, std::string_view token,
                                 int64_t duration_ns) override;
  Status RemoveLock(LockInstant now, std::string_view token) override;
  Result<LockRelease> ClaimLocks(LockInstant now, std::string_view source,
                                 std::string_view destination,
                                 const std::vector<LockToken>& tokens) override;

  std::optional<LockRecord> Find(std::string_view token) const override;
  size_t Size() const override;

 private:
  bool HasLockAtOrBelow(std::string_view path) const;
  void DropExpired(LockInstant now);
  void Erase(std::map<LockToken, LockRecord, std::less<>>::iterator it);
  void Unclaim(const LockToken& token);
  const LockRecord* CoveringLock(std::string_view path,
                                 const std::vector<LockToken>& tokens) const;

  mutable std::mutex mu_;
  uint64_t counter_;
  std::map<LockToken, LockRecord, std::less<>> records_;
  // Root path to the token of the lock on it; at most one lock per root.
  std::map<std::string, LockToken, std::less<>> by_root_;
  // Unclaimed locks with an expiry, earliest first.
  std::set<std::pair<LockInstant, LockToken>> expiry_order_;
};

}  // namespace folvane
