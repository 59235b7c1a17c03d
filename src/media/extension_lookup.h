#pragma once
// In media/, below props/ and dav/: PROPFIND's getcontenttype and GET's
// Content-Type both look extensions up here, so neither handler's
// directory may own it.
//
// Extension lookups in the host's media-type files, at the cost the
// process's own lookups call for.
//
// A process serves one request. A GET looks up one extension; a PROPFIND
// one per entry, which over a tree repeats a few extensions many times. So
// the first lookup searches the files as it reads them and keeps nothing
// (LookupInFiles): most processes stop there. Should another extension
// follow, the files are read again, whole this time, and kept; the next
// distinct extensions are searched for in that text (LookupInText), and
// every answer is remembered. Past kSearchesBeforeIndex of them the text
// is indexed (an ExtensionTable), which then answers everything.
//
// What it remembers is only what the files said when they were read. The
// object belongs to whoever serves the requests (the service main builds),
// not to a static: a process that serves many requests renews it when the
// files change, and a test gets a fresh one each time.

#include <sys/types.h>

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

  // Lookups in the host's files (HostMediaTypeFiles()). Their paths are
  // made at the first lookup, so that a process that never asks for a type
  // (OPTIONS, PUT) does not pay for them.
  ExtensionLookup() = default;
  // Lookups in files.
  explicit ExtensionLookup(MediaTypeFiles files) : files_(std::move(files)) {}
  ExtensionLookup(const ExtensionLookup&) = delete;
  ExtensionLookup& operator=(const ExtensionLookup&) = delete;

  // The type registered for extension (leading dot included), as
  // ExtensionTable::Lookup gives it; "" when there is none.
  std::string Lookup(std::string_view extension);

  // Forgets what the files said: the next lookup reads them again, as the
  // first lookup of a new process does.
  void Renew();

  // For a process that serves many requests, called before each one:
  // Renew() when one of the files has appeared, gone or changed (by
  // device, inode, size, modification or change time) since the previous
  // call; true when it renewed. The first call has nothing to compare
  // with, so it renews whatever was looked up before it. A file replaced
  // without any of these changing goes unnoticed; Renew() is the remedy.
  bool RenewIfFilesChanged();

  // Whether the index has been built (for tests of the strategy).
  bool Indexed() const { return table_.has_value(); }

 private:
  // What stat says of one of the files; all zero when it is not there.
  struct FileIdentity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t mtime_sec = 0;
    long mtime_nsec = 0;
    time_t ctime_sec = 0;
    long ctime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  const MediaTypeFiles& Files();
  std::vector<FileIdentity> IdentifyFiles();

  // Set at the first lookup when the host's files are meant.
  std::optional<MediaTypeFiles> files_;
  // Read at the second distinct extension.
  std::optional<MediaTypeText> text_;
  // Extension as written, and its type, for each one searched for.
  std::vector<std::pair<std::string, std::string>> answers_;
  std::optional<ExtensionTable> table_;
  // The files as the last RenewIfFilesChanged() found them.
  std::optional<std::vector<FileIdentity>> identities_;
};

}  // namespace folvane
