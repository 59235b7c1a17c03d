#pragma once
// Extension lookups in the host's media-type files for the life of a
// process, at the cost the process's own lookups call for.
//
// A process serves one request. A GET looks up one extension; a PROPFIND
// one per entry, which over a tree repeats a few extensions many times. So
// the first lookup searches the files as it reads them and keeps nothing
// (LookupInFiles): most processes stop there. Should another extension
// follow, the files are read again, whole this time, and kept; the next
// distinct extensions are searched for in that text (LookupInText), and
// every answer is remembered. Past kSearchesBeforeIndex of them the text
// is indexed (an ExtensionTable), which then answers everything.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/extension_table.h"
#include "media/media_type_files.h"

namespace folvane {

class ExtensionLookup {
 public:
  // A search costs about a tenth of indexing a glob file of a thousand
  // lines, so past this many distinct extensions the index is cheaper.
  static constexpr size_t kSearchesBeforeIndex = 8;

  explicit ExtensionLookup(MediaTypeFiles files) : files_(std::move(files)) {}
  ExtensionLookup(const ExtensionLookup&) = delete;
  ExtensionLookup& operator=(const ExtensionLookup&) = delete;

  // The type registered for extension (leading dot included), as
  // ExtensionTable::Lookup gives it; "" when there is none.
  std::string Lookup(std::string_view extension);

  // Whether the index has been built (for tests of the strategy).
  bool Indexed() const { return table_.has_value(); }

 private:
  MediaTypeFiles files_;
  // Read at the second distinct extension.
  std::optional<MediaTypeText> text_;
  // Extension as written, and its type, for each one searched for.
  std::vector<std::pair<std::string, std::string>> answers_;
  std::optional<ExtensionTable> table_;
};

// The process's own lookups in the host's files (HostMediaTypeFiles()),
// made at the first call. One thread serves one request per process, and
// the instance only remembers what the host's files say.
ExtensionLookup& HostExtensionLookup();

}  // namespace folvane
