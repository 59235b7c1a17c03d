// One lookup without an index. Most processes look up one extension (a GET)
// or a few (a small PROPFIND), and indexing a glob file of a thousand lines
// costs several times what starting the process does, so a lookup searches
// the text instead.
//
// The search runs over a lowered copy of the text, a few kilobytes at a
// time, for the lowered key: every registration whose key lowers to it
// contains it there byte for byte, since ASCII lowers byte by byte. Only
// the lines it hits are parsed, in file order, and fed to the same rules as
// a walk over every line. Text that is not all ASCII could hold a key that
// lowers to the key by the Unicode rules without containing it; such text
// is walked line by line instead.

#include <cstring>
#include <string>
#include <vector>

#include "media/built_in_types.h"
#include "media/extension_table.h"
#include "media/lower_text.h"
#include "media/media_type.h"

namespace folvane {
namespace {

// Lines are searched a window at a time; a glob file's usual lines are
// about 30 bytes, so a window of a page holds over a hundred of them.
constexpr size_t kWindowBytes = 4096;
constexpr size_t kMaxFileBytes = kMaxMediaTypeFileBytes;

bool HasNonAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// LowerText(key) == lowered, without lowering in the common case: an ASCII
// key lowers byte for byte, and no key lowers to something longer.
bool LowersTo(std::string_view key, std::string_view lowered) {
  if (key.size() < lowered.size()) return false;
  if (key.size() == lowered.size()) {
    size_t i = 0;
    for (; i < key.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(key[i]);
      if (b >= 0x80) break;
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
      if (static_cast<char>(b) != lowered[i]) return false;
    }
    if (i == key.size()) return true;
  } else if (!HasNonAscii(key)) {
    return false;
  }
  return LowerText(key) == lowered;
}

// A registration that applies: the type as written and its form. Kept as a
// copy: a file is searched through a buffer that later reads overwrite.
struct Found {
  std::string type;
  FileTypeForm form = FileTypeForm::Invalid;

  bool Has() const { return form != FileTypeForm::Invalid; }
  std::string Text() const { return Has() ? RegisteredType(type, form) : ""; }
};

Found FromBuiltIn(const BuiltInType* row) {
  if (row == nullptr) return {};
  return {std::string(row->type), FileTypeForm::AsWritten};
}

// The answer for one key, fed registrations in file order: the rules of the
// ExtensionTable restricted to the keys that concern this one, the key as
// written and the spellings that lower to the same form.
class SingleLookup {
 public:
  SingleLookup(MediaTypeSource source, std::string_view key,
               std::string_view lowered)
      : source_(source), key_(key), lowered_(lowered) {
    const BuiltInType* lowered_row = FindBuiltInType(lowered);
    exact_ = FromBuiltIn(FindBuiltInType(key));
    by_lowered_ = FromBuiltIn(lowered_row);
    if (lowered_row != nullptr) spellings_.emplace_back(lowered_row->key);
  }

  // True once no later registration can change the answer: in a glob file
  // an exact registration is never overridden.
  bool Settled() const {
    return source_ == MediaTypeSource::GlobFile && exact_.Has();
  }

  // Applies one registration; registrations of other keys are passed over.
  void Offer(const FileEntry& e) {
    bool is_exact = e.key == key_;
    if (!is_exact && !LowersTo(e.key, lowered_)) return;
    if (source_ == MediaTypeSource::GlobFile && !is_exact && IsSpelled(e.key)) {
      return;  // that spelling has its first registration already
    }
    FileTypeForm form = ClassifyFileType(e.type);
    if (form == FileTypeForm::Invalid) return;
    Found found{std::string(e.type), form};
    // Registering the key as written registers its lowered form too.
    if (is_exact) exact_ = found;
    by_lowered_ = std::move(found);
    if (source_ == MediaTypeSource::GlobFile) spellings_.emplace_back(e.key);
  }

  std::string Answer() const {
    return exact_.Has() ? exact_.Text() : by_lowered_.Text();
  }

 private:
  bool IsSpelled(std::string_view key) const {
    for (const std::string& s : spellings_) {
      if (s == key) return true;
    }
    return false;
  }

