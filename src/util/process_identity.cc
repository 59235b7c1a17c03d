/*
 * Builds and checks a one-line text of boot id, pid and start time, parted by single spaces.
 * CurrentProcessIdentity joins the three; ProcessIsRunning splits them, compares the boot id first
 * and only then looks up the pid. Both sides get their values through BootId and ReadProcessStat,
 * so the texts compared were formed the same way. Nothing is cached: each call reads /proc again.
 */
#include "util/process_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "util/unique_fd.h"

namespace folvane {
namespace {

// Reads until end of file instead of asking for the size first, since files under /proc report a
// size of zero.
Result<std::string> ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return ErrnoStatus(errno, "open", path);
  std::string out;
  char buf[1024];
  for (;;) {
    long n = ReadRetry(fd.Get(), buf, sizeof buf);
    if (n < 0) return ErrnoStatus(errno, "read", path);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// /proc/PID/stat: "pid (comm) state ..." where comm may hold spaces and
// parentheses, so the fields are counted from the last ")". The start time
// is field 22, the 20th after the comm.
std::optional<ProcessStat> ParseStat(std::string_view stat) {
  // For "7 (a) b) S 1" the last ")" leaves " S 1", so S is field 3 and 1 is field 4; a search from
  // the front would stop inside the comm.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  ProcessStat out;
  int field = 2;  // the comm
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t end = rest.find(' ', i);
    if (end == std::string_view::npos) end = rest.size();
    if (end == i) break;
    ++field;
    std::string_view word = rest.substr(i, end - i);
    if (field == 3) out.state = word[0];
    if (field == 22) {
      out.start_time = std::string(word);
      return out;
    }
    i = end;
  }
  // A text that ends before field 22 gives nothing, even when the state was found.
  return std::nullopt;
}

}  // namespace

Result<std::string> BootId() {
  Result<std::string> id = ReadSmallFile("/proc/sys/kernel/random/boot_id");
  if (!id.Ok()) return id.Error();
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) {
    id->pop_back();
  }
  return id;
}

std::optional<ProcessStat> ReadProcessStat(std::string_view pid) {
  Result<std::string> stat =
      ReadSmallFile("/proc/" + std::string(pid) + "/stat");
  if (!stat.Ok()) return std::nullopt;
  return ParseStat(*stat);
}

Result<std::string> CurrentProcessIdentity() {
  Result<std::string> boot = BootId();
  if (!boot.Ok()) return boot.Error();
  std::optional<ProcessStat> fields = ReadProcessStat("self");
  if (!fields) return Status(ErrorKind::IoError, "/proc/self/stat: unreadable");
  return *boot + " " + std::to_string(::getpid()) + " " + fields->start_time;
}

bool ProcessIsRunning(std::string_view identity) {
  size_t a = identity.find(' ');
  size_t b = a == std::string_view::npos ? a : identity.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view boot = identity.substr(0, a);
  std::string_view pid = identity.substr(a + 1, b - a - 1);
  std::string_view start = identity.substr(b + 1);
  int pid_value = 0;
  auto [end, ec] =
      std::from_chars(pid.data(), pid.data() + pid.size(), pid_value);
  // from_chars stops where the number ends, so "12x" is refused for its leftover "x" and "-5" for
  // its sign. "self" does not parse at all, so it cannot reach ReadProcessStat, where it would
  // name the calling process.
  if (ec != std::errc() || end != pid.data() + pid.size() || pid_value <= 0) {
    return false;
  }
  Result<std::string> my_boot = BootId();
  if (!my_boot.Ok() || *my_boot != boot) return false;
  std::optional<ProcessStat> fields = ReadProcessStat(pid);
  if (!fields) return false;
  // A zombie has ended; it only waits for its parent to collect it.
  if (fields->state == 'Z' || fields->state == 'X') return false;
  return fields->start_time == start;
}

}  // namespace folvane
