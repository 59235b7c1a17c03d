#include "props/content_type.h"

#include <fcntl.h>

#include <cerrno>

#include "gateway/header_map.h"
#include "gateway/sniff.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace folvane {
namespace {

struct BuiltInRow {
  std::string_view extension;
  std::string_view type;
};

constexpr BuiltInRow kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr size_t kSniffBytes = 512;
// The host's files are small; these bounds only keep a strange one (a
// device, a runaway file) from costing unbounded memory.
constexpr size_t kMaxFileBytes = 16u << 20;
constexpr size_t kMaxLineBytes = 64u << 10;

bool IsOws(char c) { return c == ' ' || c == '\t'; }
// White space of the media-type files (mime.types splits at runs of it).
bool IsLineSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ),
// surrounding white space allowed. Notes whether a charset is among the
// parameters.
bool ParseMediaType(std::string_view v, bool* has_charset) {
  while (!v.empty() && IsLineSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsLineSpace(v.back())) v.remove_suffix(1);
  size_t n = TokenLength(v);
  if (n == 0 || n >= v.size() || v[n] != '/') return false;
  v.remove_prefix(n + 1);
  n = TokenLength(v);
  if (n == 0) return false;
  v.remove_prefix(n);
  *has_charset = false;
  for (;;) {
    while (!v.empty() && IsOws(v.front())) v.remove_prefix(1);
    if (v.empty()) return true;
    if (v.front() != ';') return false;
    v.remove_prefix(1);
    while (!v.empty() && IsOws(v.front())) v.remove_prefix(1);
    if (v.empty() || v.front() == ';') continue;
    n = TokenLength(v);
    if (n == 0 || n >= v.size() || v[n] != '=') return false;
    if (LowerText(v.substr(0, n)) == "charset") *has_charset = true;
    v.remove_prefix(n + 1);
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\') ++i;
      }
      if (i >= v.size()) return false;
      v.remove_prefix(i + 1);
    } else {
      n = TokenLength(v);
      if (n == 0) return false;
      v.remove_prefix(n);
    }
  }
}

// Simple lower-case mapping of one code point, for the cased blocks.
char32_t LowerCodePoint(char32_t c) {
  auto pair_even = [c](char32_t lo, char32_t hi) {
    return c >= lo && c <= hi && (c - lo) % 2 == 0;
  };
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (pair_even(0x100, 0x12F) || pair_even(0x132, 0x137) ||
      pair_even(0x14A, 0x177)) {
    return c + 1;
  }
  if ((c >= 0x139 && c <= 0x148 && c % 2 == 1) ||
      (c >= 0x179 && c <= 0x17E && c % 2 == 1)) {
    return c + 1;
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (pair_even(0x460, 0x480) || pair_even(0x48A, 0x4BE) ||
      pair_even(0x4D0, 0x52E)) {
    return c + 1;
  }
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && c % 2 == 1) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if ((c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD) {
    return c + 0x1C60;
  }
  if (pair_even(0x1E00, 0x1E94) || pair_even(0x1EA0, 0x1EFE)) return c + 1;
  if (c == 0x1E9E) return 0xDF;
  if (c >= 0x2160 && c <= 0x216F) return c + 16;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 26;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  if (c >= 0x10400 && c <= 0x10427) return c + 40;
  return c;
}

// Reads a whole host file; false when it cannot be opened. A read failure
// keeps what came before it.
bool ReadHostFile(const std::string& path, std::string* text) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return false;
  UniqueFd fd(raw);
  char buf[16384];
  while (text->size() < kMaxFileBytes) {
    long n = ReadRetry(fd.Get(), buf, sizeof buf);
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Calls line(text) for every line; over-long lines are skipped whole.
template <typename Fn>
void ForEachLine(std::string_view text, Fn line) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (l.size() <= kMaxLineBytes) line(l);
  }
}

// Reads up to 512 bytes from the current position, stopping early once
// size_hint bytes (the size fstat gave, or -1 for unknown) are in, so that a
// small file costs one read. A read failure stops the reading; *read_error
// tells whether one happened.
std::string ReadSniffSample(StoreFile& file, int64_t size_hint,
                            Status* read_error) {
  std::string sample(kSniffBytes, '\0');
  size_t got = 0;
  while (got < kSniffBytes) {
    Result<size_t> n = file.Read(sample.data() + got, kSniffBytes - got);
    if (!n.Ok()) {
      *read_error = n.Error();
      break;
    }
    if (*n == 0) break;
    got += *n;
    if (size_hint >= 0 && static_cast<int64_t>(got) >= size_hint) break;
  }
  sample.resize(got);
  return sample;
}

struct SniffOptions {
  bool report_read_failures = false;
  // The size fstat gave, which ends the sample read early; -1: unknown.
  int64_t size_hint = -1;
};

