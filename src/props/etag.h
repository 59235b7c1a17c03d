#pragma once
// The entity tag of a file, computed afresh from what the file system
// reports; nothing is stored. GET, PUT and the getetag property all send
// this very string.

#include <string>

#include "store/directory_store.h"

namespace folvane {

// A strong tag: a double quote, the modification time in nanoseconds since
// the epoch (signed 64-bit, so times outside 1678..2262 wrap) in lowercase
// hex, directly followed by the size in lowercase hex, and a double quote.
// A negative number is written "-" and the hex digits of its magnitude.
std::string ComputeETag(const EntryInfo& info);

}  // namespace folvane
