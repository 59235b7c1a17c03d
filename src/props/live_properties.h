#pragma once
// Live properties: everything a client can read about a resource, computed
// from the file system on each request. The server stores no property of
// its own, so a name outside the LivePropertyTable never has a value.
//
// The reading operations open the resource once (read-only) and examine the
// open handle; that one EntryInfo serves every value, and the same handle
// serves the sniffing of getcontenttype. A PROPFIND over a large tree calls
// them once per resource, so they refill lists the caller keeps, whose
// storage is reused from one resource to the next.

#include <span>
#include <string_view>
#include <vector>

#include "media/extension_lookup.h"
#include "props/multistatus.h"
#include "state/dead_property_store.h"
#include "state/lock_table.h"
#include "store/directory_store.h"
#include "util/status.h"

namespace folvane {

// How a live property's value is computed; None: known, never reported.
enum class LiveValue {
  None,
  ResourceType,
  DisplayName,
  ContentLength,
  LastModified,
  ContentType,
  ETag,
  SupportedLock,
  QuotaAvailableBytes,
  QuotaUsedBytes,
};

struct LiveProperty {
  std::string_view local;  // in "DAV:"
  LiveValue value;
  bool on_collections;
  bool on_files;
  // Listed by allprop. The quota figures are not: a client that wants them
  // names them, and every other client's allprop reply stays as it was.
  bool in_allprop;
};

// The fixed table of live properties, all in "DAV:", matched exactly (case
// included). Every entry is protected against change.
class LivePropertyTable {
 public:
  // In table order: the order of ListPropertyNames and of all-properties
  // replies.
  static std::span<const LiveProperty> Entries();
  // The entry for name, or nullptr when the name is not live.
  static const LiveProperty* Find(std::string_view ns, std::string_view local);
};

// True for every key of the table, those without a value included.
bool IsLiveProperty(const PropertyName& name);

// The lock table as PROPFIND sees it, for lockdiscovery: reported only when
// the table is shared across requests (otherwise no other request's lock
// can exist, and the property stays unreported as ever).
struct LockView {
  const LockTable& table;
  LockInstant now;
};

// The properties asked for, repeats kept: found ones with their values in a
// 200 group, then unknown, valueless or inapplicable ones in a 404 group;
// empty groups left out, but a single empty 200 group when both are empty.
// *out is refilled, its storage reused: a PROPFIND over a large tree calls
// this once per resource. Errors are the store's: opening or examining the
// resource, or reading it for getcontenttype; *out holds no valid result
// then.
// With locks given and shared, lockdiscovery is found on every resource,
// holding an activelock for each lock that covers it (none: empty), and
// supportedlock lists the shared write lock beside the exclusive one; the
// table's failures are errors too.
// A name found among the dead properties given is found with its kept
// element. getcontenttype looks the extension up in media_types.
Status ReadPropertiesInto(DirectoryStore& store, ExtensionLookup& media_types,
                          std::string_view path,
                          std::span<const PropertyName> names,
                          std::vector<StatusGroup>& out,
                          const LockView* locks = nullptr,
                          std::span<const DeadProperty> dead = {});
// The free-space figures of a collection (quota-available-bytes and
// quota-used-bytes) are those of the file system that holds it: what an
// unprivileged writer may still take (f_bavail), and what is in use
// (f_blocks - f_bfree), both in bytes. Where the file system cannot say,
// they are not found.
//
// Every live name with a value that applies to the resource (six for a
// collection, seven for a file), in table order: the quota figures among
// them, since they are present on a collection even though allprop leaves
// them out. Errors as above.
// The names of the dead properties given follow.
Status ListPropertyNamesInto(DirectoryStore& store, std::string_view path,
                             std::vector<PropertyName>& out,
                             std::span<const DeadProperty> dead = {});
// ReadPropertiesInto for the names of ListPropertyNamesInto that allprop
// lists (all but the quota figures) followed by each include name not among
// them (repeats of those kept); the dead properties given come after the
// live ones, the include names after those.
Status ReadAllPropertiesInto(
    DirectoryStore& store, ExtensionLookup& media_types, std::string_view path,
    std::span<const PropertyName> include, std::vector<StatusGroup>& out,
    const LockView* locks = nullptr, std::span<const DeadProperty> dead = {});

}  // namespace folvane
