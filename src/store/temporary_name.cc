#include "store/temporary_name.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "util/process_identity.h"

namespace folvane {
namespace {

// Written when /proc cannot tell: an owner whose start or boot is unknown
// is judged by its pid alone.
constexpr char kUnknownStart[] = "0";
constexpr char kUnknownBoot[] = "00000000";
constexpr size_t kBootDigits = 8;

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Splits s at its dashes into exactly n parts; false for any other count.
bool SplitDashes(std::string_view s, std::string_view* parts, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t dash = i + 1 == n ? std::string_view::npos : s.find('-');
    if (i + 1 < n && dash == std::string_view::npos) return false;
    parts[i] = s.substr(0, dash);
    s = dash == std::string_view::npos ? std::string_view()
                                       : s.substr(dash + 1);
  }
  return parts[n - 1].find('-') == std::string_view::npos;
}

// The first digits of the boot id, or kUnknownBoot.
std::string ShortBootId() {
  Result<std::string> id = BootId();
  if (!id.Ok() || id->size() < kBootDigits ||
      !AllOf(std::string_view(*id).substr(0, kBootDigits), IsLowerHex)) {
    return kUnknownBoot;
  }
  return id->substr(0, kBootDigits);
}

// "<pid>-<start>-<boot>" of this process. Read once per process id, so a
// process that forks gets its own.
const std::string& Owner() {
  static long owner_pid = 0;
  static std::string owner;
  long pid = static_cast<long>(::getpid());
  if (pid != owner_pid) {
    std::optional<ProcessStat> stat = ReadProcessStat("self");
    owner = std::to_string(pid) + "-" +
            (stat ? stat->start_time : std::string(kUnknownStart)) + "-" +
            ShortBootId();
    owner_pid = pid;
  }
  return owner;
}

// The owner parts of a name in one of the two new forms; false otherwise.
struct OwnerParts {
  std::string_view pid, start, boot;
};

bool ParseOwned(std::string_view name, OwnerParts* owner) {
  const bool aside = name.substr(0, kAsidePrefix.size()) == kAsidePrefix;
  if (!aside && name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) {
    return false;
  }
  std::string_view rest =
      name.substr(aside ? kAsidePrefix.size() : kTemporaryPrefix.size());
  std::string_view parts[4];
  if (!SplitDashes(rest, parts, 4)) return false;
  if (!AllOf(parts[0], IsDigit) || !AllOf(parts[1], IsDigit) ||
      parts[2].size() != kBootDigits || !AllOf(parts[2], IsLowerHex)) {
    return false;
  }
  const bool last_ok =
      aside ? AllOf(parts[3], IsDigit)
            : parts[3].size() == 16 && AllOf(parts[3], IsLowerHex);
  if (!last_ok) return false;
  *owner = OwnerParts{parts[0], parts[1], parts[2]};
  return true;
}

bool IsOlderForm(std::string_view name) {
  if (name.substr(0, kAsidePrefix.size()) == kAsidePrefix) {
    std::string_view parts[2];
    return SplitDashes(name.substr(kAsidePrefix.size()), parts, 2) &&
           AllOf(parts[0], IsDigit) && AllOf(parts[1], IsDigit);
  }
  if (name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) return false;
  std::string_view rest = name.substr(kTemporaryPrefix.size());
  return rest.size() == 16 && AllOf(rest, IsLowerHex);
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  OwnerParts owner;
  return IsOlderForm(name) || ParseOwned(name, &owner);
}

bool IsReservedPath(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (IsTemporaryName(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::string NewTemporaryName() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    bits ^= static_cast<uint64_t>(ts.tv_nsec) ^
            (static_cast<uint64_t>(ts.tv_sec) << 20);
  }
  char random[17];
  std::snprintf(random, sizeof random, "%016llx",
                static_cast<unsigned long long>(bits));
  return std::string(kTemporaryPrefix) + Owner() + "-" + random;
}

std::string AsideName(int n) {
  return std::string(kAsidePrefix) + Owner() + "-" + std::to_string(n);
}

bool IsStaleTemporary(std::string_view name) {
  OwnerParts owner;
  if (!ParseOwned(name, &owner)) return false;
  long pid = 0;
  if (std::from_chars(owner.pid.data(), owner.pid.data() + owner.pid.size(),
                      pid)
              .ec != std::errc() ||
      pid <= 0) {
    return false;
  }
  if (pid == static_cast<long>(::getpid())) return false;
  const std::string boot = ShortBootId();
  if (owner.boot != kUnknownBoot && boot != kUnknownBoot && owner.boot != boot)
    return true;  // written before the machine last started
  std::optional<ProcessStat> stat = ReadProcessStat(owner.pid);
  if (stat)
    return owner.start != kUnknownStart && stat->start_time != owner.start;
  // No stat file: either no such process, or no /proc to tell. Ask the
  // kernel; EPERM means it runs under another user.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace folvane
