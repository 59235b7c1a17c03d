#include "locking/lock_check.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/url.h"
#include "gateway/url_prefix.h"
#include "locking/if_header.h"
#include "store/path_clean.h"

namespace folvane {
namespace {

LockCheck Failed(int status) {
  LockCheck check;
  check.status = status;
  return check;
}

LockCheck TakeTemporaryLocks(LockTable& table, std::string_view source,
                             std::string_view destination, LockInstant now) {
  std::optional<LockToken> source_token;
  std::optional<LockToken> dest_token;
  if (!source.empty()) {
    Result<LockToken> token = table.CreateTemporaryLock(now, source);
    if (!token.Ok()) return Failed(TableFailureStatus(token.Error()));
    source_token = std::move(token).Value();
  }
  if (!destination.empty()) {
    Result<LockToken> token = table.CreateTemporaryLock(now, destination);
    if (!token.Ok()) {
      if (source_token) table.RemoveLock(now, *source_token).IgnoreError();
      return Failed(TableFailureStatus(token.Error()));
    }
    dest_token = std::move(token).Value();
  }
  LockCheck check;
  if (source_token || dest_token) {
    check.release = LockRelease([&table, now, source_token, dest_token] {
      if (dest_token) table.RemoveLock(now, *dest_token).IgnoreError();
      if (source_token) table.RemoveLock(now, *source_token).IgnoreError();
    });
  }
  return check;
}

// What each method changes, and so which locks its request must name in
// a shared table. "resource" is the path and the locks covering it (the one
// rooted there, of either depth, and those of infinite depth above);
// "tree" adds every lock rooted below it. A new member, or one removed,
// changes its parent collection too, whose own lock then counts, zero
// depth included.
//
//   method     request's path        its parent   destination  its parent
//   PUT        resource              when new     -            -
//   MKCOL      resource              always       -            -
//   PROPPATCH  resource              never        -            -
//   DELETE     tree                  always       -            -
//   COPY       - (only read)         -            tree         when new
//   MOVE       tree                  always       tree         when new
//
// Without a shared table none of this is looked at: a request checks its
// source and destination paths against the locks it names, and the only
// locks there are its own.
enum class Reach { None, Resource, Tree };
enum class ParentChange { Never, Always, WhenNew };
struct ChangeRule {
  std::string_view method;
  Reach source;
  ParentChange source_parent;
  Reach destination;
  ParentChange destination_parent;
};
constexpr ChangeRule kChangeRules[] = {
    {"PUT", Reach::Resource, ParentChange::WhenNew, Reach::None,
     ParentChange::Never},
    {"MKCOL", Reach::Resource, ParentChange::Always, Reach::None,
     ParentChange::Never},
    {"PROPPATCH", Reach::Resource, ParentChange::Never, Reach::None,
     ParentChange::Never},
    {"DELETE", Reach::Tree, ParentChange::Always, Reach::None,
     ParentChange::Never},
    {"COPY", Reach::None, ParentChange::Never, Reach::Tree,
     ParentChange::WhenNew},
    {"MOVE", Reach::Tree, ParentChange::Always, Reach::Tree,
     ParentChange::WhenNew},
};
// A caller outside the table changes the paths it passes, no more.
constexpr ChangeRule kPathsOnly = {"", Reach::Resource, ParentChange::Never,
                                   Reach::Resource, ParentChange::Never};

const ChangeRule& RuleFor(std::string_view method) {
  for (const ChangeRule& rule : kChangeRules) {
    if (rule.method == method) return rule;
  }
  return kPathsOnly;
}

// The resource a tagged list is about, or nullopt to pass the list over (a
// tag that is no URL, or one of another host). A tag without scheme and
// host (a path) names this host. 404 in status for a tag of this host
// outside the URL prefix.
std::optional<std::string> TaggedResource(const RequestContext& context,
                                          const RequestRecord& request,
                                          std::string_view tag, int& status) {
  Result<Url> url = ParseUrlReference(tag);
  if (!url.Ok()) return std::nullopt;
  const bool path_only = url->scheme.empty() && url->host.empty() &&
                         !tag.empty() && tag.front() == '/';
  if (!path_only && url->host != request.host) return std::nullopt;
  std::optional<std::string> stripped =
      StripPrefix(context.url_prefix, url->path);
  if (!stripped) status = 404;
  return stripped;
}

// The locks covering each path that one check asks about, read from the
// table once per path: the If header's lists and the method's own paths
// often name the same resource.
class CoveringLocks {
 public:
  CoveringLocks(const LockTable& table, LockInstant now)
      : table_(table), now_(now) {}
  Result<const std::vector<LockRecord>*> Of(std::string_view raw) {
    std::string path = CleanResourcePath(raw);
    auto it = seen_.find(path);
    if (it == seen_.end()) {
      Result<std::vector<LockRecord>> read = table_.LocksCovering(now_, path);
      if (!read.Ok()) return read.Error();
      it = seen_.emplace(std::move(path), std::move(read).Value()).first;
    }
    return &it->second;
  }

