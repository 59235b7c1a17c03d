#pragma once
// PROPPATCH, a handler of a request like PROPFIND beside it. Without a
// property store every property a client asks to set or remove is refused
// in a 207 reply, since every live one is protected and nothing else can be
// kept; nothing on disk changes. With a store the dead properties are set
// and removed in one transaction, all or none, and live ones are refused.
//
// Either way it is handled as a change: locks are confirmed first, the
// resource must exist, and the whole body is parsed before the answer.
// Without a store, where the request names only properties the server does
// not know, the refusal says no more than "forbidden" and is given only for
// a resource the server may write (opened for reading and writing and
// closed at once, never written).

#include "locking/request_context.h"

namespace folvane {

// Status 0 when the 207 reply was written here; otherwise 404 (outside the
// prefix, no such resource), the lock check's status (400, 404, 412, 423),
// 405 (cannot be examined), 400 (body invalid), 503 (the store busy) or 500
// (the body could not be read, the resource cannot be opened for writing,
// the store failed, or the reply failed).
HandlerResult HandleProppatch(const RequestContext& context,
                              const RequestRecord& request, RequestBody& body,
                              ResponseSink& sink);

}  // namespace folvane
