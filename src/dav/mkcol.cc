// MKCOL: makes one collection; missing parents are never made. A request
// body is refused before the path is looked at, since no body format for
// MKCOL is understood here; the body is left unread.

#include "dav/dav_service.h"
#include "locking/lock_check.h"

namespace folvane {

HandlerResult HandleMkcol(const RequestContext& context,
                          const RequestRecord& request, RequestBody&,
                          ResponseSink&) {
  // Its locks are held until the method returns, on every way out.
  ChangeTarget target = ConfirmChange(context, request);
  if (target.refusal.status != 0) return target.refusal;
  const std::string& path = target.path;
  if (request.BodyAnnounced()) {
    return {415, Status::InvalidInput("MKCOL with a request body")};
  }
  // The process's umask applies to the bits, as for every file made here.
  Status made = context.store.MakeCollection(path, 0777);
  if (!made.Ok()) {
    return {made.Kind() == ErrorKind::NotFound ? 409 : 405, std::move(made)};
  }
  return {201, Status()};
}

}  // namespace folvane
