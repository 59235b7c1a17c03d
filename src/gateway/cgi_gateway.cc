#include "gateway/cgi_gateway.h"

#include "gateway/status_reply.h"

namespace folvane {

Status ServeCgiRequest(const EnvMap& env, BodySource& input,
                       RequestService& service, OutputChannel& out,
                       OutputChannel& warnings) {
  Result<RequestRecord> request = FormRequest(env);
  if (!request.Ok()) return request.Error();
  RequestBody body = BodyOf(*request, input);
  ResponseSink sink(out, warnings, request->url);
  if (request->target_has_fragment) {
    SendStatusReply(sink, 400);
  } else {
    service.Serve(*request, body, sink);
  }
  // Before the reply is flushed: a web server that writes the whole body
  // before it reads the reply would otherwise wait on a full pipe.
  body.Discard();
  return sink.Finish();
}

}  // namespace folvane
