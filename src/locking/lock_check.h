#pragma once
// The lock confirmation that every state-changing request passes before it
// touches the tree. Two regimes, chosen by LockTable::LocksOutliveRequests:
//   - locks that end with the request (memory): without an If header it
//     takes temporary zero-depth locks on the paths concerned; with one it
//     claims the locks that the first satisfied list names;
//   - a shared table: the If header must be true (RFC 4918), and each
//     locked resource the method changes must have one of its locks named
//     by a list that holds (its exclusive lock, or any of its shared ones);
//     the locks named are held and the unlocked paths get temporary locks.
// Either way the caller keeps the release until it is done: it runs when
// the LockCheck goes out of scope.

#include <string>
#include <string_view>

#include "gateway/request_record.h"
#include "locking/request_context.h"
#include "state/lock_table.h"

namespace folvane {

struct LockCheck {
  // 0: go ahead. Otherwise the status to answer at once: 400 (malformed If
  // header), 404 (a tagged list outside the URL prefix), 412 (no list
  // holds), 423 (a temporary lock conflicts; with a shared table also a
  // changed resource none of whose locks a list names), 403 (a shared
  // table's lock named by a user other than its maker).
  int status = 0;
  LockRelease release;
};

// The status for a lock table's refusal: 423 for Locked, 503 for a shared
// table still busy past its timeout (worth a retry), 500 for anything else.
int TableFailureStatus(const Status& s);

// source and destination are resource paths with the URL prefix stripped,
// uncleaned; an empty one takes part in no check. The time of the lock
// operations is read once from the context's clock.
LockCheck CheckRequestLocks(const RequestContext& context,
                            const RequestRecord& request,
                            std::string_view source,
                            std::string_view destination);

// After a change that removed the tree at path (DELETE, the source of a
// MOVE) or replaced what lay below it (an overwritten COPY or MOVE
// destination): the locks rooted below it end, and with with_root the one
// rooted at it. A lock on a destination itself stays: what was moved or
// copied there joins it.
void EndLocksOfRemovedTree(const RequestContext& context, std::string_view path,
                           bool with_root);

// The opening that every method changing one resource shares: the URL
// prefix taken off the request's path, then the lock confirmation for that
// path alone. On success refusal.status is 0, path is the resource path and
// locks must be kept until the method ends; otherwise refusal is what the
// method returns at once (404 outside the prefix, or the confirmation's
// status).
struct ChangeTarget {
  HandlerResult refusal;
  std::string path;
  LockCheck locks;
};
ChangeTarget ConfirmChange(const RequestContext& context,
                           const RequestRecord& request);

}  // namespace folvane
