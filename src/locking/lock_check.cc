#include "locking/lock_check.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/url.h"
#include "gateway/url_prefix.h"
#include "locking/if_header.h"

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

// With a shared table, RFC 4918 section 10.4: a list holds when each of
// its conditions does; a state token holds when it names a lock that
// covers the list's resource, an entity tag when it equals the resource's
// current one; Not turns either around.
Result<bool> ListHolds(const RequestContext& context, std::string_view resource,
                       const std::vector<IfCondition>& conditions,
                       LockInstant now) {
  Result<std::vector<LockRecord>> covering =
      context.locks.LocksCovering(now, resource);
  if (!covering.Ok()) return covering.Error();
  std::optional<std::string> etag;
  bool etag_read = false;
  for (const IfCondition& cond : conditions) {
    bool match = false;
    if (!cond.state_token.empty()) {
      for (const LockRecord& rec : *covering) {
        if (rec.token == cond.state_token) match = true;
      }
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
    if (match == cond.negated) return false;
  }
  return true;
}

// What a list that holds still needs with a shared table: each path under
// a lock must be under one the list names, which is then held; a path
// under no lock gets a temporary lock, as without an If header. Locked
// when a path lies under a lock the list does not name.
Result<LockRelease> HoldForList(LockTable& table, std::string_view source,
                                std::string_view destination,
                                const std::vector<IfCondition>& conditions,
                                LockInstant now) {
  Result<LockRelease> both =
      table.HoldLocks(now, source, destination, conditions);
  if (both.Ok() || both.Error().Kind() != ErrorKind::ConfirmationFailed) {
    return both;
  }
  // The pair of releases is shared so that the combined action can be
  // copied as a std::function must.
  auto parts = std::make_shared<std::pair<LockRelease, LockRelease>>();
  for (int i = 0; i < 2; ++i) {
    std::string_view path = i == 0 ? source : destination;
    if (path.empty()) continue;
    LockRelease& part = i == 0 ? parts->first : parts->second;
    Result<LockRelease> held = i == 0
                                   ? table.HoldLocks(now, path, "", conditions)
                                   : table.HoldLocks(now, "", path, conditions);
    if (held.Ok()) {
      part = std::move(held).Value();
      continue;
    }
    if (held.Error().Kind() != ErrorKind::ConfirmationFailed) {
      return held.Error();
    }
    Result<LockToken> temp = table.CreateTemporaryLock(now, path);
    if (!temp.Ok()) return temp.Error();
    part = LockRelease([&table, now, token = std::move(temp).Value()] {
      table.RemoveLock(now, token).IgnoreError();
    });
  }
  return LockRelease([parts] {
    parts->second.Run();  // the destination first, as everywhere
    parts->first.Run();
  });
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
  LockTable& table = context.locks;
  const LockInstant now = context.clock();
  const std::string& value = request.Header("If");
  if (value.empty()) return TakeTemporaryLocks(table, source, destination, now);

  std::optional<IfHeader> header = ParseIfHeader(value);
  if (!header) return Failed(400);
  const bool shared = table.SharedAcrossRequests();
  // An untagged list is about the request's own resource, also where the
  // method locks nothing there (COPY).
  std::optional<std::string> own =
      shared ? StripPrefix(context.url_prefix, request.url.path) : std::nullopt;
  bool locked_out = false;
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
    if (shared) {
      std::string_view resource =
          list.resource_tag.empty() && own ? std::string_view(*own) : path;
      Result<bool> holds = ListHolds(context, resource, list.conditions, now);
      if (!holds.Ok()) return Failed(TableFailureStatus(holds.Error()));
      if (!*holds) continue;
      Result<LockRelease> held =
          HoldForList(table, path, destination, list.conditions, now);
      if (held.Ok()) {
        LockCheck check;
        check.release = std::move(held).Value();
        return check;
      }
      if (held.Error().Kind() != ErrorKind::Locked) {
        return Failed(TableFailureStatus(held.Error()));
      }
      locked_out = true;
      continue;
    }
    Result<LockRelease> held =
        table.HoldLocks(now, path, destination, list.conditions);
    if (held.Ok()) {
      LockCheck check;
      check.release = std::move(held).Value();
      return check;
    }
    if (held.Error().Kind() != ErrorKind::ConfirmationFailed) {
      return Failed(TableFailureStatus(held.Error()));
    }
  }
  // A list that held but ran into a lock it does not name: the resource is
  // locked against this request, not its precondition false.
  return Failed(locked_out ? 423 : 412);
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
