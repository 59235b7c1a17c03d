#pragma once
// DavService: picks a method handler by the exact method name, lets it run
// and turns its status into a status-only reply when it wrote nothing.

#include <string>
#include <string_view>

#include "gateway/handler.h"
#include "store/directory_store.h"

namespace folvane {

class DavService : public RequestService {
 public:
  DavService(std::string url_prefix, DirectoryStore& store)
      : url_prefix_(std::move(url_prefix)), store_(store) {}

  void Serve(const RequestRecord& request, ResponseSink& sink) override;

  const std::string& Prefix() const { return url_prefix_; }
  DirectoryStore& Store() { return store_; }

 private:
  std::string url_prefix_;
  DirectoryStore& store_;
};

// The method handlers of this directory; each returns a HandlerResult.
HandlerResult HandleOptions(DavService& service, const RequestRecord& request,
                            ResponseSink& sink);
HandlerResult HandleGet(DavService& service, const RequestRecord& request,
                        ResponseSink& sink);

}  // namespace folvane
