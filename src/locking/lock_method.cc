// LOCK: parses the Timeout field and the lockinfo body, creates or
// refreshes a lock, and writes the lock reply; also the activelock writer
// that the lockdiscovery property shares with that reply.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/depth_field.h"
#include "gateway/field_text.h"
#include "gateway/url_prefix.h"
#include "locking/if_header.h"
#include "locking/lock_check.h"
#include "locking/lock_methods.h"
#include "locking/lockinfo.h"
#include "state/dead_property_store.h"
#include "xml/escape.h"

namespace folvane {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kMaxTimeoutSeconds = 4294967295u;

// Digits only, at least one, value at most kMaxTimeoutSeconds. Leading
// zeros are fine; the bound is checked digit by digit so that no length
// of input can overflow.
std::optional<uint64_t> ParseSeconds(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kMaxTimeoutSeconds) return std::nullopt;
  }
  return value;
}

// New lock only: zero depth, infinite depth, or nullopt for a value LOCK
// does not take ("1" included).
std::optional<bool> LockZeroDepth(std::string_view value) {
  switch (ParseDepthField(value)) {
    case DepthField::Absent:
    case DepthField::Infinity:
      return false;
    case DepthField::Zero:
      return true;
    case DepthField::One:
    case DepthField::Invalid:
      break;
  }
  return std::nullopt;
}

// The one writer of an activelock element, for the LOCK reply and for a
// lockdiscovery value alike. They differ only in layout: the LOCK reply
// puts each child on a line of its own, indented by a tab, and binds D on
// its enclosing prop; a lockdiscovery value is on one line inside a
// multistatus and binds D on the activelock itself, so that it stands
// alone wherever it is copied. The caller gives the timeout's text.
struct ActiveLockLayout {
  std::string_view open;         // the start tag
  std::string_view child_start;  // before each child element
  std::string_view close_start;  // before the end tag
};
constexpr ActiveLockLayout kLockReplyLayout = {"<D:activelock>", "\n\t", "\n"};
constexpr ActiveLockLayout kDiscoveryLayout = {
    "<D:activelock xmlns:D=\"DAV:\">", "", ""};

void AppendActiveLockElement(std::string& out, const LockRecord& lock,
                             std::string_view timeout,
                             const ActiveLockLayout& layout) {
  out.append(layout.open);
  out.append(layout.child_start);
  out.append("<D:locktype><D:write/></D:locktype>");
  out.append(layout.child_start);
  out.append(lock.shared ? "<D:lockscope><D:shared/></D:lockscope>"
                         : "<D:lockscope><D:exclusive/></D:lockscope>");
  out.append(layout.child_start);
  out.append("<D:depth>");
  out.append(lock.zero_depth ? "0" : "infinity");
  out.append("</D:depth>");
  out.append(layout.child_start);
  out.append("<D:owner>");
  out.append(lock.owner_xml);
  out.append("</D:owner>");
  out.append(layout.child_start);
  out.append("<D:timeout>");
  out.append(timeout);
  out.append("</D:timeout>");
  out.append(layout.child_start);
  out.append("<D:locktoken><D:href>");
  out.append(EscapeTextWithMarkup(lock.token));
  out.append("</D:href></D:locktoken>");
  out.append(layout.child_start);
  out.append("<D:lockroot><D:href>");
  out.append(EscapeTextWithMarkup(lock.root));
  out.append("</D:href></D:lockroot>");
  out.append(layout.close_start);
  out.append("</D:activelock>");
}

HandlerResult SendLockReply(ResponseSink& sink, const LockRecord& lock,
                            bool created) {
  sink.Headers().Set("Content-Type", "application/xml; charset=utf-8");
  if (created) sink.ChooseStatus(201);
  // The client has its answer in the status line; a broken connection
  // while the body goes out changes nothing that could be reported.
  sink.WriteWhole(FormatLockReply(lock)).IgnoreError();
  return {0, Status()};
}

// The lock's token comes from the If header: one list with one condition
// that names a state token. The tag and the negation play no part.
HandlerResult RefreshLock(const RequestContext& context,
                          const RequestRecord& request, LockInstant now,
                          int64_t duration_ns, ResponseSink& sink) {
  std::optional<IfHeader> header = ParseIfHeader(request.Header("If"));
  if (!header) return {400, Status::InvalidInput("lock: no usable If header")};
  if (header->lists.size() != 1 || header->lists[0].conditions.size() != 1 ||
      header->lists[0].conditions[0].state_token.empty()) {
    return {400, Status::InvalidInput("lock: refresh needs one lock token")};
  }
  const std::string& token = header->lists[0].conditions[0].state_token;
  if (context.locks.LocksOutliveRequests()) {
    std::optional<LockRecord> found = context.locks.Find(token);
    if (found && !found->user.empty() && found->user != request.remote_user) {
      return {403, Status::InvalidInput("lock: the lock is another user's")};
    }
  }
  Result<LockRecord> lock = context.locks.RefreshLock(now, token, duration_ns);
  if (!lock.Ok()) {
    // A held lock is one of the table's "other failures" here (500), but a
    // shared table's lock is held by the owner's own writes, which the
    // refresh must wait for (423); only a shared table still busy gets the
    // 503 that invites a retry.
    switch (lock.Error().Kind()) {
      case ErrorKind::NoSuchLock:
        return {412, lock.Error()};
      case ErrorKind::Locked:
        if (!context.locks.LocksOutliveRequests()) return {500, lock.Error()};
        return {423, lock.Error()};
      case ErrorKind::Unavailable:
        return {503, lock.Error()};
      default:
        return {500, lock.Error()};
    }
  }
  return SendLockReply(sink, *lock, false);
}

