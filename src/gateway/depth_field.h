#pragma once
// The Depth request field. Each method accepts its own subset of values
// (PROPFIND all three, COPY and LOCK 0 and infinity, MOVE infinity only),
// so this only classifies the value; the method decides what is allowed.

#include <string_view>

namespace folvane {

enum class DepthField {
  Absent,    // no field, or an empty value
  Zero,      // "0"
  One,       // "1"
  Infinity,  // "infinity", exactly this case
  Invalid,   // anything else
};

// value: the field's first value, unchanged (no trimming, case-sensitive).
DepthField ParseDepthField(std::string_view value);

}  // namespace folvane
