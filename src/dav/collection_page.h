#pragma once
// The page a browser gets for GET of a collection when FOLVANE_BROWSER
// enables it (without it, GET of a collection stays 405): the path as
// links to each ancestor, then a row per member, collections first, each
// group sorted by name. It is whole HTML that needs no script to read and
// follow; its inline script adds uploads, new folders, renaming and
// deleting (collection_page_assets.h).
//
// Every link is absolute (the URL prefix, the path and the name, each byte
// percent-encoded as the hrefs of PROPFIND are), so the page works at the
// collection's URL without its trailing slash as well, which GET and
// PROPFIND accept like the one with it. Every name is escaped as text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "locking/request_context.h"

namespace folvane {

// Whether a value of FOLVANE_BROWSER turns the page on: "1", "on", "yes"
// and "true", in any case. Anything else ("0", "off", "", unset) leaves it
// off.
bool BrowserSettingEnables(std::string_view value);

struct PageMember {
  std::string name;
  bool is_collection = false;
  int64_t size = 0;
  int64_t mtime_sec = 0;
};

// The Content-Security-Policy of the page: nothing but its own inline
// style and script (by their SHA-256 digests) and requests to its own
// origin.
const std::string& CollectionPagePolicy();

// A size for people: bytes below 1 KiB ("512 B"); above, in the largest
// binary unit that keeps the number at least 1, with one decimal below 10
// ("1.5 KiB") and whole from there ("20 MiB").
std::string HumanSize(int64_t bytes);

// The page of the collection at path (a resource path below url_prefix)
// listing members, in the order described above whatever order they come
// in.
std::string RenderCollectionPage(std::string_view url_prefix,
                                 std::string_view path,
                                 std::vector<PageMember> members);

// GET and HEAD of the collection at path, open as dir: the page with its
// header fields (HEAD: the same fields, no body). The members are those
// that PROPFIND lists: neither the server's own temporary files nor the
// state database, nor members the server may not open.
HandlerResult ServeCollectionPage(const RequestContext& context,
                                  const RequestRecord& request,
                                  ResponseSink& sink, std::string_view path,
                                  StoreFile& dir);

}  // namespace folvane
