#pragma once
// Header fields under canonical names ("etag" and "ETAG" both become
// "Etag"), each with an ordered list of values. Lookups canonicalise the
// name asked for, so they ignore case.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace folvane {

// First letter and every letter after "-" upper case, the rest lower case.
// A name holding a byte outside the HTTP token characters is kept as is.
std::string CanonicalHeaderName(std::string_view name);
// True for the HTTP token characters (letters, digits, !#$%&'*+-.^_|~`).
bool IsTokenChar(unsigned char c);
// True for a non-empty run of token characters: a valid field name.
bool IsToken(std::string_view s);

class HeaderMap {
 public:
  // The first value of the field, or "" when it is absent.
  const std::string& Get(std::string_view name) const;
  // True when the field is present, even with no values.
  bool Has(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // Present with an empty list of values (suppresses sniffing).
  void SetEmpty(std::string_view name);
  void Del(std::string_view name);

  // Sorted by name, byte by byte.
  const std::map<std::string, std::vector<std::string>>& Fields() const {
    return fields_;
  }

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

}  // namespace folvane
