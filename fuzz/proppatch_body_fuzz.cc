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
  uint8_t cut = in.Byte();
  std::string_view input = in.Rest();
  size_t announced = input.size() - std::min<size_t>(cut, input.size());
  std::string_view body = input.substr(0, announced);

  Result<PropertyUpdate> memory = ParsePropertyUpdateBody(body);
  UniqueFd fd = MemoryFile(input);
  RequestBody stream(fd.Get(), static_cast<int64_t>(announced), false);
  Result<PropertyUpdate> streamed = ParsePropertyUpdateBody(stream);

  FuzzRequire(memory.Ok() == streamed.Ok(),
              "memory and stream parses disagree on acceptance");
  if (!memory.Ok()) {
    FuzzRequire(memory.Error().Kind() == ErrorKind::InvalidInput &&
                    streamed.Error().Kind() == ErrorKind::InvalidInput,
                "refused body is not invalid input");
    return 0;
  }
  FuzzRequire(Same(*memory, *streamed), "memory and stream parses differ");
  for (const PatchInstruction& instruction : memory->instructions) {
    for (const PropertyEntry& entry : instruction.properties) {
      FuzzRequire(!entry.name.local.empty() && entry.value.empty(),
                  "property without a name or with a value");
    }
  }
  return 0;
}
