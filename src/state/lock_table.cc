// The clock and the path and expiry rules that both lock tables share; they
// sit with the interface so that neither table reaches sideways for them.
#include "state/lock_table.h"

#include <errno.h>
#include <sys/random.h>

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

// A version-4 UUID (RFC 9562) as a URI: 122 bits from the kernel's random
// source, the other six saying version and variant.
Result<LockToken> RandomLockToken() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno, "getrandom", "");
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  LockToken token = "urn:uuid:";
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) token.push_back('-');
    token.push_back(kHex[b[i] >> 4]);
    token.push_back(kHex[b[i] & 0x0f]);
  }
  return token;
}

}  // namespace folvane
