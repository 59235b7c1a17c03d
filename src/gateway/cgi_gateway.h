#pragma once
// The gateway's single operation: form the request, call the service once,
// finish the response.

#include "gateway/request_record.h"
#include "gateway/request_service.h"
#include "gateway/response_sink.h"

namespace folvane {

// Fails with the request-formation message (nothing written to out), or
// with the output error after the service ran. A request whose target
// holds a fragment is answered 400 without calling the service. The body
// is read from input: standard input for a CGI program, the request's
// records for a FastCGI responder.
Status ServeCgiRequest(const EnvMap& env, BodySource& input,
                       RequestService& service, OutputChannel& out,
                       OutputChannel& warnings);

}  // namespace folvane
