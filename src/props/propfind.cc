/*
 * Answers a PROPFIND by checking the request, walking the tree and streaming one response element
 * per resource. The handler settles path, target, Depth and body in that order, and only then sets
 * up the builder and the visitor that the walk calls back. For each resource the visitor loads the
 * dead properties, reads the property groups, builds the href and hands the result to the builder.
 * Read failures are sorted into those that leave a resource out and those that end the walk.
 */
#include "props/propfind.h"

#include <optional>
#include <string>
#include <vector>

#include "gateway/depth_field.h"
#include "gateway/url_prefix.h"
#include "props/live_properties.h"
#include "props/multistatus.h"
#include "props/propfind_body.h"
#include "store/path_clean.h"
#include "store/tree_ops.h"

namespace folvane {
namespace {

// A missing header counts as infinity, so a request without Depth walks the whole subtree. Empty
// result means a malformed value, which the handler turns into 400.
std::optional<Depth> PropfindDepth(std::string_view value) {
  switch (ParseDepthField(value)) {
    case DepthField::Absent:
    case DepthField::Infinity:
      return Depth::Infinity;
    case DepthField::Zero:
      return Depth::Zero;
    case DepthField::One:
      return Depth::One;
    case DepthField::Invalid:
      break;
  }
  return std::nullopt;
}

// Answers the walk for one PROPFIND. Its lists and strings are kept from one
// resource to the next, so a listing of many resources allocates little.
class PropfindVisitor {
 public:
  PropfindVisitor(std::string_view url_prefix, DirectoryStore& store,
                  ExtensionLookup& media_types, LockView locks,
                  DeadPropertyStore* dead_store, const PropfindRequest& request,
                  MultistatusBuilder& builder)
      : url_prefix_(url_prefix),
        store_(store),
        media_types_(media_types),
        dead_store_(dead_store),
        locks_(locks),
        request_(request),
        builder_(builder) {}

  // A non-null failure means there is nothing to read, so it goes straight to Judge. Either way
  // info may be null, and is checked before use.
  Status Visit(std::string_view path, const EntryInfo* info,
               const Status* failure) {
    if (failure != nullptr) return Judge(*failure, info);
    // The list outlives the call: without this, a resource for which nothing is loaded would
    // report the previous one's dead properties.
    dead_.clear();
    if (dead_store_ != nullptr && info != nullptr) {
      Status loaded = dead_store_->Load(CleanResourcePath(path),
                                        IdentityOf(store_, path, *info), dead_);
      // Returned without Judge, so that trouble in the property store is not taken for an
      // unreadable resource and silently left out.
      if (!loaded.Ok()) return loaded;
    }
    // Nothing is written before the read has succeeded, so a resource that is left out leaves no
    // partial element in the body.
    Status read = ReadGroups(path);
    if (!read.Ok()) return Judge(read, info);
    MakeHref(path, info != nullptr && info->is_collection);
    response_.href.clear();
    AppendPercentEscapedPath(response_.href, href_path_);
    // A write failure also bypasses Judge, which could otherwise take a system error of the sink
    // for an unreadable file and let the walk go on.
    return builder_.WriteResponse(response_);
  }

 private:
  Status ReadGroups(std::string_view path) {
    switch (request_.mode) {
      case PropfindMode::PropertyNames: {
        Status s = ListPropertyNamesInto(store_, path, names_, dead_);
        if (!s.Ok()) return s;
        // Resizing keeps entries and their string storage from the previous resource, so every
        // field is set again below. Names go out with empty values, dead ones included.
        response_.groups.resize(1);
        StatusGroup& group = response_.groups[0];
        group.status = 200;
        group.error.clear();
        group.properties.resize(names_.size());
        for (size_t i = 0; i < names_.size(); ++i) {
          group.properties[i].name = names_[i];
          group.properties[i].value.clear();
          group.properties[i].whole_element = false;
        }
        return Status();
      }
      case PropfindMode::AllProperties:
        return ReadAllPropertiesInto(store_, media_types_, path,
                                     request_.include, response_.groups,
                                     &locks_, dead_);
      case PropfindMode::NamedProperties:
        return ReadPropertiesInto(store_, media_types_, path, request_.names,
                                  response_.groups, &locks_, dead_);
    }
    return Status::Internal("propfind: unknown mode");
  }

