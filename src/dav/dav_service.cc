#include "dav/dav_service.h"

#include <optional>
#include <string>
#include <string_view>

#include "gateway/status_reply.h"
#include "gateway/url_prefix.h"
#include "locking/lock_methods.h"
#include "props/propfind.h"
#include "props/proppatch.h"
#include "store/temporary_name.h"

namespace folvane {
namespace {

struct MethodRow {
  std::string_view name;
  MethodHandler handler;
};

// Exact, case-sensitive names; any other method is answered 400, whatever
// its URL.
constexpr MethodRow kMethods[] = {
    {"OPTIONS", HandleOptions},
    {"GET", HandleGet},
    {"HEAD", HandleGet},
    {"POST", HandleGet},
    {"PROPFIND", HandlePropfind},
    {"PUT", HandlePut},
    {"PROPPATCH", HandleProppatch},
    {"COPY", HandleCopyMove},
    {"MOVE", HandleCopyMove},
    {"DELETE", HandleDelete},
    {"MKCOL", HandleMkcol},
    {"LOCK", HandleLock},
    {"UNLOCK", HandleUnlock},
};

}  // namespace

void DavService::Serve(const RequestRecord& request, RequestBody& body,
                       ResponseSink& sink) {
  for (const MethodRow& row : kMethods) {
    if (row.name != request.method) continue;
    // The server's own temporary names are no resources, whatever the
    // method: reading one would show another request's half-written file,
    // writing one would make a file no listing shows.
    std::optional<std::string> path =
        StripPrefix(context_.url_prefix, request.url.path);
    if (path && IsReservedPath(*path)) {
      SendStatusReply(sink, 403);
      return;
    }
    HandlerResult result = row.handler(context_, request, body, sink);
    if (result.status != 0) SendStatusReply(sink, result.status);
    return;
  }
  SendStatusReply(sink, 400);
}

}  // namespace folvane
