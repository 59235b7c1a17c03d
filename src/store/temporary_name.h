#pragma once
// The names under which the server keeps files of its own in the served
// tree for a moment: the content of a PUT or COPY on its way to its path,
// and a MOVE's replaced destination until the move has succeeded. Listings
// leave them out, and requests may not name them: another request's
// half-written file is no resource, and a client that wrote, copied or
// deleted one would race its owner.
//
// A name carries its owner: process id, the process's start time (clock
// ticks since boot) and the first eight hexadecimal digits of the boot id.
// A process killed outright (SIGKILL, a power cut) cannot remove what it
// left, so whoever lists the directory later removes a name whose owner no
// longer runs (IsStaleTemporary). The pid alone would not do: a pid is
// reused, and after a reboot every old pid may run again.
//
//   .folvane-<pid>-<start>-<boot>-<16 hex digits>   content on its way
//   .folvane-aside-<pid>-<start>-<boot>-<n>         a set-aside destination
//
// Two older forms (".folvane-" and 16 hexadecimal digits, ".folvane-aside-"
// pid "-" n) carry no owner: they stay hidden and reserved, but are never
// judged stale, since nothing tells whether their process still runs.

#include <string>
#include <string_view>

namespace folvane {

inline constexpr std::string_view kTemporaryPrefix = ".folvane-";
inline constexpr std::string_view kAsidePrefix = ".folvane-aside-";

// True when name is exactly one of the four forms above.
bool IsTemporaryName(std::string_view name);

// True when any element of the resource path is a temporary name: such a
// path is the server's own and no client's to read or write.
bool IsReservedPath(std::string_view path);

// A fresh temporary name owned by this process.
std::string NewTemporaryName();
// The n-th aside name of this process.
std::string AsideName(int n);

// True when name carries an owner and that process no longer runs: it
// ended (the pid is gone or runs a later process) or the machine has been
// restarted since. False for this process's own names, for the ownerless
// older forms and for anything that is no temporary name.
bool IsStaleTemporary(std::string_view name);

}  // namespace folvane
