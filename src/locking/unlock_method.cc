#include <optional>
#include <string>
#include <string_view>

#include "gateway/url_prefix.h"
#include "locking/lock_check.h"
#include "locking/lock_methods.h"
#include "store/path_clean.h"

namespace folvane {
namespace {

constexpr const char kTokenMismatchBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-uri/>"
    "</D:error>";

// True when the request's URL lies within the lock's scope.
bool LockCoversRequest(const RequestContext& context,
                       const RequestRecord& request, const LockRecord& lock) {
  std::optional<std::string> path =
      StripPrefix(context.url_prefix, request.url.path);
  if (!path) return false;
  std::string cleaned = CleanResourcePath(*path);
  return cleaned == lock.root ||
         (!lock.zero_depth && LockPathLiesBelow(cleaned, lock.root));
}

}  // namespace

HandlerResult HandleUnlock(const RequestContext& context,
                           const RequestRecord& request, RequestBody&,
                           ResponseSink& sink) {
  std::string_view value = request.Header("Lock-Token");
  if (value.size() < 2 || value.front() != '<' || value.back() != '>') {
    return {400, Status::InvalidInput("unlock: bad Lock-Token")};
  }
  std::string_view token = value.substr(1, value.size() - 2);
  // Only a shared table keeps a lock past its request; there the URL must
  // name a resource of the lock, and only its maker may remove it.
  if (context.locks.LocksOutliveRequests()) {
    std::optional<LockRecord> lock = context.locks.Find(token);
    if (lock && !LockCoversRequest(context, request, *lock)) {
      sink.Headers().Set("Content-Type", "application/xml; charset=utf-8");
      sink.ChooseStatus(409);
      // The status line has gone out; a broken connection changes nothing.
      sink.WriteWhole(kTokenMismatchBody).IgnoreError();
      return {0, Status()};
    }
    if (lock && !lock->user.empty() && lock->user != request.remote_user) {
      return {403, Status::InvalidInput("unlock: the lock is another user's")};
    }
  }
  Status removed = context.locks.RemoveLock(context.clock(), token);
  if (removed.Ok()) return {204, Status()};
  switch (removed.Kind()) {
    case ErrorKind::NoSuchLock:
      return {409, removed};
    default:
      return {TableFailureStatus(removed), removed};
  }
}

}  // namespace folvane