 private:
  const LockTable& table_;
  const LockInstant now_;
  std::map<std::string, std::vector<LockRecord>, std::less<>> seen_;
};

// RFC 4918 section 10.4: a list holds when each of its conditions does; a
// state token holds when it names a lock that covers the list's resource,
// an entity tag when it equals the resource's current one; Not turns
// either around. Gives nullopt when the list does not hold, else the
// tokens it submits: those of its conditions that matched a lock.
Result<std::optional<std::vector<LockToken>>> EvaluateList(
    const RequestContext& context, std::string_view resource,
    const std::vector<IfCondition>& conditions, CoveringLocks& locks) {
  Result<const std::vector<LockRecord>*> covering = locks.Of(resource);
  if (!covering.Ok()) return covering.Error();
  std::optional<std::string> etag;
  bool etag_read = false;
  std::vector<LockToken> submitted;
  for (const IfCondition& cond : conditions) {
    bool match = false;
    if (!cond.state_token.empty()) {
      for (const LockRecord& rec : **covering) {
        if (rec.token == cond.state_token) match = true;
      }
      if (match && !cond.negated) submitted.push_back(cond.state_token);
    } else {
      if (!etag_read) {
        etag_read = true;
        Result<EntryInfo> info = context.store.Examine(resource);
        if (info.Ok() && context.entity_tag != nullptr) {
          etag = context.entity_tag(*info);
        }
      }
      match = etag && !cond.entity_tag.empty() && *etag == cond.entity_tag;
    }
    if (match == cond.negated) return std::optional<std::vector<LockToken>>();
  }
  return std::optional<std::vector<LockToken>>(std::move(submitted));
}

// The tokens the If header submits: those of every list that holds. 0 in
// status when at least one holds, else the status to answer (400, 404,
// 412, or the table's failure).
std::set<LockToken> SubmittedTokens(const RequestContext& context,
                                    const RequestRecord& request,
                                    std::string_view value,
                                    CoveringLocks& locks, int& status) {
  std::set<LockToken> submitted;
  std::optional<IfHeader> header = ParseIfHeader(value);
  if (!header) {
    status = 400;
    return submitted;
  }
  // An untagged list is about the request's own resource, also where the
  // method changes nothing there (COPY).
  std::optional<std::string> own =
      StripPrefix(context.url_prefix, request.url.path);
  bool any = false;
  for (const ConditionList& list : header->lists) {
    std::optional<std::string> resource;
    if (list.resource_tag.empty()) {
      resource = own;
    } else {
      resource = TaggedResource(context, request, list.resource_tag, status);
      if (status != 0) return submitted;
    }
    if (!resource) continue;
    Result<std::optional<std::vector<LockToken>>> held =
        EvaluateList(context, *resource, list.conditions, locks);
    if (!held.Ok()) {
      status = TableFailureStatus(held.Error());
      return submitted;
    }
    if (!*held) continue;
    any = true;
    submitted.insert((*held)->begin(), (*held)->end());
  }
  if (!any) status = 412;
  return submitted;
}

// What a change reaches, for the check of the locks gathered: a resource
// itself, or (members) everything below it.
struct Reached {
  std::string path;
  bool members = false;
};

// Whether lock covers what r names: the resource itself when the lock is
// rooted at it or of infinite depth above it; its members when the lock is
// of infinite depth, rooted at it or above.
bool Covers(const LockRecord& lock, const Reached& r) {
  if (lock.root == r.path) return !r.members || !lock.zero_depth;
  return !lock.zero_depth && LockPathLiesBelow(r.path, lock.root);
}

// The RFC 4918 regime of a shared table: the If header only adds
// conditions. Each resource the method changes (kChangeRules) that a lock
// covers needs one of its locks submitted by a list that holds, and by its
// maker where one was recorded: the exclusive lock where there is one (no
// other lock overlaps it), any one of several shared locks. The locks
// submitted are then held, side by side with the owner's other requests,
// and each changed path under no lock gets a temporary lock.
LockCheck CheckSharedLocks(const RequestContext& context,
                           const RequestRecord& request,
                           std::string_view source,
                           std::string_view destination) {
  LockTable& table = context.locks;
  const LockInstant now = context.clock();
  CoveringLocks covering(table, now);
  std::set<LockToken> submitted;
  const std::string& value = request.Header("If");
  if (!value.empty()) {
    int status = 0;
    submitted = SubmittedTokens(context, request, value, covering, status);
    if (status != 0) return Failed(status);
  }

  const ChangeRule& rule = RuleFor(request.method);
  // Every lock on what the method changes, and the resources and trees it
  // reaches: each of those a lock covers needs one covering lock submitted.
  std::map<LockToken, LockRecord> needed;
  std::vector<Reached> reached;
  std::vector<std::string> unlocked;
  // Gathers the locks on raw as reach and parent say; failure is set when
  // the table could not be read.
  int failure = 0;
  // An empty path is the URL prefix itself: the root collection, whose
  // locks count as anywhere else.
  auto gather = [&](std::string_view raw, Reach reach, ParentChange parent) {
    if (reach == Reach::None || failure != 0) return;
    std::string path = CleanResourcePath(raw);
    Result<const std::vector<LockRecord>*> on = covering.Of(path);
    if (!on.Ok()) {
      failure = TableFailureStatus(on.Error());
      return;
    }
    if ((*on)->empty()) unlocked.push_back(path);
    for (const LockRecord& rec : **on) needed.emplace(rec.token, rec);
    reached.push_back({path, false});
    if (reach == Reach::Tree) {
      Result<std::vector<LockRecord>> below = table.LocksBelow(now, path);
      if (!below.Ok()) {
        failure = TableFailureStatus(below.Error());
        return;
      }
      // The members of the tree and the roots of the locks below it, with
      // their members where a lock there has infinite depth: any other
      // member is covered by exactly the locks that cover the members of
      // the nearest of these above it. A lock of infinite depth on a file
      // covers no members, but is asked for as if it did: telling files
      // from collections here would cost a look at each root.
      reached.push_back({path, true});
      for (LockRecord& rec : *below) {
        reached.push_back({rec.root, false});
        if (!rec.zero_depth) reached.push_back({rec.root, true});
        needed.emplace(rec.token, std::move(rec));
      }
    }
    // Only a new member asks whether anything is there yet.
    if (path != "/" && (parent == ParentChange::Always ||
                        (parent == ParentChange::WhenNew &&
                         !context.store.Examine(raw).Ok()))) {
      std::string up_path(ParentPath(path));
      Result<const std::vector<LockRecord>*> up = covering.Of(up_path);
      if (!up.Ok()) {
        failure = TableFailureStatus(up.Error());
        return;
      }
      for (const LockRecord& rec : **up) needed.emplace(rec.token, rec);
      reached.push_back({std::move(up_path), false});
    }
  };
  gather(source, rule.source, rule.source_parent);
  gather(destination, rule.destination, rule.destination_parent);
  if (failure != 0) return Failed(failure);

  for (const Reached& r : reached) {
    bool locked = false;
    bool named = false;
    for (const auto& [token, rec] : needed) {
      if (!Covers(rec, r)) continue;
      locked = true;
      named = submitted.count(token) != 0;
      if (named) break;
    }
    if (locked && !named) return Failed(423);
  }
  bool foreign = false;
  std::vector<LockToken> tokens;
  for (const auto& [token, rec] : needed) {
    if (submitted.count(token) == 0) continue;
    if (!rec.user.empty() && rec.user != request.remote_user) foreign = true;
    tokens.push_back(token);
  }
  if (foreign) return Failed(403);
  Result<LockRelease> held = table.ShareLocks(now, tokens, unlocked);
  if (!held.Ok()) {
    // A lock that ended between the look and the hold: the list that named
    // it no longer holds.
    if (held.Error().Kind() == ErrorKind::ConfirmationFailed) {
      return Failed(412);
    }
    return Failed(TableFailureStatus(held.Error()));
  }
  LockCheck check;
  check.release = std::move(held).Value();
  return check;
}

// The state tokens of a list's conditions, in their order, for the lock
// table, which knows no If header. An entity-tag condition gives an empty
// token, which names no lock; a negated one gives its token as it stands,
// since this regime judges a list by the locks it names and nothing else.
std::vector<LockToken> StateTokens(const std::vector<IfCondition>& conditions) {
  std::vector<LockToken> tokens;
  tokens.reserve(conditions.size());
  for (const IfCondition& cond : conditions) tokens.push_back(cond.state_token);
  return tokens;
}

// Without a shared table every lock is the request's own, so the If
// header's lists are alternatives judged by their lock tokens alone: the
// first whose tokens name a lock on each path decides.
LockCheck CheckOwnLocks(const RequestContext& context,
                        const RequestRecord& request, std::string_view source,
                        std::string_view destination) {
  LockTable& table = context.locks;
  const LockInstant now = context.clock();
  const std::string& value = request.Header("If");
  if (value.empty()) return TakeTemporaryLocks(table, source, destination, now);

  std::optional<IfHeader> header = ParseIfHeader(value);
  if (!header) return Failed(400);
  for (const ConditionList& list : header->lists) {
    std::string tagged_path;
    std::string_view path = source;
    if (!list.resource_tag.empty()) {
      Result<Url> url = ParseUrlReference(list.resource_tag);
      if (!url.Ok() || url->host != request.host) continue;
      std::optional<std::string> stripped =
          StripPrefix(context.url_prefix, url->path);
      if (!stripped) return Failed(404);
      tagged_path = std::move(*stripped);
      path = tagged_path;
    }
    Result<LockRelease> claimed =
        table.ClaimLocks(now, path, destination, StateTokens(list.conditions));
    if (claimed.Ok()) {
      LockCheck check;
      check.release = std::move(claimed).Value();
      return check;
    }
    if (claimed.Error().Kind() != ErrorKind::ConfirmationFailed) {
      return Failed(TableFailureStatus(claimed.Error()));
    }
  }
  return Failed(412);
}

}  // namespace

int TableFailureStatus(const Status& s) {
  switch (s.Kind()) {
    case ErrorKind::Locked:
      return 423;
    case ErrorKind::Unavailable:
      return 503;
    default:
      return 500;
  }
}

LockCheck CheckRequestLocks(const RequestContext& context,
                            const RequestRecord& request,
                            std::string_view source,
                            std::string_view destination) {
  if (context.locks.LocksOutliveRequests()) {
    return CheckSharedLocks(context, request, source, destination);
  }
  return CheckOwnLocks(context, request, source, destination);
}

void EndLocksOfRemovedTree(const RequestContext& context, std::string_view path,
                           bool with_root) {
  // The change is made; a lock left behind is reported by the table, and
  // the reply still tells of the change.
  context.locks
      .EndLocksBelow(context.clock(), CleanResourcePath(path), with_root)
      .IgnoreError();
}

ChangeTarget ConfirmChange(const RequestContext& context,
                           const RequestRecord& request) {
  ChangeTarget target;
  std::optional<std::string> path =
      StripPrefix(context.url_prefix, request.url.path);
  if (!path) {
    target.refusal = {404, Status::NotFound("outside the URL prefix")};
    return target;
  }
  target.path = std::move(*path);
  target.locks = CheckRequestLocks(context, request, target.path, "");
  if (target.locks.status != 0) {
    target.refusal = {target.locks.status,
                      Status(ErrorKind::ConfirmationFailed,
                             "the lock confirmation refused the request")};
  }
  return target;
}

}  // namespace folvane
