#pragma once
// The HTTP statuses that a tree copy and a tree move give, and the one way
// they form a failed outcome; private to tree_copy.cc and tree_move.cc,
// which share them, and kept out of tree_ops.h, which callers include.

#include <utility>

#include "store/tree_ops.h"
#include "util/status.h"

namespace folvane {

inline constexpr int kTreeCreated = 201;
inline constexpr int kTreeNoContent = 204;
inline constexpr int kTreeForbidden = 403;
inline constexpr int kTreeNotFound = 404;
inline constexpr int kTreeConflict = 409;
inline constexpr int kTreePreconditionFailed = 412;
inline constexpr int kTreeServerError = 500;

inline TreeOutcome TreeFailure(int status, Status error) {
  return TreeOutcome{status, std::move(error)};
}

// Something is at the destination and the client did not allow replacing.
inline TreeOutcome DestinationExists() {
  return TreeFailure(kTreePreconditionFailed,
                     Status(ErrorKind::AlreadyExists, "destination exists"));
}

}  // namespace folvane
