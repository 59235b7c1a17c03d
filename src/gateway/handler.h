#pragma once
// What every method handler returns, and the service interface the gateway
// calls. Lives here so that locking/ and props/ handlers can use it without
// knowing the dispatcher.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/request_record.h"
#include "gateway/response_sink.h"
#include "util/status.h"

namespace folvane {

// status 0: the handler wrote its response itself (or leaves it to the
// gateway's finish). Any other status: the dispatcher sends a status-only
// reply. The error only explains the status and is dropped afterwards.
struct HandlerResult {
  int status = 0;
  Status error;
};

class RequestService {
 public:
  virtual ~RequestService() = default;
  virtual void Serve(const RequestRecord& request, ResponseSink& sink) = 0;
};

// The resource path: url_path with the prefix removed from its front, or
// nullopt when it does not begin with the prefix (byte for byte, no segment
// boundary check). An empty prefix strips nothing.
std::optional<std::string> StripPrefix(std::string_view prefix,
                                       std::string_view url_path);

// Sends a status-only reply: the status, and its reason phrase as the whole
// body (nothing for 204).
void SendStatusReply(ResponseSink& sink, int code);

}  // namespace folvane