  // A resource the file system will not let us read is left out; a
  // collection with its members. Anything else (the store refusing a name,
  // which names no path) stops the walk.
  static Status Judge(const Status& failure, const EntryInfo* info) {
    if (failure.FromSystemCall() ||
        failure.Kind() == ErrorKind::PermissionDenied) {
      // SkipMembers carries the original message and tells the walk not to descend; for a file, or
      // when info is null, success simply moves on to the next resource.
      if (info != nullptr && info->is_collection) {
        return Status(ErrorKind::SkipMembers, failure.Message());
      }
      return Status();
    }
    return failure;
  }

  // The prefix joined with the path and cleaned, a slash added for a
  // collection.
  void MakeHref(std::string_view path, bool collection) {
    joined_.assign(url_prefix_);
    joined_.push_back('/');
    joined_.append(path);
    href_path_ = CleanPath(joined_);
    // With "/dav/a" cleaned, a collection gets "/dav/a/"; the root "/" already ends in its slash
    // and must not become "//".
    if (collection && href_path_ != "/") href_path_.push_back('/');
  }

  std::string_view url_prefix_;
  DirectoryStore& store_;
  ExtensionLookup& media_types_;
  DeadPropertyStore* dead_store_;
  LockView locks_;
  // Held by reference, as is the builder: both must outlive the visitor, which the handler ensures
  // by declaring them first.
  const PropfindRequest& request_;
  MultistatusBuilder& builder_;
  ResourceResponse response_;
  std::vector<PropertyName> names_;
  std::vector<DeadProperty> dead_;
  std::string joined_;
  std::string href_path_;
};

}  // namespace

HandlerResult HandlePropfind(const RequestContext& context,
                             const RequestRecord& request, RequestBody& body,
                             ResponseSink& sink) {
  DirectoryStore& store = context.store;
  std::optional<std::string> path =
      StripPrefix(context.url_prefix, request.url.path);
  if (!path) return {404, Status::NotFound("propfind: outside the prefix")};
  // Examined before Depth and body are looked at, so a missing resource gives 404 even when those
  // are malformed too.
  Result<EntryInfo> info = store.Examine(*path);
  if (!info.Ok()) {
    return {info.Error().Kind() == ErrorKind::NotFound ? 404 : 405,
            info.Error()};
  }
  std::optional<Depth> depth = PropfindDepth(request.Header("Depth"));
  if (!depth) return {400, Status::InvalidInput("propfind: bad Depth")};
  Result<PropfindRequest> parsed = ParsePropfindBody(body);
  if (!parsed.Ok()) {
    return {parsed.Error().Kind() == ErrorKind::InvalidInput ? 400 : 500,
            parsed.Error()};
  }

  // A write of the reply can wait as long as the client does not read; no
  // read of the property store stays open meanwhile.
  DeadPropertyStore* dead = context.dead_properties;
  if (dead != nullptr) sink.SetBeforeOutput([dead] { dead->EndReads(); });
  MultistatusBuilder builder(sink);
  // The clock is read once, so every resource in the reply has its locks judged at the same
  // instant.
  PropfindVisitor visitor(context.url_prefix, store, *context.media_types,
                          LockView{context.locks, context.clock()},
                          context.dead_properties, *parsed, builder);
  Status walked =
      WalkTree(store, *depth, *path, *info,
               [&visitor](std::string_view p, const EntryInfo* i,
                          const Status* f) { return visitor.Visit(p, i, f); });
  // The body is closed whatever happened, so a begun 207 stays well-formed.
  Status finished = builder.FinishBody();
  // The walk's failure is reported first: FinishBody clears the builder's earlier write failure,
  // so its own result may be success after a failed write.
  if (!walked.Ok()) return {500, walked};
  if (!finished.Ok()) return {500, finished};
  return {0, Status()};
}

}  // namespace folvane
