#pragma once
// The check that keeps a copy or a move from losing its source, shared by
// tree_copy.cc and tree_move.cc and private to the store.
//
// Both COPY and MOVE with overwrite remove the destination before the
// source reaches it. Where the destination contains the source, that would
// remove the source too; where it lies inside the source, it removes part of
// the source (and a copy would copy into itself). The cleaned paths are
// compared segment by segment before anything is touched, as written and
// again with links resolved.

#include <string_view>

#include "store/directory_store.h"
#include "util/status.h"

namespace folvane {

// source and destination are cleaned resource paths. InvalidInput when the
// destination lies inside the source, or (with overwrite) when replacing
// the destination would remove the source. follow_source: resolve a link
// at the source itself too (a copy reads through it; a move moves the link).
Status CheckOverlap(const DirectoryStore& store, std::string_view source,
                    std::string_view destination, bool overwrite,
                    bool follow_source);

}  // namespace folvane
