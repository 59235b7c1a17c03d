#pragma once
// DavService: picks a method handler by the exact method name, lets it run
// and turns a status other than 0 into a status-only reply.

#include <string>

#include "gateway/request_service.h"
#include "locking/request_context.h"
#include "props/etag.h"

namespace folvane {

class DavService : public RequestService {
 public:
  // store and locks must outlive the service.
  DavService(std::string url_prefix, DirectoryStore& store, LockTable& locks,
             LockInstant (*clock)() = LockClockNow)
      : url_prefix_(std::move(url_prefix)),
        context_{url_prefix_, store, locks, clock, ComputeETag} {}
  DavService(const DavService&) = delete;
  DavService& operator=(const DavService&) = delete;

  void Serve(const RequestRecord& request, RequestBody& body,
             ResponseSink& sink) override;

 private:
  std::string url_prefix_;
  RequestContext context_;
};

// The method handlers of this directory.
HandlerResult HandleOptions(const RequestContext& context,
                            const RequestRecord& request, RequestBody& body,
                            ResponseSink& sink);
HandlerResult HandleGet(const RequestContext& context,
                        const RequestRecord& request, RequestBody& body,
                        ResponseSink& sink);
HandlerResult HandlePut(const RequestContext& context,
                        const RequestRecord& request, RequestBody& body,
                        ResponseSink& sink);
// COPY and MOVE; the request body is not read.
HandlerResult HandleCopyMove(const RequestContext& context,
                             const RequestRecord& request, RequestBody& body,
                             ResponseSink& sink);
HandlerResult HandleDelete(const RequestContext& context,
                           const RequestRecord& request, RequestBody& body,
                           ResponseSink& sink);
HandlerResult HandleMkcol(const RequestContext& context,
                          const RequestRecord& request, RequestBody& body,
                          ResponseSink& sink);

}  // namespace folvane
