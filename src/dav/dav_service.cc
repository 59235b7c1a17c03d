#include "dav/dav_service.h"

#include <string_view>

#include "props/propfind.h"

namespace folvane {
namespace {

using Handler = HandlerResult (*)(DavService&, const RequestRecord&,
                                  ResponseSink&);

struct MethodRow {
  std::string_view name;
  Handler handler;
};

HandlerResult Propfind(DavService& service, const RequestRecord& request,
                       ResponseSink& sink) {
  return HandlePropfind(service.Prefix(), service.Store(), request, sink);
}

// Exact, case-sensitive names. A method whose handler has not been built
// yet has no row and is answered like any unknown method.
constexpr MethodRow kMethods[] = {
    {"OPTIONS", HandleOptions},
    {"GET", HandleGet},
    {"HEAD", HandleGet},
    {"POST", HandleGet},
    {"PROPFIND", Propfind},
};

}  // namespace

void DavService::Serve(const RequestRecord& request, ResponseSink& sink) {
  for (const MethodRow& row : kMethods) {
    if (row.name != request.method) continue;
    HandlerResult result = row.handler(*this, request, sink);
    if (result.status != 0) SendStatusReply(sink, result.status);
    return;
  }
  SendStatusReply(sink, 400);
}

}  // namespace folvane
