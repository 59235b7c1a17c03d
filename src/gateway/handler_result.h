#pragma once
// What every method handler returns to the dispatcher.

#include "util/status.h"

namespace folvane {

// status 0: the handler wrote its response itself (or leaves it to the
// gateway's finish). Any other status: the dispatcher sends a status-only
// reply. The error only explains the status and is dropped afterwards.
struct HandlerResult {
  int status = 0;
  Status error;
};

}  // namespace folvane