HandlerResult CreateLock(const RequestContext& context,
                         const RequestRecord& request, LockInstant now,
                         int64_t duration_ns, LockInfo info,
                         ResponseSink& sink) {
  std::optional<bool> zero_depth = LockZeroDepth(request.Header("Depth"));
  if (!zero_depth) return {400, Status::InvalidInput("lock: bad Depth")};
  std::optional<std::string> path =
      StripPrefix(context.url_prefix, request.url.path);
  if (!path) return {404, Status::NotFound("lock: outside the prefix")};

  LockRecord lock;
  lock.root = *path;  // shown as the request gave it, not as cleaned
  lock.duration_ns = duration_ns;
  lock.owner_xml = std::move(info.owner_xml);
  lock.zero_depth = *zero_depth;
  lock.shared = info.shared;
  Result<LockToken> token = context.locks.CreateLockFor(
      now, *path, duration_ns, lock.owner_xml, *zero_depth, lock.shared,
      request.remote_user);
  if (!token.Ok()) return {TableFailureStatus(token.Error()), token.Error()};
  lock.token = std::move(token).Value();

  bool created = false;
  if (!context.store.Examine(*path).Ok()) {
    // Keep, not truncate: the path was empty a moment ago, but a file that
    // another request put there since must survive.
    Result<StoreFile> file =
        context.store.Open(*path, AccessMode::ReadWriteCreateKeep, 0666);
    Status closed = file.Ok() ? file->Close() : file.Error();
    if (!closed.Ok()) {
      context.locks.RemoveLock(now, lock.token).IgnoreError();
      return {500, closed};
    }
    created = true;
  }
  sink.Headers().Set("Lock-Token", "<" + lock.token + ">");
  return SendLockReply(sink, lock, created);
}

}  // namespace

std::optional<int64_t> ParseLockTimeout(std::string_view value) {
  if (value.empty()) return -1;
  value = TrimUnicodeSpace(value.substr(0, value.find(',')));
  if (value == "Infinite") return -1;
  constexpr std::string_view kSecond = "Second-";
  if (value.substr(0, kSecond.size()) != kSecond) return std::nullopt;
  std::optional<uint64_t> seconds = ParseSeconds(value.substr(kSecond.size()));
  if (!seconds) return std::nullopt;
  return static_cast<int64_t>(*seconds) * kNanosPerSecond;
}

std::string FormatLockReply(const LockRecord& lock) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  std::string timeout =
      lock.duration_ns < 0
          ? std::string("Infinite")
          : "Second-" + std::to_string(lock.duration_ns / kNanosPerSecond);
  AppendActiveLockElement(out, lock, timeout, kLockReplyLayout);
  out.append("</D:lockdiscovery></D:prop>");
  return out;
}

void AppendActiveLock(std::string& out, const LockRecord& lock,
                      LockInstant now) {
  std::string timeout = "Infinite";
  if (lock.expiry) {
    // What is left, rounded up: a lock just made shows its whole duration,
    // and one that still exists never shows Second-0 before its end.
    int64_t left = (*lock.expiry - now).count();
    if (left < 0) left = 0;
    timeout = "Second-" +
              std::to_string((left + kNanosPerSecond - 1) / kNanosPerSecond);
  }
  AppendActiveLockElement(out, lock, timeout, kDiscoveryLayout);
}

HandlerResult HandleLock(const RequestContext& context,
                         const RequestRecord& request, RequestBody& body,
                         ResponseSink& sink) {
  const LockInstant now = context.clock();
  std::optional<int64_t> duration = ParseLockTimeout(request.Header("Timeout"));
  if (!duration) return {400, Status::InvalidInput("lock: bad Timeout")};
  // A shared table keeps the owner and repeats it in every lockdiscovery,
  // so it is bounded there as a property value is.
  Result<std::optional<LockInfo>> info = ParseLockInfo(
      body, context.locks.LocksOutliveRequests() ? kMaxDeadValueBytes
                                                 : kUnboundedOwner);
  if (!info.Ok()) {
    return {info.Error().Kind() == ErrorKind::InvalidInput ? 400 : 500,
            info.Error()};
  }
  if (info->has_value() && (*info)->owner_too_large) {
    return {413, Status::InvalidInput("lock: the owner is too large")};
  }
  if (!info->has_value()) {
    return RefreshLock(context, request, now, *duration, sink);
  }
  // A shared lock only where others can see it: only then is there anyone
  // to share it with.
  const bool granted =
      (*info)->ExclusiveWrite() ||
      ((*info)->SharedWrite() && context.locks.LocksOutliveRequests());
  if (!granted) {
    return {501,
            Status::InvalidInput("lock: not a write lock this table grants")};
  }
  return CreateLock(context, request, now, *duration, std::move(**info), sink);
}

}  // namespace folvane
