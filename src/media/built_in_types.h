#pragma once
// In media/ with the ExtensionTable and the searches that start from
// these rows; nothing above media/ reads them directly.
//
// The media types registered before any host file is read. A glob file
// never overrides them; the mime.types files may.

#include <string_view>

namespace folvane {

struct BuiltInType {
  // The extension without its leading dot: lower-case ASCII, so every row
  // is its own lowered form.
  std::string_view key;
  std::string_view type;
};

inline constexpr BuiltInType kBuiltInTypes[] = {
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"xml", "text/xml; charset=utf-8"},
};

// The row of key (an extension without its dot), or null.
constexpr const BuiltInType* FindBuiltInType(std::string_view key) {
  for (const BuiltInType& row : kBuiltInTypes) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

}  // namespace folvane
