// The Range field against a file size.
//
// Input: one byte choosing how large the size may be, eight bytes of size,
// eight of a length limit, then the field value. Checked: every range kept lies
// inside the file and is not empty; the outcome and the ranges agree; the
// length sum check agrees with a sum done in wide arithmetic.

#include <cstdint>
#include <limits>

#include "dav/range.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  uint8_t scale = in.Byte();
  uint64_t raw = in.Number();
  int64_t file_size;
  switch (scale % 3) {
    case 0:
      file_size = static_cast<int64_t>(raw % 1000);
      break;
    case 1:
      file_size = static_cast<int64_t>(raw % (uint64_t{1} << 40));
      break;
    default:
      file_size = static_cast<int64_t>(raw >> 1);  // up to INT64_MAX
      break;
  }
  int64_t limit = static_cast<int64_t>(in.Number() >> 1);
  RangeRequest request = ParseRange(in.Rest(), file_size);
  FuzzRequire(
      (request.outcome == RangeOutcome::Ranges) == !request.ranges.empty(),
      "ranges present exactly when the outcome says so");
  __int128 total = 0;
  for (const ByteRange& r : request.ranges) {
    FuzzRequire(r.first >= 0 && r.length >= 1, "empty or negative range");
    FuzzRequire(r.first <= file_size && r.length <= file_size - r.first,
                "range beyond the end of the file");
    total += r.length;
  }
  FuzzRequire(RangesFitWithin(request.ranges, limit) == (total <= limit),
              "length sum check disagrees");
  return 0;
}
