// HTTP dates: the three accepted forms and the one written.
//
// Input: eight bytes of "now" (kept below the year 4000, like the
// clock), eight bytes of a time to write, then a field value. Checked: a
// parsed date written out parses to the same time; any time can be written,
// and one within four-digit years is 29 bytes that parse back to it.

#include <cstdint>

#include "fuzz_support.h"
#include "gateway/http_date.h"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirst = -62167219200;
constexpr int64_t kLast = 253402300799;
// 2^36 seconds: beyond the year 4000.
constexpr uint64_t kClockEnd = uint64_t{1} << 36;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  // A two-digit year read near the end of year 9999 would need five digits
  // to be written again; the clock stays far from that.
  int64_t now = static_cast<int64_t>(in.Number() % kClockEnd);
  int64_t written = static_cast<int64_t>(in.Number());
  std::string_view value = in.Rest();

  int64_t parsed = 0;
  if (ParseHttpDate(value, now, &parsed)) {
    std::string text = FormatHttpDate(parsed);
    int64_t again = 0;
    FuzzRequire(ParseHttpDate(text, now, &again) && again == parsed,
                "parsed date written out parses to another time");
  }

  std::string text = FormatHttpDate(written);
  if (written >= kFirst && written <= kLast) {
    int64_t again = 0;
    FuzzRequire(text.size() == 29, "written date is not 29 bytes");
    FuzzRequire(ParseHttpDate(text, now, &again) && again == written,
                "written date parses to another time");
  }
  return 0;
}
