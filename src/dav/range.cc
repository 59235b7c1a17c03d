/*
 * Turns a Range value into offsets and lengths that lie inside a file of a given size. ParseRange
 * cuts the value at commas and gives each non-empty piece to ParsePiece, whose verdict either adds
 * a range, notes a miss or ends the parse. RangesFitWithin works separately, on a finished list.
 */
#include "dav/range.h"

#include "gateway/field_text.h"

namespace folvane {
namespace {

enum class Piece { Kept, NoOverlap, Invalid };

// Writes *range only when it returns Kept. With size 100, "-20" gives {80, 20}, "90-200" gives
// {90, 10} and "100-" does not overlap.
Piece ParsePiece(std::string_view piece, int64_t size, ByteRange* range) {
  size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return Piece::Invalid;
  std::string_view first_text = TrimFieldSpace(piece.substr(0, dash));
  std::string_view last_text = TrimFieldSpace(piece.substr(dash + 1));
  int64_t first = 0, last = 0;
  if (first_text.empty()) {
    // A suffix range: the final count bytes.
    if (last_text.empty() || last_text.front() == '-') return Piece::Invalid;
    if (!ParseDecimalInt64(last_text, &last)) return Piece::Invalid;
    int64_t count = last > size ? size : last;
    // Reached by "-0", and by any valid suffix range when the file is empty.
    if (count == 0) return Piece::NoOverlap;
    *range = {size - count, count};
    return Piece::Kept;
  }
  // first_text stands before the first "-", so it holds no minus sign.
  if (!ParseDecimalInt64(first_text, &first)) return Piece::Invalid;
  // Past the end, the piece is skipped before its last part is looked at.
  if (first >= size) return Piece::NoOverlap;
  if (last_text.empty()) {
    *range = {first, size - first};
    return Piece::Kept;
  }
  if (!ParseDecimalInt64(last_text, &last) || last < first)
    return Piece::Invalid;
  // Clamping comes before the length is computed: "0-9223372036854775807" would otherwise overflow
  // at the + 1.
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
    std::string_view piece = TrimFieldSpace(value.substr(0, comma));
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
          // One malformed piece discards the ranges already kept from earlier pieces.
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
    // Compares with what is left instead of adding first: for limit 100 and lengths 60 and 50, the
    // second test is 50 > 40.
    if (r.length > limit - total) return false;
    total += r.length;
  }
  return true;
}

}  // namespace folvane
