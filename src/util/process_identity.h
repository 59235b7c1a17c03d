#pragma once
// Names a running process so that another process can tell later whether it
// still runs: the boot id, the pid and the process's start time in clock
// ticks since boot. A pid alone is not enough, since pids are reused; the
// start time tells a new process under an old pid apart, and the boot id a
// process of an earlier boot. All processes that share one state database
// must see the same /proc (one pid namespace), as the CGI children of one
// web server do. Here in util/ because both the state database (lock holds)
// and the store (the owners of temporary names) name processes this way.

#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace folvane {

// The kernel's boot id, white space trimmed; IoError when unreadable.
Result<std::string> BootId();

// What /proc/PID/stat tells of a process: its state letter ('Z' for a
// zombie) and its start time in clock ticks since boot, in decimal. pid is
// decimal digits or "self"; nullopt when the file cannot be read (no such
// process, or no /proc) or parsed.
struct ProcessStat {
  char state = '?';
  std::string start_time;
};
std::optional<ProcessStat> ReadProcessStat(std::string_view pid);

// This process's name, read from /proc; IoError when /proc cannot be read.
Result<std::string> CurrentProcessIdentity();

// False when the process named by identity has ended (or is a zombie), or
// when identity is not of the form CurrentProcessIdentity gives.
bool ProcessIsRunning(std::string_view identity);

}  // namespace folvane
