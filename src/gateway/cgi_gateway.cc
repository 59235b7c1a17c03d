#include "gateway/cgi_gateway.h"

namespace folvane {

Status ServeCgiRequest(const EnvMap& env, int body_fd, RequestService& service,
                       OutputChannel& out, OutputChannel& warnings) {
  Result<RequestRecord> request = FormRequest(env, body_fd);
  if (!request.Ok()) return request.Error();
  ResponseSink sink(out, warnings, request->url);
  service.Serve(*request, sink);
  return sink.Finish();
}

}  // namespace folvane
