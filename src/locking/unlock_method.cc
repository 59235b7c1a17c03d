#include <string>
#include <string_view>

#include "locking/lock_check.h"
#include "locking/lock_methods.h"

namespace folvane {

HandlerResult HandleUnlock(const RequestContext& context,
                           const RequestRecord& request, RequestBody&,
                           ResponseSink&) {
  std::string_view value = request.Header("Lock-Token");
  if (value.size() < 2 || value.front() != '<' || value.back() != '>') {
    return {400, Status::InvalidInput("unlock: bad Lock-Token")};
  }
  Status removed = context.locks.RemoveLock(context.clock(),
                                            value.substr(1, value.size() - 2));
  if (removed.Ok()) return {204, Status()};
  switch (removed.Kind()) {
    case ErrorKind::NoSuchLock:
      return {409, removed};
    default:
      return {TableFailureStatus(removed), removed};
  }
}

}  // namespace folvane
