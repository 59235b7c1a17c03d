#pragma once
// In media/, below props/ and dav/: both PROPFIND and GET answer a file's
// type from these registrations.
//
// The ExtensionTable: which media type a file-name extension is registered
// for, from a few built-in rows and the host's media-type files.
//
// Registrations are applied in order, the built-in rows first, each to the
// extension as written (the exact part) and to its lowered form (the lowered
// part); a lookup tries the exact part, then the lowered one. In a glob file
// an extension that already has an exact registration keeps it; in the
// types files a later registration replaces an earlier one. A type that
// does not parse is not registered; a text type without a charset gets
// "; charset=utf-8".
//
// Three ways give the same answers. ExtensionTable indexes everything once,
// for a process that looks up many extensions (a PROPFIND over a tree).
// LookupInText searches a text already read for one extension, and
// LookupInFiles searches the files while reading them, keeping nothing:
// for a process that looks up one extension or a few (a GET, a small
// PROPFIND), indexing a thousand registrations would cost more than
// starting the process. ExtensionLookup (media/extension_lookup.h) chooses
// among them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_type_files.h"

namespace folvane {

class ExtensionTable {
 public:
  // Reads the files (ReadMediaTypeFiles) and indexes them.
  static ExtensionTable Load(const MediaTypeFiles& files);
  // Indexes the built-in rows and text, which the table keeps.
  static ExtensionTable FromText(MediaTypeText text);

  ExtensionTable(ExtensionTable&&) noexcept = default;
  ExtensionTable& operator=(ExtensionTable&&) noexcept = default;
  ExtensionTable(const ExtensionTable&) = delete;
  ExtensionTable& operator=(const ExtensionTable&) = delete;

  // The type registered for extension (leading dot included) exactly as
  // written, else for its lowered form; "" when there is none.
  std::string Lookup(std::string_view extension) const;

 private:
  // A string in text_ (offsets below its size) or extra_ (above). For a
  // type, kCharsetBit in len asks for "; charset=utf-8"; len 0: none.
  struct Ref {
    uint32_t off = 0;
    uint32_t len = 0;
  };
  struct Entry {
    Ref key;
    Ref exact;
    Ref lowered;
  };
  static constexpr uint32_t kCharsetBit = 1u << 31;

  ExtensionTable() = default;
  std::string_view View(Ref r) const;
  std::string Type(Ref r) const;
  Ref RefToText(std::string_view s) const;
  Ref AddExtra(std::string_view s);
  const Entry* Find(std::string_view key) const;
  // The index in entries_ of key's entry, added (keyed by key_ref) when
  // there is none.
  size_t FindOrAdd(std::string_view key, Ref key_ref);
  // Registers type for key as written (the entry at index) and for its
  // lowered form.
  void Register(std::string_view key, size_t index, Ref type);
  void AddFileEntries();
  void Rehash(size_t slot_count);

  std::string text_;
  // The built-in rows and lowered keys that differ from their key.
  std::string extra_;
  std::vector<Entry> entries_;
  // Open addressing over entries_: entry index + 1, 0 for a free slot; the
  // size is a power of two, at most half in use.
  std::vector<uint32_t> slots_;
  MediaTypeSource source_ = MediaTypeSource::None;
};

// The same answer as ExtensionTable::FromText(text).Lookup(extension),
// found by searching the text once.
std::string LookupInText(const MediaTypeText& text, std::string_view extension);

// The same answer as LookupInText(ReadMediaTypeFiles(files), extension),
// found by searching the files as they are read, a few kilobytes at a
// time, without keeping them: the cheapest way to one answer. A glob file
// is read only up to the line that settles it, and not at all for an
// extension with a built-in row.
std::string LookupInFiles(const MediaTypeFiles& files,
                          std::string_view extension);

}  // namespace folvane
