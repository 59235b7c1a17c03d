#pragma once
// The bytes of one file copied into another, in the kernel where it can.
//
// copy_file_range keeps the data out of this process (and lets a file
// system share extents or copy on the server side); kernels and file
// systems that cannot do it for a pair of files refuse, and then a plain
// read/write loop through one buffer does the rest.

#include <string_view>

#include "store/directory_store.h"
#include "util/status.h"

namespace folvane {

// Copies everything from source's current position to its end into
// destination at destination's current position; both positions end after
// the bytes copied. label names the destination in an error. Fails with
// the error of the read, write or copy call that failed; what was written
// before it stays.
Status CopyContent(StoreFile& source, StoreFile& destination,
                   std::string_view label);

}  // namespace folvane
