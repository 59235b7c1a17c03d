// The PROPPATCH body.
//
// Input: one byte choosing how much of the rest the content length
// announces, then the body. The body is parsed from memory and from a
// request body of that length. Checked: both agree; every property named
// has a local name and an empty value.

#include "fuzz_support.h"
#include "props/proppatch_body.h"

namespace folvane {
namespace {

bool Same(const PropertyUpdate& a, const PropertyUpdate& b) {
  if (a.instructions.size() != b.instructions.size()) return false;
  for (size_t i = 0; i < a.instructions.size(); ++i) {
    const PatchInstruction& x = a.instructions[i];
    const PatchInstruction& y = b.instructions[i];
    if (x.action != y.action || x.properties.size() != y.properties.size()) {
      return false;
    }
    for (size_t j = 0; j < x.properties.size(); ++j) {
      if (!(x.properties[j].name == y.properties[j].name)) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  AnnouncedBody b = TakeAnnouncedBody(in);
  Result<PropertyUpdate> memory = ParseFromMemoryAndStream(
      b, [](auto& source) { return ParsePropertyUpdateBody(source); }, Same);
  if (!memory.Ok()) return 0;
  for (const PatchInstruction& instruction : memory->instructions) {
    for (const PropertyEntry& entry : instruction.properties) {
      FuzzRequire(!entry.name.local.empty() && entry.value.empty(),
                  "property without a name or with a value");
    }
  }
  return 0;
}
