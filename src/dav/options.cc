#include "dav/dav_service.h"
#include "gateway/url_prefix.h"

namespace folvane {

HandlerResult HandleOptions(const RequestContext& context,
                            const RequestRecord& request, RequestBody&,
                            ResponseSink& sink) {
  std::optional<std::string> path =
      StripPrefix(context.url_prefix, request.url.path);
  if (!path) return {404, Status::NotFound("outside the URL prefix")};
  Result<EntryInfo> info = context.store.Examine(*path);
  std::string allow;
  if (!info.Ok()) {
    allow = "OPTIONS, LOCK, PUT, MKCOL";
  } else if (info->is_collection) {
    allow = "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND";
  } else {
    allow =
        "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, "
        "UNLOCK, PROPFIND, PUT";
  }
  HeaderMap& h = sink.Headers();
  h.Set("Allow", std::move(allow));
  h.Set("DAV", "1, 2");
  h.Set("MS-Author-Via", "DAV");
  // An empty 200, its length said: left to the web server, the empty reply
  // went out sometimes chunked, which some clients cannot read.
  // Output errors are remembered by the sink and reported at its finish.
  sink.WriteWhole("").IgnoreError();
  return {};
}

}  // namespace folvane