  MediaTypeSource source_;
  std::string_view key_;
  std::string_view lowered_;
  Found exact_;
  Found by_lowered_;
  // Glob files: keys other than key_ that lower to lowered_ and have been
  // registered (a built-in row included).
  std::vector<std::string> spellings_;
};

// Feeds every registration of a line to lookup.
void OfferLine(MediaTypeSource source, std::string_view line,
               SingleLookup& lookup) {
  FileEntryReader reader(source, line);
  FileEntry e;
  while (reader.Next(&e)) {
    lookup.Offer(e);
    if (lookup.Settled()) return;
  }
}

// Where a key can stand: a glob file's key follows "*." after the second
// colon and ends at a colon or the line's end; a types file's key is a
// field between white space. at is where the needle starts in lines.
bool IsKeyBoundary(MediaTypeSource source, std::string_view lines, size_t at,
                   size_t len) {
  size_t after = at + len;
  if (source == MediaTypeSource::GlobFile) {
    return at > 0 && lines[at - 1] == ':' &&
           (after == lines.size() || lines[after] == ':' ||
            lines[after] == '\n');
  }
  return at > 0 && IsMediaTypeFileSpace(lines[at - 1]) &&
         (after == lines.size() || IsMediaTypeFileSpace(lines[after]));
}

enum class Searched {
  // Go on with the next lines.
  More,
  // The answer can no longer change.
  Settled,
  // The search cannot be trusted here (a byte that is not ASCII, a line
  // longer than a window): every line must be walked instead.
  Unsearchable,
};

// Searches whole lines, at most kWindowBytes of them, for needle (the
// lowered key, after "*." in a glob file) and feeds each line hit to
// lookup, in order.
Searched SearchLines(MediaTypeSource source, std::string_view lines,
                     std::string_view needle, SingleLookup& lookup) {
  char lowered[kWindowBytes];
  if (!LowerAsciiBytes(lines.data(), lines.size(), lowered)) {
    return Searched::Unsearchable;
  }
  const char* from = lowered;
  const char* const end = lowered + lines.size();
  while (static_cast<size_t>(end - from) >= needle.size()) {
    const char* hit = static_cast<const char*>(memmem(
        from, static_cast<size_t>(end - from), needle.data(), needle.size()));
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(hit - lowered);
    if (!IsKeyBoundary(source, lines, at, needle.size())) {
      from = hit + 1;
      continue;
    }
    size_t line_start = lines.rfind('\n', at);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    size_t line_end = lines.find('\n', at);
    if (line_end == std::string_view::npos) line_end = lines.size();
    OfferLine(source, lines.substr(line_start, line_end - line_start), lookup);
    if (lookup.Settled()) return Searched::Settled;
    // The line is done: a second hit in it must not feed it again.
    from = lowered + line_end;
  }
  return Searched::More;
}

// The length of the whole lines at the front of at most kWindowBytes of
// text; 0 when the first line does not fit. at_end: text ends the file, so
// its last line is whole without a line feed.
size_t WholeLines(std::string_view text, bool at_end) {
  if (at_end && text.size() <= kWindowBytes) return text.size();
  size_t len = std::min(text.size(), kWindowBytes);
  const void* nl = memrchr(text.data(), '\n', len);
  if (nl == nullptr) return 0;
  return static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

// The search described at the top, over a text in memory.
Searched SearchText(const MediaTypeText& text, std::string_view needle,
                    SingleLookup& lookup) {
  std::string_view rest = text.text;
  while (!rest.empty()) {
    size_t len = WholeLines(rest, true);
    if (len == 0) return Searched::Unsearchable;
    Searched s = SearchLines(text.source, rest.substr(0, len), needle, lookup);
    if (s != Searched::More) return s;
    rest.remove_prefix(len);
  }
  return Searched::More;
}

// The same search over one file, read a window at a time into a buffer on
// the stack: nothing of the file stays in memory, and a glob file is read
// only up to the line that settles the answer. Reads at most the first
// 16 MiB, like ReadMediaTypeFiles; a read failure ends the file there.
Searched SearchFile(const UniqueFd& fd, MediaTypeSource source,
                    std::string_view needle, SingleLookup& lookup) {
  char buffer[kWindowBytes];
  size_t filled = 0;
  size_t total = 0;
  bool at_end = false;
  while (!at_end) {
    size_t want = std::min(kWindowBytes - filled, kMaxFileBytes - total);
    long n = want == 0 ? 0 : ReadRetry(fd.Get(), buffer + filled, want);
    if (n <= 0) {
      at_end = true;
    } else {
      filled += static_cast<size_t>(n);
      total += static_cast<size_t>(n);
    }
    std::string_view text(buffer, filled);
    size_t len = WholeLines(text, at_end);
    if (len == 0) {
      if (filled == kWindowBytes) return Searched::Unsearchable;
      continue;  // a line not yet whole, or nothing left at the end
    }
    Searched s = SearchLines(source, text.substr(0, len), needle, lookup);
    if (s != Searched::More) return s;
    std::memmove(buffer, buffer + len, filled - len);
    filled -= len;
  }
  return Searched::More;
}

// The needle for a lowered key: in a glob file it follows "*.".
std::string NeedleFor(MediaTypeSource source, std::string_view lowered) {
  std::string needle;
  if (source == MediaTypeSource::GlobFile) needle = "*.";
  needle.append(lowered);
  return needle;
}

// The search over the files that ReadMediaTypeFiles reads, in its order;
// nothing when it cannot be trusted.
std::optional<std::string> SearchFiles(const MediaTypeFiles& files,
                                       std::string_view key,
                                       std::string_view lowered) {
  UniqueFd glob = OpenFirstGlobFile(files);
  MediaTypeSource source =
      glob.Valid() ? MediaTypeSource::GlobFile : MediaTypeSource::TypesFiles;
  // With no file at all the built-in rows answer, as they do here.
  SingleLookup lookup(source, key, lowered);
  if (lookup.Settled()) return lookup.Answer();
  std::string needle = NeedleFor(source, lowered);
  if (glob.Valid()) {
    if (SearchFile(glob, source, needle, lookup) == Searched::Unsearchable) {
      return std::nullopt;
    }
    return lookup.Answer();
  }
  for (const std::string& path : files.type_files) {
    UniqueFd fd = OpenMediaTypeFile(path);
    if (fd.Valid() &&
        SearchFile(fd, source, needle, lookup) == Searched::Unsearchable) {
      return std::nullopt;
    }
  }
  return lookup.Answer();
}

// The lowered form of key, in storage when it differs.
std::string_view Lowered(std::string_view key, std::string& storage) {
  if (IsLoweredAscii(key)) return key;
  storage = LowerText(key);
  return storage;
}

}  // namespace

std::string LookupInText(const MediaTypeText& text,
                         std::string_view extension) {
  std::optional<std::string_view> key = ExtensionKey(extension);
  // No registration has an empty key (".").
  if (!key || key->empty()) return {};
  std::string storage;
  std::string_view lowered = Lowered(*key, storage);
  {
    SingleLookup lookup(text.source, *key, lowered);
    if (lookup.Settled() || SearchText(text, NeedleFor(text.source, lowered),
                                       lookup) != Searched::Unsearchable) {
      return lookup.Answer();
    }
  }
  // What the search cannot do: every line, walked.
  SingleLookup lookup(text.source, *key, lowered);
  FileEntryReader reader(text.source, text.text);
  FileEntry e;
  while (!lookup.Settled() && reader.Next(&e)) lookup.Offer(e);
  return lookup.Answer();
}

std::string LookupInFiles(const MediaTypeFiles& files,
                          std::string_view extension) {
  std::optional<std::string_view> key = ExtensionKey(extension);
  if (!key || key->empty()) return {};
  std::string storage;
  std::string_view lowered = Lowered(*key, storage);
  std::optional<std::string> type = SearchFiles(files, *key, lowered);
  if (type) return *type;
  return LookupInText(ReadMediaTypeFiles(files), extension);
}

}  // namespace folvane
