#include "media/media_type_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/media_type.h"

namespace folvane {
namespace {

constexpr size_t kMaxFileBytes = kMaxMediaTypeFileBytes;
constexpr size_t kMaxLineBytes = 64u << 10;
constexpr size_t kReadChunk = 16u << 10;

// Appends up to kMaxFileBytes of the file. The buffer is sized from fstat so
// that a regular file takes one read (and one more to see its end).
void AppendFile(const UniqueFd& fd, std::string* text) {
  const size_t start = text->size();
  size_t room = kReadChunk;
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = std::min(static_cast<size_t>(st.st_size) + 1, kMaxFileBytes);
  }
  size_t filled = 0;
  text->resize(start + room);
  while (filled < kMaxFileBytes) {
    if (filled == room) {
      room = std::min(room * 2, kMaxFileBytes);
      text->resize(start + room);
    }
    long n = ReadRetry(fd.Get(), text->data() + start + filled, room - filled);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  text->resize(start + filled);
}

// "a b  c" -> "a", then "b", then "c": the next run of non-space bytes.
std::string_view NextField(std::string_view* s) {
  size_t i = 0;
  while (i < s->size() && IsMediaTypeFileSpace((*s)[i])) ++i;
  size_t start = i;
  while (i < s->size() && !IsMediaTypeFileSpace((*s)[i])) ++i;
  std::string_view field = s->substr(start, i - start);
  s->remove_prefix(i);
  return field;
}

}  // namespace

MediaTypeFiles HostMediaTypeFiles() {
  return MediaTypeFiles{
      .glob_files = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .type_files = {"/etc/mime.types", "/etc/apache2/mime.types",
                     "/etc/apache/mime.types", "/etc/httpd/conf/mime.types",
                     "/usr/share/misc/mime.types"},
  };
}

UniqueFd OpenMediaTypeFile(const std::string& path) {
  // Non-blocking: a FIFO put at one of these paths must not hold up every
  // request that needs a type. Regular files read the same either way.
  return UniqueFd(
      OpenAtRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

UniqueFd OpenFirstGlobFile(const MediaTypeFiles& files) {
  for (const std::string& path : files.glob_files) {
    UniqueFd fd = OpenMediaTypeFile(path);
    if (fd.Valid()) return fd;
  }
  return UniqueFd();
}

MediaTypeText ReadMediaTypeFiles(const MediaTypeFiles& files) {
  MediaTypeText out;
  UniqueFd glob = OpenFirstGlobFile(files);
  if (glob.Valid()) {
    out.source = MediaTypeSource::GlobFile;
    AppendFile(glob, &out.text);
    return out;
  }
  for (const std::string& path : files.type_files) {
    UniqueFd fd = OpenMediaTypeFile(path);
    if (!fd.Valid()) continue;
    out.source = MediaTypeSource::TypesFiles;
    AppendFile(fd, &out.text);
    if (!out.text.empty() && out.text.back() != '\n') out.text.push_back('\n');
  }
  return out;
}

bool FileEntryReader::Next(FileEntry* entry) {
  switch (source_) {
    case MediaTypeSource::GlobFile:
      return NextGlobEntry(entry);
    case MediaTypeSource::TypesFiles:
      return NextTypesEntry(entry);
    case MediaTypeSource::None:
      return false;
  }
  return false;
}

bool FileEntryReader::NextLine(std::string_view* line) {
  while (!rest_.empty()) {
    const void* nl = std::memchr(rest_.data(), '\n', rest_.size());
    size_t len =
        nl == nullptr
            ? rest_.size()
            : static_cast<size_t>(static_cast<const char*>(nl) - rest_.data());
    *line = rest_.substr(0, len);
    rest_.remove_prefix(nl == nullptr ? len : len + 1);
    if (len <= kMaxLineBytes) return true;
  }
  return false;
}

// "weight:type:glob[:flags...]". Only plain "*.ext" globs name an extension,
// and only globs without further wildcards. The fields are found with
// memchr: a glob file has a thousand short lines, and a byte loop or a
// general search per field costs more than the bytes themselves.
bool FileEntryReader::NextGlobEntry(FileEntry* entry) {
  std::string_view line;
  while (NextLine(&line)) {
    const char* begin = line.data();
    const char* end = begin + line.size();
    auto find = [end](const char* from) {
      return static_cast<const char*>(
          std::memchr(from, ':', static_cast<size_t>(end - from)));
    };
    const char* c1 = find(begin);
    if (c1 == nullptr || c1 == begin || *begin == '#') continue;
    const char* c2 = find(c1 + 1);
    if (c2 == nullptr) continue;
    const char* glob = c2 + 1;
    const char* glob_end = find(glob);
    if (glob_end == nullptr) glob_end = end;
    if (glob_end - glob < 3 || glob[0] != '*' || glob[1] != '.') continue;
    const char* key = glob + 2;
    bool wildcard = false;
    for (const char* k = key; k != glob_end; ++k) {
      if (*k == '?' || *k == '*' || *k == '[') wildcard = true;
    }
    if (wildcard) continue;
    *entry =
        FileEntry{std::string_view(key, static_cast<size_t>(glob_end - key)),
                  std::string_view(c1 + 1, static_cast<size_t>(c2 - c1 - 1))};
    return true;
  }
  return false;
}

// "type ext ext ... [# comment]", fields split at runs of white space.
bool FileEntryReader::NextTypesEntry(FileEntry* entry) {
  for (;;) {
    std::string_view field = NextField(&fields_);
    if (!field.empty() && field.front() != '#') {
      *entry = FileEntry{field, type_};
      return true;
    }
    // The line is used up, or a comment ends it.
    std::string_view line;
    do {
      if (!NextLine(&line)) return false;
      type_ = NextField(&line);
    } while (type_.empty() || type_.front() == '#');
    fields_ = line;
  }
}

}  // namespace folvane
