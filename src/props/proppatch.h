#pragma once
// PROPPATCH: every property a client asks to set or remove is refused in a
// 207 reply, since the server keeps no property it could change and every
// live one is protected. Nothing on disk changes in any branch.
//
// It is still handled as a change: locks are confirmed first, the resource
// must exist, and the whole body is parsed before the answer. Where the
// request names only properties the server does not know, the refusal says
// no more than "forbidden" and is given only for a resource the server may
// write (opened for reading and writing and closed at once, never written).

#include "locking/request_context.h"

namespace folvane {

// Status 0 when the 207 reply was written here; otherwise 404 (outside the
// prefix, no such resource), the lock check's status (400, 404, 412, 423),
// 405 (cannot be examined), 400 (body invalid) or 500 (the body could not be
// read, the resource cannot be opened for writing, or the reply failed).
HandlerResult HandleProppatch(const RequestContext& context,
                              const RequestRecord& request, RequestBody& body,
                              ResponseSink& sink);

}  // namespace folvane
