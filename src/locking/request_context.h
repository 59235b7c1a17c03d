#pragma once
// What every method handler works with besides the request itself: the URL
// prefix, the store, the lock table, the dead properties, the clock and the
// lookups of media types. It sits in locking/ because that is the lowest
// directory of handlers (locking/ has LOCK, UNLOCK and the lock confirmation;
// props/ and dav/ sit above it), so handlers of all three directories share
// one signature and the dispatch table points straight at them. The kept
// state it carries, LockTable and DeadPropertyStore, it names from state/
// below, where the interfaces sit beside the database that implements them.

#include <string>
#include <string_view>

#include "gateway/handler_result.h"
#include "gateway/request_record.h"
#include "gateway/response_sink.h"
#include "media/extension_lookup.h"
#include "state/dead_property_store.h"
#include "state/lock_table.h"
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
  // GET and HEAD of a collection answer the page for browsers
  // (FOLVANE_BROWSER) instead of 405; no other reply changes with it.
  bool collection_pages = false;
};

// The shape of every method handler. A handler that reads the request body
// takes it from body; the others leave it unread.
using MethodHandler = HandlerResult (*)(const RequestContext& context,
                                        const RequestRecord& request,
                                        RequestBody& body, ResponseSink& sink);

}  // namespace folvane