// table null: the host's, resolved only when there is an extension to look
// up, so that sniffed files never cause the host files to be read.
Result<std::string> TypeOfFile(StoreFile& file, std::string_view path,
                               const ExtensionTable* table,
                               const SniffOptions& options) {
  std::string_view ext = ExtensionOf(path);
  if (!ext.empty()) {
    if (table == nullptr) table = &HostExtensionTable();
    std::string_view type = table->Lookup(ext);
    if (!type.empty()) return std::string(type);
  }
  Status read_error;
  std::string sample = ReadSniffSample(file, options.size_hint, &read_error);
  if (!read_error.Ok() && options.report_read_failures) return read_error;
  // Put back at the start, for the caller's next read of the same handle
  // (the body of a GET, or the next property asked for).
  Result<int64_t> pos = file.Seek(0, SeekFrom::Start);
  if (!pos.Ok()) return pos.Error();
  return std::string(SniffContentType(sample));
}

constexpr SniffOptions kPropertyRule{.report_read_failures = true};
constexpr SniffOptions kServingRule{.report_read_failures = false};

}  // namespace

MediaTypeFiles HostMediaTypeFiles() {
  return MediaTypeFiles{
      .glob_files = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .type_files = {"/etc/mime.types", "/etc/apache2/mime.types",
                     "/etc/apache/mime.types", "/etc/httpd/conf/mime.types",
                     "/usr/share/misc/mime.types"},
  };
}

ExtensionTable ExtensionTable::Load(const MediaTypeFiles& files) {
  ExtensionTable table;
  for (const BuiltInRow& row : kBuiltIn) table.Add(row.extension, row.type);
  for (const std::string& path : files.glob_files) {
    std::string text;
    if (!ReadHostFile(path, &text)) continue;
    table.LoadGlobFile(text);
    return table;
  }
  for (const std::string& path : files.type_files) {
    std::string text;
    if (ReadHostFile(path, &text)) table.LoadTypesFile(text);
  }
  return table;
}

std::string_view ExtensionTable::Lookup(std::string_view extension) const {
  auto it = exact_.find(std::string(extension));
  if (it != exact_.end()) return it->second;
  it = lowered_.find(LowerText(extension));
  if (it != lowered_.end()) return it->second;
  return {};
}

void ExtensionTable::Add(std::string_view extension, std::string_view type) {
  exact_.insert_or_assign(std::string(extension), std::string(type));
  lowered_.insert_or_assign(LowerText(extension), std::string(type));
}

void ExtensionTable::Record(std::string_view extension, std::string_view type) {
  bool has_charset = false;
  if (!ParseMediaType(type, &has_charset)) return;
  std::string value(type);
  if (value.starts_with("text/") && !has_charset)
    value.append("; charset=utf-8");
  Add(extension, value);
}

// Lines are "weight:type:glob[:flags...]". Only plain "*.ext" globs name an
// extension; the first registration of an extension wins, so the file's
// weight order and the built-in rows take precedence.
void ExtensionTable::LoadGlobFile(std::string_view text) {
  ForEachLine(text, [this](std::string_view line) {
    std::string_view fields[3];
    size_t count = 0;
    std::string_view rest = line;
    while (count < 3) {
      size_t colon = rest.find(':');
      fields[count++] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (count < 3 || fields[0].empty() || fields[0].front() == '#') return;
    std::string_view glob = fields[2];
    if (glob.size() < 3 || !glob.starts_with("*.")) return;
    std::string_view ext = glob.substr(1);
    if (ext.find_first_of("?*[") != std::string_view::npos) return;
    if (exact_.count(std::string(ext)) != 0) return;
    Record(ext, fields[1]);
  });
}

// Lines are "type ext ext ...", split at runs of white space; a later
// registration replaces an earlier one.
void ExtensionTable::LoadTypesFile(std::string_view text) {
  ForEachLine(text, [this](std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsLineSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsLineSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2 || fields[0].front() == '#') return;
    for (size_t f = 1; f < fields.size(); ++f) {
      if (fields[f].front() == '#') break;
      std::string ext = ".";
      ext.append(fields[f]);
      Record(ext, fields[0]);
    }
  });
}

const ExtensionTable& HostExtensionTable() {
  // Filled at the first call, never at start-up.
  static const ExtensionTable table =
      ExtensionTable::Load(HostMediaTypeFiles());
  return table;
}

std::string_view ExtensionOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32)
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(text.substr(i), &cp);
    if (len == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    AppendUtf8(&out, LowerCodePoint(cp));
    i += len;
  }
  return out;
}

Result<std::string> ContentTypeOfOpenFile(StoreFile& file,
                                          std::string_view path,
                                          const ExtensionTable* table) {
  return TypeOfFile(file, path, table, kServingRule);
}

Result<std::string> ContentTypeOfPropertyFile(StoreFile& file,
                                              std::string_view path,
                                              int64_t size,
                                              const ExtensionTable* table) {
  SniffOptions options = kPropertyRule;
  options.size_hint = size;
  return TypeOfFile(file, path, table, options);
}

Result<std::string> ComputeContentType(DirectoryStore& store,
                                       std::string_view path,
                                       const ExtensionTable* table) {
  Result<StoreFile> file = store.Open(path, AccessMode::ReadOnly);
  if (!file.Ok()) return file.Error();
  return ContentTypeOfPropertyFile(*file, path, -1, table);
}

}  // namespace folvane
