#pragma once
// The one call the gateway makes per process. The gateway knows nothing of
// WebDAV: whatever serves requests implements this interface.

#include "gateway/request_record.h"
#include "gateway/response_sink.h"

namespace folvane {

class RequestService {
 public:
  virtual ~RequestService() = default;
  // Answers request on sink. The body is passed apart from the record
  // because reading it consumes standard input: a handler that reads it
  // says so by taking it.
  virtual void Serve(const RequestRecord& request, RequestBody& body,
                     ResponseSink& sink) = 0;
};

}  // namespace folvane
