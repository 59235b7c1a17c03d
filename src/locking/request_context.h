#pragma once
// What every method handler works with besides the request itself: the URL
// prefix, the store, the lock table, the dead properties, the clock and the
// lookups of media types. It sits in locking/ because that is the only
// directory both below every handler (locking/ has LOCK, UNLOCK and the lock
// confirmation; props/ and dav/ sit above it) and at or above the lock table
// that it carries; anywhere higher, locking/ could not include it, anywhere
// lower it could not name LockTable. So handlers of all three directories
// share one signature and the dispatch table points straight at them.

#include <string>
#include <string_view>

#include "gateway/handler_result.h"
#include "gateway/request_record.h"
#include "gateway/response_sink.h"
#include "locking/dead_property_store.h"
#include "locking/lock_table.h"
#include "media/extension_lookup.h"
#include "store/directory_store.h"

namespace folvane {

struct RequestContext {
  std::string_view url_prefix;
  DirectoryStore& store;
  LockTable& locks;
  // Read once per lock operation; tests pass a fixed clock.
  LockInstant (*clock)() = LockClockNow;
  // The entity tag of a resource, for the If header's entity-tag
  // conditions; set by the service (the tag is computed above this
  // directory). Without it such a condition never matches.
  std::string (*entity_tag)(const EntryInfo& info) = nullptr;
  // Where dead properties are kept; null without a state database, when
  // the server keeps none.
  DeadPropertyStore* dead_properties = nullptr;
  // The lookups of file-name extensions in the host's media-type files,
  // owned by the service; GET, HEAD, POST and PROPFIND need it, the other
  // handlers leave it alone.
  ExtensionLookup* media_types = nullptr;
};

// The shape of every method handler. A handler that reads the request body
// takes it from body; the others leave it unread.
using MethodHandler = HandlerResult (*)(const RequestContext& context,
                                        const RequestRecord& request,
                                        RequestBody& body, ResponseSink& sink);

}  // namespace folvane
