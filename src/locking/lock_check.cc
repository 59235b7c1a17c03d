#include "locking/lock_check.h"

#include <optional>
#include <string>

#include "gateway/url_prefix.h"
#include "gateway/url.h"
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
    Result<LockToken> token = table.CreateLock(now, source, -1, "", true);
    if (!token.Ok()) return Failed(423);
    source_token = std::move(token).Value();
  }
  if (!destination.empty()) {
    Result<LockToken> token = table.CreateLock(now, destination, -1, "", true);
    if (!token.Ok()) {
      if (source_token) table.RemoveLock(now, *source_token).IgnoreError();
      return Failed(423);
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

}  // namespace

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
  for (const ConditionList& list : header->lists) {
    std::string tagged_path;
    std::string_view path = source;
    if (!list.resource_tag.empty()) {
      Result<Url> url = ParseUrlReference(list.resource_tag);
      if (!url.Ok() || url->host != request.host) continue;
      std::optional<std::string> stripped = StripPrefix(context.url_prefix, url->path);
      if (!stripped) return Failed(404);
      tagged_path = std::move(*stripped);
      path = tagged_path;
    }
    Result<LockRelease> held =
        table.HoldLocks(now, path, destination, list.conditions);
    if (held.Ok()) {
      LockCheck check;
      check.release = std::move(held).Value();
      return check;
    }
  }
  return Failed(412);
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
