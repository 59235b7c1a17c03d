/*
 * Indexes extension registrations in a hash table and answers lookups from it. FromText stores the
 * text first, then registers the built-in rows, then the file's entries, so precedence follows
 * from the order of these calls. Keys and types are offsets into one logical string, text_
 * followed by extra_: text_ must not change once an offset exists, while extra_ may grow at its
 * end. slots_ leads from a key's hash to its entry.
 */
#include "media/extension_table.h"

#include <iterator>
#include <optional>

#include "media/built_in_types.h"
#include "media/lower_text.h"
#include "media/media_type.h"

namespace folvane {
namespace {

// FNV-1a: keys are a few bytes long, so a simple byte hash is the fastest.
uint32_t HashKey(std::string_view key) {
  uint32_t h = 2166136261u;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

ExtensionTable ExtensionTable::Load(const MediaTypeFiles& files) {
  return FromText(ReadMediaTypeFiles(files));
}

ExtensionTable ExtensionTable::FromText(MediaTypeText text) {
  ExtensionTable table;
  table.text_ = std::move(text.text);
  table.source_ = text.source;
  // Room for a registration per 32 bytes: a glob file's lines are about
  // that long, so it is indexed without growing.
  size_t expected = table.text_.size() / 32 + std::size(kBuiltInTypes);
  // Doubling from 64 keeps the count a power of two, which the probe masks rely on: with expected
  // at 100 it stops at 256.
  size_t slots = 64;
  while (slots < 2 * expected) slots *= 2;
  table.entries_.reserve(expected);
  table.Rehash(slots);
  for (const BuiltInType& row : kBuiltInTypes) {
    Ref key = table.AddExtra(row.key);
    table.Register(row.key, table.FindOrAdd(row.key, key),
                   table.AddExtra(row.type));
  }
  table.AddFileEntries();
  return table;
}

void ExtensionTable::AddFileEntries() {
  FileEntryReader reader(source_, text_);
  FileEntry e;
  while (reader.Next(&e)) {
    // An extension seen before with an invalid type is left with an empty
    // entry, which answers nothing.
    size_t index = FindOrAdd(e.key, RefToText(e.key));
    // In a glob file the first registration of an extension as written
    // wins.
    if (source_ == MediaTypeSource::GlobFile &&
        entries_[index].exact.len != 0) {
      // An entry made only as another key's lowered form has an empty exact part and does not stop
      // here: after a first "*.ABC", a "*.abc" line still registers.
      continue;
    }
    FileTypeForm form = ClassifyFileType(e.type);
    if (form == FileTypeForm::Invalid) continue;
    Ref type = RefToText(e.type);
    if (form == FileTypeForm::WithCharset) type.len |= kCharsetBit;
    Register(e.key, index, type);
  }
}

std::string ExtensionTable::Lookup(std::string_view extension) const {
  std::optional<std::string_view> key = ExtensionKey(extension);
  if (!key) return {};
  const Entry* e = Find(*key);
  if (e != nullptr && e->exact.len != 0) return Type(e->exact);
  // A key with capitals or non-ASCII bytes may have its lowered part in another entry; otherwise
  // the entry already found holds it.
  if (!IsLoweredAscii(*key)) e = Find(LowerText(*key));
  if (e != nullptr && e->lowered.len != 0) return Type(e->lowered);
  return {};
}

std::string_view ExtensionTable::View(Ref r) const {
  uint32_t len = r.len & ~kCharsetBit;
  if (r.off < text_.size()) return std::string_view(text_).substr(r.off, len);
  return std::string_view(extra_).substr(r.off - text_.size(), len);
}

std::string ExtensionTable::Type(Ref r) const {
  return RegisteredType(View(r), (r.len & kCharsetBit) != 0
                                     ? FileTypeForm::WithCharset
                                     : FileTypeForm::AsWritten);
}

ExtensionTable::Ref ExtensionTable::RefToText(std::string_view s) const {
  return Ref{static_cast<uint32_t>(s.data() - text_.data()),
             static_cast<uint32_t>(s.size())};
}

ExtensionTable::Ref ExtensionTable::AddExtra(std::string_view s) {
  Ref r{static_cast<uint32_t>(text_.size() + extra_.size()),
        static_cast<uint32_t>(s.size())};
  extra_.append(s);
  return r;
}

const ExtensionTable::Entry* ExtensionTable::Find(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = HashKey(key) & mask;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    // A free slot ends the probe, and one is always reached because at most half are in use.
    if (slot == 0) return nullptr;
    const Entry& e = entries_[slot - 1];
    if (View(e.key) == key) return &e;
  }
}

size_t ExtensionTable::FindOrAdd(std::string_view key, Ref key_ref) {
  const size_t mask = slots_.size() - 1;
  size_t i = HashKey(key) & mask;
  for (;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0) break;
    if (View(entries_[slot - 1].key) == key) return slot - 1;
  }
  entries_.push_back(Entry{.key = key_ref, .exact = {}, .lowered = {}});
  // The size after the push is the new index + 1, the form slots_ holds. With 64 slots, the 33rd
  // entry makes 66 > 64 and doubles them.
  slots_[i] = static_cast<uint32_t>(entries_.size());
  if (2 * entries_.size() > slots_.size()) Rehash(2 * slots_.size());
  return entries_.size() - 1;
}

// The lowered part takes the last registration: after "abc" and then "ABC", a lookup of ".abc" or
// ".ABC" answers from its own exact part, while ".Abc" gets the type of "ABC".
void ExtensionTable::Register(std::string_view key, size_t index, Ref type) {
  entries_[index].exact = type;
  if (IsLoweredAscii(key)) {
    entries_[index].lowered = type;
    return;
  }
  std::string lowered = LowerText(key);
  const Entry* known = Find(lowered);
  // Reusing the known key avoids storing it twice. It must be read before FindOrAdd, which may
  // reallocate entries_ and leave known dangling.
  Ref lowered_ref = known != nullptr ? known->key : AddExtra(lowered);
  entries_[FindOrAdd(lowered, lowered_ref)].lowered = type;
}

void ExtensionTable::Rehash(size_t slot_count) {
  slots_.assign(slot_count, 0);
  const size_t mask = slot_count - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    // The keys in entries_ are distinct, so each needs only a free slot and no comparison.
    size_t i = HashKey(View(entries_[n].key)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(n + 1);
  }
}

}  // namespace folvane
