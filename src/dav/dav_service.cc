#include "dav/dav_service.h"

#include <string_view>

#include "gateway/status_reply.h"
#include "locking/lock_methods.h"
#include "props/propfind.h"
#include "props/proppatch.h"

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
    HandlerResult result = row.handler(context_, request, body, sink);
    if (result.status != 0) SendStatusReply(sink, result.status);
    return;
  }
  SendStatusReply(sink, 400);
}

}  // namespace folvane
