#pragma once
// The lock confirmation that every state-changing request passes before it
// touches the tree. Without an If header it takes temporary zero-depth locks
// on the paths concerned; with one it holds the locks that the first
// satisfied list names. Either way the caller keeps the release until it is
// done: it runs when the LockCheck goes out of scope.

#include <string>
#include <string_view>

#include "gateway/request_record.h"
#include "locking/lock_table.h"
#include "locking/request_context.h"

namespace folvane {

struct LockCheck {
  // 0: go ahead. Otherwise the status to answer at once: 400 (malformed If
  // header), 404 (a tagged list outside the URL prefix), 412 (no list
  // holds), 423 (a temporary lock conflicts).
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
