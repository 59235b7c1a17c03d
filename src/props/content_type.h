#pragma once
// The media type of a file: a type registered for its file-name extension,
// else one sniffed from its first bytes.
//
// The registrations (the ExtensionTable) come from a few built-in rows and
// the host's media-type files. Reading those files costs more than the rest
// of a small request, so the host table is filled at the first lookup only:
// a request that never asks for the type of a named file never reads them.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/directory_store.h"
#include "util/status.h"

namespace folvane {

// Where the host keeps its media-type files, in the order they are tried.
struct MediaTypeFiles {
  // Shared MIME-info glob files: the first that opens is the only file read.
  std::vector<std::string> glob_files;
  // mime.types files, each one that opens, read only when no glob file does.
  std::vector<std::string> type_files;
};

// The standard locations on this kind of host.
MediaTypeFiles HostMediaTypeFiles();

// Maps an extension, leading dot included, to a media type. The exact part
// is keyed as written, the lowered part by the lowered key; both hold the
// same types.
class ExtensionTable {
 public:
  // The built-in rows, then the files. A file that cannot be opened is
  // passed over; one that fails while read keeps what was read before the
  // failure; a line longer than 64 KiB is skipped.
  static ExtensionTable Load(const MediaTypeFiles& files);

  // The type registered for extension exactly as written, else for its
  // lowered form; "" when there is none.
  std::string_view Lookup(std::string_view extension) const;

 private:
  ExtensionTable() = default;
  // Stores type under extension as written and under its lowered form.
  void Add(std::string_view extension, std::string_view type);
  void LoadGlobFile(std::string_view text);
  void LoadTypesFile(std::string_view text);
  // Records a type read from a file, when it parses as a media type; a text
  // type without a charset gets "; charset=utf-8".
  void Record(std::string_view extension, std::string_view type);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lowered_;
};

// The host's table, filled from HostMediaTypeFiles() at the first call.
const ExtensionTable& HostExtensionTable();

// The extension of a path's last element: from its last "." to the end,
// dot included; "" when the last element has no "." (also when the path
// ends in "/"). ".profile" is its own extension.
std::string_view ExtensionOf(std::string_view path);

// Letters lowered: ASCII only when the text is all ASCII, otherwise by the
// Unicode simple lower-case mapping of the blocks most extensions are
// written in: Latin-1, Latin Extended-A and Latin Extended Additional,
// Greek, Cyrillic, Armenian, Georgian, Roman numerals, circled letters,
// fullwidth forms and Deseret. Letters of other blocks (Latin Extended-B
// among them) and bytes that are not valid UTF-8 are kept as they are.
std::string LowerText(std::string_view text);

// The content-type rule of the live property, on a file the caller holds
// open (so that a PROPFIND opens each resource once): the extension when it
// is registered, else up to 512 sniffed bytes, and the file positioned back
// at its start. A read failure (the end of the file is none) or a failed
// repositioning is the error. size, as fstat gave it, ends the sniffing
// read early; -1 when unknown. table null: the host's table.
Result<std::string> ContentTypeOfPropertyFile(
    StoreFile& file, std::string_view path, int64_t size,
    const ExtensionTable* table = nullptr);

// The same rule, opening path read-only itself: a failed open is the error.
Result<std::string> ComputeContentType(DirectoryStore& store,
                                       std::string_view path,
                                       const ExtensionTable* table = nullptr);

// The rule for a file a handler already holds open to serve it (GET, HEAD,
// POST): a read failure while sniffing is ignored (what was read is
// sniffed); only a failed repositioning at the start is an error.
Result<std::string> ContentTypeOfOpenFile(
    StoreFile& file, std::string_view path,
    const ExtensionTable* table = nullptr);

}  // namespace folvane
