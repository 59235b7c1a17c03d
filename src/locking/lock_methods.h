#pragma once
// LOCK and UNLOCK: the two methods that work on the lock table directly
// instead of passing the lock confirmation.
//
// Each process starts with an empty table, so a lock made here ends with the
// reply: a refresh never finds its lock (412), an UNLOCK never finds one
// (409). LOCK is still worth answering fully, since clients take a lock
// before they write and stop when it is refused; and LOCK on a path where
// nothing is creates an empty file there, which outlives the lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "locking/request_context.h"
#include "state/lock_table.h"

namespace folvane {

// Status 0 when the lock reply was written (200, or 201 when an empty file
// was created). Otherwise 400 (Timeout, Depth, body or refresh If header
// unusable), 501 (not an exclusive write lock, nor a shared one where locks
// outlive requests), 412 (refresh of an unknown token), 404 (outside the URL
// prefix), 423 (a conflicting lock) or 500 (the missing resource cannot be
// created; a refresh the table refuses).
HandlerResult HandleLock(const RequestContext& context,
                         const RequestRecord& request, RequestBody& body,
                         ResponseSink& sink);

// 204 when the lock named by the Lock-Token field was removed, 409 when no
// lock has that token, 423 while it is held, 400 when the field is not a
// token in angle brackets.
HandlerResult HandleUnlock(const RequestContext& context,
                           const RequestRecord& request, RequestBody& body,
                           ResponseSink& sink);

// The Timeout field as a lock duration in nanoseconds, -1 for infinite (an
// absent or empty field, or "Infinite"); only the first entry of the list
// counts. nullopt for anything but "Infinite" or "Second-" and a number of
// at most 2^32-1.
std::optional<int64_t> ParseLockTimeout(std::string_view value);

// The body of a LOCK reply describing lock. The root is shown as given
// (without the URL prefix and not percent-encoded); the owner XML unchanged.
std::string FormatLockReply(const LockRecord& lock);

// One activelock element for a lockdiscovery value: the elements and values
// of the LOCK reply, on one line with "DAV:" bound to D on itself, the
// timeout being what is left of the lock at now (rounded up to a second).
void AppendActiveLock(std::string& out, const LockRecord& lock,
                      LockInstant now);

}  // namespace folvane
