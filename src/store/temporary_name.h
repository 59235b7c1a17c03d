#pragma once
// The names under which the server keeps files of its own in the served
// tree for a moment: the content of a PUT or COPY on its way to its path
// (".folvane-" and 16 hexadecimal digits) and a MOVE's replaced destination
// until the move has succeeded (".folvane-aside-", a process id, "-" and a
// number). Listings leave them out: another request's half-written file is
// no resource, and a client that copied or deleted it would race its owner.

#include <string_view>

namespace folvane {

inline constexpr std::string_view kTemporaryPrefix = ".folvane-";
inline constexpr std::string_view kAsidePrefix = ".folvane-aside-";

// True when name is exactly one of the two forms above.
bool IsTemporaryName(std::string_view name);

}  // namespace folvane
