#pragma once
// The reply for a handler that ends with a bare status code.

#include "gateway/response_sink.h"

namespace folvane {

// Chooses code and writes its reason phrase as the whole body, with its
// Content-Length (nothing, and no length, for 204). Header fields the
// handler set stay.
void SendStatusReply(ResponseSink& sink, int code);

}  // namespace folvane
