// MKCOL: makes one collection; missing parents are never made. A request
// body is refused before the path is looked at, since no body format for
// MKCOL is understood here; the body is left unread.

#include "dav/dav_service.h"
#include "gateway/url_prefix.h"
#include "locking/lock_check.h"

namespace folvane {

HandlerResult HandleMkcol(const RequestContext& context,
                          const RequestRecord& request, RequestBody&,
                          ResponseSink&) {
  std::optional<std::string> path =
      StripPrefix(context.url_prefix, request.url.path);
  if (!path) return {404, Status::NotFound("outside the URL prefix")};
  // Held until the method returns; its release runs on every way out.
  LockCheck locks = CheckRequestLocks(context, request, *path, "");
  if (locks.status != 0) {
    return {locks.status,
            Status(ErrorKind::ConfirmationFailed, "lock confirmation")};
  }
  if (request.BodyAnnounced()) {
    return {415, Status::InvalidInput("MKCOL with a request body")};
  }
  // The process's umask applies to the bits, as for every file made here.
  Status made = context.store.MakeCollection(*path, 0777);
  if (!made.Ok()) {
    return {made.Kind() == ErrorKind::NotFound ? 409 : 405, std::move(made)};
  }
  return {201, Status()};
}

}  // namespace folvane
