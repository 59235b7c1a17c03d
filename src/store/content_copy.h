#pragma once
// The one routine that copies the bytes of one file into another, in the
// kernel where it can; it sits in store/ because both the replacement of a
// file (its spool) and the copy of a tree (a source file) go through it.
//
// copy_file_range keeps the data out of this process (and lets a file
// system share extents or copy on the server side); kernels and file
// systems that cannot do it for a pair of files refuse, and then a plain
// read/write loop through one buffer does the rest. Which errors count as
// such a refusal is decided in one place, for both ways of addressing the
// bytes below.

#include <cstdint>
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

// Copies exactly length bytes from offset 0 of from to offset 0 of to,
// leaving both descriptors' positions where they were. to_label names the
// destination in an error. Fails like CopyContent, and with IoError when
// from holds fewer than length bytes.
Status CopyContentFromStart(int from, int to, int64_t length,
                            std::string_view to_label);

}  // namespace folvane
