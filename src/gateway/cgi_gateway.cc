#include "gateway/cgi_gateway.h"

namespace folvane {

Status ServeCgiRequest(const EnvMap& env, int body_fd, RequestService& service,
                       OutputChannel& out, OutputChannel& warnings) {
  Result<RequestRecord> request = FormRequest(env);
  if (!request.Ok()) return request.Error();
  RequestBody body = BodyOf(*request, body_fd);
  ResponseSink sink(out, warnings, request->url);
  service.Serve(*request, body, sink);
  return sink.Finish();
}

}  // namespace folvane
