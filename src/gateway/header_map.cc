/*
 * Keeps header fields in a map keyed by canonical name, together with the rules for valid names.
 * HeaderMap methods that take a name canonicalise it before touching the map, so different casings
 * of a token name share one entry. Get and Has both rest on Values.
 */
#include "gateway/header_map.h"

namespace folvane {
namespace {

const std::string& EmptyString() {
  // Static, so the reference Get returns for a missing field stays valid after the call.
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '|':
    case '~':
    case '`':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  // A name such as "my key" keeps its case, so looking it up is case-sensitive.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Decides the case of the next letter: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

const std::string& HeaderMap::Get(std::string_view name) const {
  const std::vector<std::string>* v = Values(name);
  // A field left without values by SetEmpty also reads as ""; Has tells it from an absent one.
  if (v == nullptr || v->empty()) return EmptyString();
  return v->front();
}

bool HeaderMap::Has(std::string_view name) const {
  return Values(name) != nullptr;
}

// The pointer refers to the stored list: later Set or Add calls on that field show through it, and
// Del leaves it dangling.
const std::vector<std::string>* HeaderMap::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderName(name));
  if (it == fields_.end()) return nullptr;
  return &it->second;
}

void HeaderMap::Set(std::string_view name, std::string value) {
  std::vector<std::string>& v = fields_[CanonicalHeaderName(name)];
  v.clear();
  v.push_back(std::move(value));
}

void HeaderMap::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderName(name)].push_back(std::move(value));
}

void HeaderMap::SetEmpty(std::string_view name) {
  fields_[CanonicalHeaderName(name)].clear();
}

void HeaderMap::Del(std::string_view name) {
  fields_.erase(CanonicalHeaderName(name));
}

}  // namespace folvane
