// COPY and MOVE: one handler. The checks run in a fixed order and the first
// that fails is the reply, so the order is part of what clients see: the
// Destination is examined before the request's own path (a COPY without
// one is 400 even outside the prefix), and the lock confirmation comes
// before Depth and Overwrite, so a request with an If header gets 412
// whatever else is wrong with it.
//
// The two methods differ in three small rules, each kept next to the
// other's: what counts as the same resource (MOVE byte for byte, COPY after
// cleaning), which paths are locked (a COPY leaves its source unlocked, so a
// lock on it does not hinder reading it), and how Depth and Overwrite are
// read. What keeps data safe (an overwritten destination put back when a
// rename fails, a source never removed as part of its own destination) is
// in CopyTree and MoveTree, which every COPY and MOVE reaches.

#include <optional>
#include <string>
#include <string_view>

#include "dav/dav_service.h"
#include "gateway/depth_field.h"
#include "gateway/url.h"
#include "gateway/url_prefix.h"
#include "locking/lock_check.h"
#include "store/path_clean.h"
#include "store/temporary_name.h"
#include "store/tree_ops.h"

namespace folvane {
namespace {

constexpr int kBadRequest = 400;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kBadGateway = 502;

// The two resource paths of a COPY or MOVE, or the status that ends it.
struct Endpoints {
  int status = 0;
  std::string source;
  std::string destination;
};

Endpoints Refused(int status) {
  Endpoints e;
  e.status = status;
  return e;
}

// Reads the Destination field and maps it and the request's URL onto
// resource paths, in the order of the checks: field present and a URL
// reference (400), the same host (502), both inside the prefix (404), a
// destination below the prefix (502).
Endpoints ResolveEndpoints(const RequestContext& context,
                           const RequestRecord& request) {
  const std::string& field = request.Header("Destination");
  if (field.empty()) return Refused(kBadRequest);
  Result<Url> url = ParseUrlReference(field);
  if (!url.Ok()) return Refused(kBadRequest);
  // Host and port as written, byte for byte: another port or another
  // spelling of the name is another server as far as this one can tell.
  if (!url->host.empty() && url->host != request.host) {
    return Refused(kBadGateway);
  }
  std::optional<std::string> source =
      StripPrefix(context.url_prefix, request.url.path);
  if (!source) return Refused(kNotFound);
  std::optional<std::string> destination =
      StripPrefix(context.url_prefix, url->path);
  if (!destination) return Refused(kNotFound);
  // The prefix itself (or an empty path) names nothing to copy onto;
  // the prefix with "/" is the root collection and goes on.
  if (destination->empty()) return Refused(kBadGateway);
  // Nothing may be copied or moved onto the server's own temporary names.
  if (IsReservedPath(*destination)) return Refused(kForbidden);
  return Endpoints{0, std::move(*source), std::move(*destination)};
}

// Overwrite, compared with case: a COPY replaces the destination unless
// told exactly "F"; a MOVE only when told exactly "T" or told nothing.
bool OverwriteAllowed(const RequestRecord& request, bool move) {
  const std::string& value = request.Header("Overwrite");
  if (value.empty()) return true;
  return move ? value == "T" : value != "F";
}

// Depth of a COPY: 0 or infinity; anything else (1 too) is no copy depth.
std::optional<Depth> CopyDepth(const RequestRecord& request) {
  switch (ParseDepthField(request.Header("Depth"))) {
    case DepthField::Absent:
    case DepthField::Infinity:
      return Depth::Infinity;
    case DepthField::Zero:
      return Depth::Zero;
    case DepthField::One:
    case DepthField::Invalid:
      break;
  }
  return std::nullopt;
}

// A MOVE takes its members along; infinity is its only depth.
bool MoveDepthAllowed(const RequestRecord& request) {
  DepthField depth = ParseDepthField(request.Header("Depth"));
  return depth == DepthField::Absent || depth == DepthField::Infinity;
}

}  // namespace

HandlerResult HandleCopyMove(const RequestContext& context,
                             const RequestRecord& request, RequestBody&,
                             ResponseSink&) {
  const bool move = request.method == "MOVE";
  Endpoints paths = ResolveEndpoints(context, request);
  if (paths.status != 0) return {paths.status, Status()};

  const bool same = move ? paths.source == paths.destination
                         : CleanResourcePath(paths.source) ==
                               CleanResourcePath(paths.destination);
  if (same) {
    return {kForbidden, Status::InvalidInput("destination is the source")};
  }

  // Held until the handler returns, on every way out.
  const std::string_view locked_source =
      move ? std::string_view(paths.source) : std::string_view();
  LockCheck locks =
      CheckRequestLocks(context, request, locked_source, paths.destination);
  if (locks.status != 0) return {locks.status, Status()};

  const bool overwrite = OverwriteAllowed(request, move);
  TreeOutcome outcome;
  if (move) {
    if (!MoveDepthAllowed(request)) return {kBadRequest, Status()};
    outcome =
        MoveTree(context.store, paths.source, paths.destination, overwrite);
  } else {
    std::optional<Depth> depth = CopyDepth(request);
    if (!depth) return {kBadRequest, Status()};
    outcome = CopyTree(context.store, paths.source, paths.destination,
                       overwrite, *depth);
  }
  // The properties follow the files once they are all in place; a failed
  // or partial operation leaves them where they were. The files have moved
  // by then, so the reply tells of them whatever happens to the rows (the
  // store reports a failure itself).
  if (outcome.status == 201 || outcome.status == 204) {
    if (move) EndLocksOfRemovedTree(context, paths.source, true);
    if (outcome.status == 204) {
      EndLocksOfRemovedTree(context, paths.destination, false);
    }
  }
  DeadPropertyStore* dead = context.dead_properties;
  if (dead != nullptr && (outcome.status == 201 || outcome.status == 204)) {
    std::string from = CleanResourcePath(paths.source);
    std::string to = CleanResourcePath(paths.destination);
    std::optional<Depth> depth = CopyDepth(request);
    Status carried = move ? dead->Move(from, to)
                          : dead->Copy(from, to, depth == Depth::Infinity);
    carried.IgnoreError();
  }
  return {outcome.status, std::move(outcome.error)};
}

}  // namespace folvane
