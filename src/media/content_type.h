#pragma once
// In media/, below props/ and dav/: the live property getcontenttype and
// the Content-Type of GET, HEAD and POST follow one rule, found here.
//
// The media type of a file: a type registered for its file-name extension
// (media/extension_table.h), else one sniffed from its first bytes
// (media/sniff.h).
//
// The host's media-type files are read only when a file with an extension
// asks for its type, so a request that never does (OPTIONS, a PUT, a file
// without extension) never reads them; how much of them is indexed then
// depends on how many lookups the caller's ExtensionLookup has made
// (media/extension_lookup.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "media/extension_lookup.h"
#include "store/directory_store.h"
#include "util/status.h"

namespace folvane {

// The extension of a path's last element: from its last "." to the end,
// dot included; "" when the last element has no "." (also when the path
// ends in "/"). ".profile" is its own extension.
std::string_view ExtensionOf(std::string_view path);

// The content-type rule of the live property, on a file the caller holds
// open (so that a PROPFIND opens each resource once): the extension when it
// is registered, else up to 512 sniffed bytes, and the file positioned back
// at its start. A read failure (the end of the file is none) or a failed
// repositioning is the error. size, as fstat gave it, ends the sniffing
// read early; -1 when unknown. Extensions are looked up in media_types.
Result<std::string> ContentTypeOfPropertyFile(StoreFile& file,
                                              std::string_view path,
                                              int64_t size,
                                              ExtensionLookup& media_types);

// The same rule, opening path read-only itself: a failed open is the error.
Result<std::string> ComputeContentType(DirectoryStore& store,
                                       std::string_view path,
                                       ExtensionLookup& media_types);

// The rule for a file a handler already holds open to serve it (GET, HEAD,
// POST): a read failure while sniffing is ignored (what was read is
// sniffed); only a failed repositioning at the start is an error.
Result<std::string> ContentTypeOfOpenFile(StoreFile& file,
                                          std::string_view path,
                                          ExtensionLookup& media_types);

}  // namespace folvane
