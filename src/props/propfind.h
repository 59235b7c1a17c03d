#pragma once
// PROPFIND: the properties of a resource and, with Depth, of its members.
//
// The walk visits one resource at a time and each response element is
// written as soon as its properties are known, so memory does not grow with
// the tree. Resources that cannot be opened or read are left out of the
// listing (a collection with its subtree); failures that are not the file
// system's stop the walk. Locks play no part.

#include <string_view>

#include "locking/request_context.h"

namespace folvane {

// Status 0 when the reply was written here (207, or nothing at all when the
// target itself cannot be read); otherwise 404 (outside the prefix, no such
// resource), 405 (cannot be examined), 400 (Depth or body invalid) or 500
// (a failed reply or walk; after a begun 207 the body is still closed).
HandlerResult HandlePropfind(const RequestContext& context,
                             const RequestRecord& request, RequestBody& body,
                             ResponseSink& sink);

}  // namespace folvane
