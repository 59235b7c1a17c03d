#include "dav/range.h"

#include <charconv>

namespace folvane {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number with an optional sign that fits int64. from_chars takes
// "-" but not "+", so a "+" is removed first (and "+-5" stays invalid).
bool ParseNumber(std::string_view s, int64_t* value) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *value);
  return ec == std::errc() && ptr == end;
}

enum class Piece { Kept, NoOverlap, Invalid };

Piece ParsePiece(std::string_view piece, int64_t size, ByteRange* range) {
  size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return Piece::Invalid;
  std::string_view first_text = Trim(piece.substr(0, dash));
  std::string_view last_text = Trim(piece.substr(dash + 1));
  int64_t first = 0, last = 0;
  if (first_text.empty()) {
    // A suffix range: the final count bytes.
    if (last_text.empty() || last_text.front() == '-') return Piece::Invalid;
    if (!ParseNumber(last_text, &last) || last < 0) return Piece::Invalid;
    int64_t count = last > size ? size : last;
    if (count == 0) return Piece::NoOverlap;
    *range = {size - count, count};
    return Piece::Kept;
  }
  if (!ParseNumber(first_text, &first) || first < 0) return Piece::Invalid;
  // Past the end, the piece is skipped before its last part is looked at.
  if (first >= size) return Piece::NoOverlap;
  if (last_text.empty()) {
    *range = {first, size - first};
    return Piece::Kept;
  }
  if (!ParseNumber(last_text, &last) || last < first) return Piece::Invalid;
  if (last >= size) last = size - 1;
  *range = {first, last - first + 1};
  return Piece::Kept;
}

}  // namespace

RangeRequest ParseRange(std::string_view value, int64_t size) {
  RangeRequest result;
  if (value.empty()) return result;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) {
    result.outcome = RangeOutcome::Invalid;
    return result;
  }
  value.remove_prefix(kUnit.size());
  bool some_missed = false;
  for (;;) {
    size_t comma = value.find(',');
    std::string_view piece = Trim(value.substr(0, comma));
    if (!piece.empty()) {
      ByteRange range;
      switch (ParsePiece(piece, size, &range)) {
        case Piece::Kept:
          result.ranges.push_back(range);
          break;
        case Piece::NoOverlap:
          some_missed = true;
          break;
        case Piece::Invalid:
          result.ranges.clear();
          result.outcome = RangeOutcome::Invalid;
          return result;
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!result.ranges.empty()) {
    result.outcome = RangeOutcome::Ranges;
  } else if (some_missed) {
    result.outcome = RangeOutcome::NotSatisfiable;
  }
  return result;
}

bool RangesFitWithin(const std::vector<ByteRange>& ranges, int64_t limit) {
  int64_t total = 0;
  for (const ByteRange& r : ranges) {
    if (r.length > limit - total) return false;
    total += r.length;
  }
  return true;
}

}  // namespace folvane
