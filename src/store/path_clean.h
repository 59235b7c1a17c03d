#pragma once
// Lexical path cleaning, the one rule by which the store, the lock table and
// the property code agree on what a resource path names.

#include <string>
#include <string_view>

namespace folvane {

// Cleans a path lexically: runs of slashes become one, "." elements are
// dropped, ".." removes the element before it (and is dropped at the start
// of a rooted path), a trailing slash is dropped. A rooted path stays rooted
// and never climbs above "/"; a relative path keeps leading ".." elements.
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The cleaned form of a resource path: "/" put in front when it is missing,
// then CleanPath. Always "/" or "/a/b" (no trailing slash).
std::string CleanResourcePath(std::string_view path);

// Joins a parent path and an entry name with "/" and cleans the result. An
// empty parent contributes nothing (the result is the cleaned bare name).
std::string JoinPath(std::string_view parent, std::string_view name);

// The parent of a cleaned, rooted path: cut at the last "/", the empty
// remainder standing for "/". "/" is its own parent.
std::string_view ParentPath(std::string_view path);

// A file-system path cut at its last "/": the directory that holds the
// entry and the entry's own name. No "/" at all: the directory is ".";
// a "/" only in front: the directory is "/". Nothing is cleaned.
struct SplitName {
  std::string dir, base;
};
SplitName SplitLastElement(std::string_view path);

// True when inner is outer or lies below it, for cleaned rooted paths:
// "/" holds everything, and "/ab" does not lie below "/a".
bool IsAtOrBelow(std::string_view outer, std::string_view inner);

}  // namespace folvane
