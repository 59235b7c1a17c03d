#pragma once
// In media/, below props/ and dav/: the host's files feed the type of
// every file served or listed. It needs nothing but util/.
//
// The host's media-type files: where they are, reading them, and walking
// the registrations they hold.
//
// Two kinds exist. Glob files of the shared MIME-info database
// ("weight:type:glob" lines) are tried in order and only the first that
// opens is read; mime.types files ("type ext ext ...") are read, each one
// that opens, only when no glob file opens. Text is walked with views into
// the buffer it was read into (the whole text, or a window of it), so a
// registration costs no allocation of its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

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

// Which files the text came from; that decides the precedence of its
// registrations: in a glob file the first one of an extension as written
// wins, so a built-in row is never replaced; in the types files the last
// one wins.
enum class MediaTypeSource {
  // Nothing opened: only the built-in rows hold.
  None,
  GlobFile,
  TypesFiles,
};

struct MediaTypeText {
  MediaTypeSource source = MediaTypeSource::None;
  // The glob file, or the types files one after the other, each ended by a
  // line feed so that no line runs into the next file.
  std::string text;
};

// Only the first 16 MiB of a file are read: the host's files are small, and
// the bound only keeps a strange one (a device, a runaway file) from
// costing unbounded memory or time.
inline constexpr size_t kMaxMediaTypeFileBytes = 16u << 20;

// Opens a media-type file for reading; an invalid handle when it does not
// open.
UniqueFd OpenMediaTypeFile(const std::string& path);

// The first glob file that opens, or an invalid handle when none does.
UniqueFd OpenFirstGlobFile(const MediaTypeFiles& files);

// Reads what the files say. A file that cannot be opened is passed over;
// one that fails while read keeps what was read before the failure; only
// the first 16 MiB of a file are read.
MediaTypeText ReadMediaTypeFiles(const MediaTypeFiles& files);

// The key an extension is registered under: the extension without its
// leading dot; none when it does not begin with one (no key has a dot in
// front, so nothing is registered for it).
inline std::optional<std::string_view> ExtensionKey(
    std::string_view extension) {
  if (extension.empty() || extension.front() != '.') return std::nullopt;
  return extension.substr(1);
}

// One registration: an extension, without its leading dot, and the type as
// the file writes it (not checked, no charset added).
struct FileEntry {
  std::string_view key;
  std::string_view type;
};

// Walks the registrations of a text in file order. Glob lines name at most
// one extension (plain "*.ext" globs only); a types line names one for each
// field after the type up to a comment. Comments, malformed lines and lines
// longer than 64 KiB give none.
class FileEntryReader {
 public:
  FileEntryReader(MediaTypeSource source, std::string_view text)
      : source_(source), rest_(text) {}

  // The next registration; false when the text is used up.
  bool Next(FileEntry* entry);

 private:
  bool NextLine(std::string_view* line);
  bool NextGlobEntry(FileEntry* entry);
  bool NextTypesEntry(FileEntry* entry);

  MediaTypeSource source_;
  std::string_view rest_;
  // Types files: the type of the current line and its fields not yet seen.
  std::string_view type_;
  std::string_view fields_;
};

}  // namespace folvane
