// PROPPATCH's two forms over one parse: without a property store every
// property is refused, with one the dead properties are changed. Both sit
// here, above the store and beside PROPFIND, as handlers of a request.

#include "props/proppatch.h"

#include <string>
#include <utility>
#include <vector>

#include "gateway/url_prefix.h"
#include "locking/lock_check.h"
#include "props/live_properties.h"
#include "props/multistatus.h"
#include "props/proppatch_body.h"
#include "store/path_clean.h"

namespace folvane {
namespace {

constexpr std::string_view kProtectedError =
    "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>";

// Without a store every property is refused: the live names as protected,
// which spoils the rest; only names the server does not know, "forbidden",
// but only where it may write at all. Opening without create or truncate,
// and writing nothing, leaves the file as it was; a collection never opens
// this way. Names are kept in document order, repeats too; values are
// never echoed.
HandlerResult RefuseAllProperties(const RequestContext& context,
                                  std::string_view path,
                                  const PropertyUpdate& update,
                                  std::vector<StatusGroup>& groups) {
  std::vector<PropertyEntry> live, other;
  for (const PatchInstruction& instruction : update.instructions) {
    for (const PropertyEntry& entry : instruction.properties) {
      (IsLiveProperty(entry.name) ? live : other)
          .push_back(PropertyEntry{entry.name, ""});
    }
  }
  if (!live.empty()) {
    groups.push_back(
        StatusGroup{403, std::move(live), std::string(kProtectedError)});
    if (!other.empty())
      groups.push_back(StatusGroup{424, std::move(other), ""});
    return {0, Status()};
  }
  Result<StoreFile> file = context.store.Open(path, AccessMode::ReadWrite);
  if (!file.Ok()) return {500, file.Error()};
  file->Close().IgnoreError();
  groups.push_back(StatusGroup{403, std::move(other), ""});
  return {0, Status()};
}

// With a store: the live names are refused as ever and spoil the rest;
// otherwise every instruction goes to the store in one transaction, and a
// value or resource over its cap spoils it all.
HandlerResult PatchDeadProperties(const RequestContext& context,
                                  std::string_view path, const EntryInfo& info,
                                  const PropertyUpdate& update,
                                  std::vector<StatusGroup>& groups) {
  std::vector<PropertyEntry> live, other, failed;
  std::vector<DeadPropertyChange> changes;
  for (const PatchInstruction& instruction : update.instructions) {
    for (size_t i = 0; i < instruction.properties.size(); ++i) {
      const PropertyEntry& entry = instruction.properties[i];
      PropertyEntry named{entry.name, ""};
      if (IsLiveProperty(entry.name)) {
        live.push_back(std::move(named));
        continue;
      }
      if (instruction.too_large[i]) {
        failed.push_back(std::move(named));
        continue;
      }
      other.push_back(std::move(named));
      changes.push_back(DeadPropertyChange{
          instruction.action == PatchAction::Remove,
          DeadProperty{entry.name.ns, entry.name.local, entry.value}});
    }
  }
  if (!live.empty()) {
    groups.push_back(
        StatusGroup{403, std::move(live), std::string(kProtectedError)});
    for (PropertyEntry& e : failed) other.push_back(std::move(e));
    if (!other.empty())
      groups.push_back(StatusGroup{424, std::move(other), ""});
    return {0, Status()};
  }
  if (failed.empty()) {
    int over_limit = -1;
    Status applied = context.dead_properties->Apply(
        CleanResourcePath(path), IdentityOf(context.store, path, info), changes,
        &over_limit);
    if (!applied.Ok()) {
      return {applied.Kind() == ErrorKind::Unavailable ? 503 : 500, applied};
    }
    if (over_limit < 0) {
      groups.push_back(StatusGroup{200, std::move(other), ""});
      return {0, Status()};
    }
    failed.push_back(std::move(other[over_limit]));
    other.erase(other.begin() + over_limit);
  }
  groups.push_back(StatusGroup{507, std::move(failed), ""});
  if (!other.empty()) groups.push_back(StatusGroup{424, std::move(other), ""});
  return {0, Status()};
}

}  // namespace

HandlerResult HandleProppatch(const RequestContext& context,
                              const RequestRecord& request, RequestBody& body,
                              ResponseSink& sink) {
  // The locks are held until the reply is complete, released with target.
  ChangeTarget target = ConfirmChange(context, request);
  if (target.refusal.status != 0) return target.refusal;
  const std::string& path = target.path;
  Result<EntryInfo> info = context.store.Examine(path);
  if (!info.Ok()) {
    return {info.Error().Kind() == ErrorKind::NotFound ? 404 : 405,
            info.Error()};
  }
  Result<PropertyUpdate> update =
      ParsePropertyUpdateBody(body, context.dead_properties != nullptr);
  if (!update.Ok()) {
    return {update.Error().Kind() == ErrorKind::InvalidInput ? 400 : 500,
            update.Error()};
  }

  std::vector<StatusGroup> groups;
  HandlerResult patched =
      context.dead_properties != nullptr
          ? PatchDeadProperties(context, path, *info, *update, groups)
          : RefuseAllProperties(context, path, *update, groups);
  if (patched.status != 0) return patched;

  // The href is the URL path as the client sent it (decoded): prefix
  // included, neither cleaned nor given a slash.
  MultistatusBuilder builder(sink);
  Status written =
      builder.WriteResponse(MakeResourceResponse(request.url.path, groups));
  Status finished = builder.FinishBody();
  if (!written.Ok()) return {500, written};
  if (!finished.Ok()) return {500, finished};
  return {0, Status()};
}

}  // namespace folvane
