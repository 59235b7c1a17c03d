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
  // dead_properties, when given, must outlive the service too; so must
  // media_types, the lookups of a process that serves many requests, when
  // given (without it the service keeps its own).
  DavService(std::string url_prefix, DirectoryStore& store, LockTable& locks,
             LockInstant (*clock)() = LockClockNow,
             DeadPropertyStore* dead_properties = nullptr,
             ExtensionLookup* media_types = nullptr)
      : url_prefix_(std::move(url_prefix)),
        context_{url_prefix_,
                 store,
                 locks,
                 clock,
                 ComputeETag,
                 dead_properties,
                 media_types != nullptr ? media_types : &own_media_types_} {}
  DavService(const DavService&) = delete;
  DavService& operator=(const DavService&) = delete;

  void Serve(const RequestRecord& request, RequestBody& body,
             ResponseSink& sink) override;

  // Whether GET and HEAD of a collection answer the page for browsers
  // (dav/collection_page.h) instead of 405; off unless turned on.
  void ServeCollectionPages(bool on) { context_.collection_pages = on; }

  // What the host's media-type files said, for as long as the service
  // lives; a process that serves many requests renews it.
  ExtensionLookup& MediaTypes() { return *context_.media_types; }

 private:
  std::string url_prefix_;
  ExtensionLookup own_media_types_;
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
