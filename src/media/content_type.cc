#include "media/content_type.h"

#include "media/sniff.h"

namespace folvane {
namespace {

constexpr size_t kSniffBytes = 512;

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

// A path without an extension never causes the host files to be read.
Result<std::string> TypeOfFile(StoreFile& file, std::string_view path,
                               ExtensionLookup& media_types,
                               const SniffOptions& options) {
  std::string_view ext = ExtensionOf(path);
  if (!ext.empty()) {
    std::string type = media_types.Lookup(ext);
    if (!type.empty()) return type;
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

}  // namespace

std::string_view ExtensionOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

Result<std::string> ContentTypeOfOpenFile(StoreFile& file,
                                          std::string_view path,
                                          ExtensionLookup& media_types) {
  return TypeOfFile(file, path, media_types, SniffOptions{});
}

Result<std::string> ContentTypeOfPropertyFile(StoreFile& file,
                                              std::string_view path,
                                              int64_t size,
                                              ExtensionLookup& media_types) {
  return TypeOfFile(
      file, path, media_types,
      SniffOptions{.report_read_failures = true, .size_hint = size});
}

Result<std::string> ComputeContentType(DirectoryStore& store,
                                       std::string_view path,
                                       ExtensionLookup& media_types) {
  Result<StoreFile> file = store.Open(path, AccessMode::ReadOnly);
  if (!file.Ok()) return file.Error();
  return ContentTypeOfPropertyFile(*file, path, -1, media_types);
}

}  // namespace folvane
