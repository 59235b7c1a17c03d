#pragma once
// The Range request field (RFC 9110 section 14.2) against a file of known
// size. Ranges come back in request order, neither sorted nor merged, so
// that overlapping or repeated ranges each get their own part.

#include <cstdint>
#include <string_view>
#include <vector>

namespace folvane {

struct ByteRange {
  int64_t first = 0;   // offset of the first byte
  int64_t length = 0;  // at least 1

  bool operator==(const ByteRange&) const = default;
};

enum class RangeOutcome {
  NoRange,         // empty value, or no piece kept ("bytes=")
  Ranges,          // at least one ByteRange
  NotSatisfiable,  // no piece kept and at least one did not overlap
  Invalid,         // a malformed piece anywhere in the value
};

struct RangeRequest {
  RangeOutcome outcome = RangeOutcome::NoRange;
  std::vector<ByteRange> ranges;  // filled for Ranges only
};

// Parses value ("bytes=0-99,-20") against a file of size bytes (size >= 0).
// Numbers are decimal with an optional "+" and must fit int64; every offset
// computed stays within [0, size], so no arithmetic can overflow.
RangeRequest ParseRange(std::string_view value, int64_t size);

// True when the lengths add up to at most limit (checked at each step, so
// many large ranges cannot overflow).
bool RangesFitWithin(const std::vector<ByteRange>& ranges, int64_t limit);

}  // namespace folvane
