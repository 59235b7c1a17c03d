/*
 * Classifies a Depth value by exact comparison, so "Infinity" and " 1" both come out Invalid.
 */
#include "gateway/depth_field.h"

namespace folvane {

DepthField ParseDepthField(std::string_view value) {
  if (value.empty()) return DepthField::Absent;
  if (value == "0") return DepthField::Zero;
  if (value == "1") return DepthField::One;
  if (value == "infinity") return DepthField::Infinity;
  return DepthField::Invalid;
}

}  // namespace folvane
