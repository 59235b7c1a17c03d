#pragma once
// Removal of a file, a symbolic link or a whole directory tree, by its
// file-system path (the store maps resource paths before it calls this).
//
// Only the parent of the named path is reached by path, following links as
// every other store operation does. Everything below is reached relative to
// open directory descriptors, each opened with O_NOFOLLOW: a link met inside
// the tree is removed as a link, and a local process that swaps a member
// directory for a link while the removal runs cannot send it elsewhere.

#include <cstddef>
#include <string>

#include "util/status.h"

namespace folvane {

// How many directory levels a removal holds open at once, one descriptor
// each. Deeper trees are removed all the same: a level outside the window
// is opened again, and checked, when the removal climbs back to it.
inline constexpr size_t kRemoveTreeOpenWindow = 32;

// Removes mapped_path: a missing path counts as removed; a file, a link or
// an empty directory goes at once; a directory with entries is emptied
// depth-first, going on past entries that cannot be removed, then removed
// itself. When the named directory stays in the end, the first failure met
// below it is reported (or the failure to remove it, if there was none
// below); what could be removed stays removed. Refuses nothing: guarding
// the root is the caller's task. Should a directory of the tree be moved
// elsewhere while it runs, the removal stops (IoError) rather than follow.
Status RemoveTreeAt(const std::string& mapped_path,
                    size_t open_window = kRemoveTreeOpenWindow);

}  // namespace folvane
