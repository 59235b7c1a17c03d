#pragma once
// DavService: picks a method handler by the exact method name, lets it run
// and turns a status other than 0 into a status-only reply.

#include <string>
#include <string_view>

#include "gateway/handler.h"
#include "locking/lock_table.h"
#include "store/directory_store.h"

namespace folvane {

class DavService : public RequestService {
 public:
  DavService(std::string url_prefix, DirectoryStore& store, LockTable& locks)
      : url_prefix_(std::move(url_prefix)), store_(store), locks_(locks) {}

  void Serve(const RequestRecord& request, ResponseSink& sink) override;

  const std::string& Prefix() const { return url_prefix_; }
  DirectoryStore& Store() { return store_; }
  LockTable& Locks() { return locks_; }

 private:
  std::string url_prefix_;
  DirectoryStore& store_;
  LockTable& locks_;
};

// The method handlers of this directory; each returns a HandlerResult.
HandlerResult HandleOptions(DavService& service, const RequestRecord& request,
                            ResponseSink& sink);
HandlerResult HandleGet(DavService& service, const RequestRecord& request,
                        ResponseSink& sink);

}  // namespace folvane
