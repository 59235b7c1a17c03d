#include "locking/memory_lock_table.h"

#include "store/path_clean.h"

namespace folvane {
namespace {}  // namespace

// The roots are ordered, so the locks below a path are the keys that follow
// path + "/". A set of every ancestor of every root would answer the same
// by lookup, but costs the square of a path's depth in memory: 10000
// segments took 100 MB for the temporary lock of one request.
bool MemoryLockTable::HasLockAtOrBelow(std::string_view path) const {
  if (path == "/") return !by_root_.empty();
  if (by_root_.count(path) != 0) return true;
  std::string below(path);
  below.push_back('/');
  auto next = by_root_.lower_bound(below);
  return next != by_root_.end() &&
         std::string_view(next->first).substr(0, below.size()) == below;
}

void MemoryLockTable::DropExpired(LockInstant now) {
  while (!expiry_order_.empty()) {
    auto first = expiry_order_.begin();
    if (now < first->first) return;
    // Every token in the order names a record: Erase keeps them in step.
    Erase(records_.find(first->second));
  }
}

void MemoryLockTable::Erase(
    std::map<LockToken, LockRecord, std::less<>>::iterator it) {
  const LockRecord& rec = it->second;
  if (rec.expiry) expiry_order_.erase({*rec.expiry, rec.token});
  by_root_.erase(rec.root);
  records_.erase(it);
}

Result<LockToken> MemoryLockTable::CreateLock(LockInstant now,
                                              std::string_view root,
                                              int64_t duration_ns,
                                              std::string owner_xml,
                                              bool zero_depth, bool shared) {
  // One lock per root (by_root_), and no one else to share it with.
  if (shared) return Status::Internal("shared locks are not kept in memory");
  std::lock_guard<std::mutex> guard(mu_);
  DropExpired(now);
  std::string path = CleanResourcePath(root);

  // At the root: any lock on the same root conflicts, and a lock of infinite
  // depth also conflicts with any lock below it.
  if (by_root_.count(path) != 0) return LockedError("the resource is locked");
  if (!zero_depth && HasLockAtOrBelow(path)) {
    return LockedError("a member of the resource is locked");
  }
  // Above it: only locks of infinite depth cover this path.
  if (path != "/") {
    std::string_view up = path;
    do {
      up = ParentPath(up);
      auto owner = by_root_.find(up);
      if (owner != by_root_.end() && !records_.at(owner->second).zero_depth) {
        return LockedError("an ancestor of the resource is locked");
      }
    } while (up != "/");
  }

  ++counter_;
  LockRecord rec;
  rec.root = path;
  rec.duration_ns = duration_ns;
  rec.owner_xml = std::move(owner_xml);
  rec.zero_depth = zero_depth;
  rec.token = std::to_string(counter_);
  if (duration_ns >= 0) {
    rec.expiry = LockExpiryOf(now, duration_ns);
    expiry_order_.insert({*rec.expiry, rec.token});
  }
  by_root_.emplace(path, rec.token);
  LockToken token = rec.token;
  records_.emplace(token, std::move(rec));
  return token;
}

Result<LockRecord> MemoryLockTable::RefreshLock(LockInstant now,
                                                std::string_view token,
                                                int64_t duration_ns) {
  std::lock_guard<std::mutex> guard(mu_);
  DropExpired(now);
  auto it = records_.find(token);
  if (it == records_.end()) return NoSuchLockError(token);
  LockRecord& rec = it->second;
  if (rec.in_use) return LockedError("the lock is in use by a request");
  if (rec.expiry) expiry_order_.erase({*rec.expiry, rec.token});
  rec.duration_ns = duration_ns;
  rec.expiry.reset();
  if (duration_ns >= 0) {
    rec.expiry = LockExpiryOf(now, duration_ns);
    expiry_order_.insert({*rec.expiry, rec.token});
  }
  return rec;
}

Status MemoryLockTable::RemoveLock(LockInstant now, std::string_view token) {
  std::lock_guard<std::mutex> guard(mu_);
  DropExpired(now);
  auto it = records_.find(token);
  if (it == records_.end()) return NoSuchLockError(token);
  if (it->second.in_use) return LockedError("the lock is in use by a request");
  Erase(it);
  return Status();
}

const LockRecord* MemoryLockTable::CoveringLock(
    std::string_view path, const std::vector<LockToken>& tokens) const {
  for (const LockToken& token : tokens) {
    if (token.empty()) continue;
    auto it = records_.find(token);
    if (it == records_.end() || it->second.in_use) continue;
    const LockRecord& rec = it->second;
    if (rec.root == path ||
        (!rec.zero_depth && LockPathLiesBelow(path, rec.root))) {
      return &rec;
    }
  }
  return nullptr;
}

Result<LockRelease> MemoryLockTable::ClaimLocks(
    LockInstant now, std::string_view source, std::string_view destination,
    const std::vector<LockToken>& tokens) {
  std::lock_guard<std::mutex> guard(mu_);
  DropExpired(now);
  const LockRecord* source_lock = nullptr;
  const LockRecord* dest_lock = nullptr;
  if (!source.empty()) {
    source_lock = CoveringLock(CleanResourcePath(source), tokens);
    if (source_lock == nullptr) {
      return Status(ErrorKind::ConfirmationFailed,
                    "no condition names a lock on the resource");
    }
  }
  if (!destination.empty()) {
    dest_lock = CoveringLock(CleanResourcePath(destination), tokens);
    if (dest_lock == nullptr) {
      return Status(ErrorKind::ConfirmationFailed,
                    "no condition names a lock on the destination");
    }
  }
  if (dest_lock == source_lock) dest_lock = nullptr;  // claimed once

  std::vector<LockToken> claimed;  // released in this order
  for (const LockRecord* lock : {dest_lock, source_lock}) {
    if (lock == nullptr) continue;
    LockRecord& rec = records_.at(lock->token);
    rec.in_use = true;
    if (rec.expiry) expiry_order_.erase({*rec.expiry, rec.token});
    claimed.push_back(rec.token);
  }
  if (claimed.empty()) return LockRelease();
  return LockRelease([this, claimed = std::move(claimed)] {
    std::lock_guard<std::mutex> release_guard(mu_);
    for (const LockToken& token : claimed) Unclaim(token);
  });
}

void MemoryLockTable::Unclaim(const LockToken& token) {
  auto it = records_.find(token);
  if (it == records_.end()) return;
  LockRecord& rec = it->second;
  rec.in_use = false;
  // The old expiry stands: claiming a lock does not renew it.
  if (rec.expiry) expiry_order_.insert({*rec.expiry, rec.token});
}

std::optional<LockRecord> MemoryLockTable::Find(std::string_view token) const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = records_.find(token);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

size_t MemoryLockTable::Size() const {
  std::lock_guard<std::mutex> guard(mu_);
  return records_.size();
}

}  // namespace folvane
