// The clock and the path and expiry rules that both lock tables share; they
// sit with the interface so that neither table reaches sideways for them.
#include "state/lock_table.h"

#include <ctime>
#include <limits>

namespace folvane {

LockInstant LockClockNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
}

uint64_t LockTable::UnixSecondsNow() {
  std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

bool LockPathLiesBelow(std::string_view q, std::string_view r) {
  return q != r && IsAtOrBelow(r, q);
}

Status LockedError(std::string_view what) {
  return Status(ErrorKind::Locked, std::string(what));
}

Status NoSuchLockError(std::string_view token) {
  std::string msg = "no lock with token ";
  msg.append(token);
  return Status(ErrorKind::NoSuchLock, std::move(msg));
}

LockInstant LockExpiryOf(LockInstant now, int64_t duration_ns) {
  int64_t base = now.time_since_epoch().count();
  int64_t sum;
  if (__builtin_add_overflow(base, duration_ns, &sum)) {
    sum = std::numeric_limits<int64_t>::max();
  }
  return LockInstant(std::chrono::nanoseconds(sum));
}

}  // namespace folvane
