// The PROPFIND body.
//
// Input: one byte choosing how much of the rest the content length
// announces, then the body. The body is parsed from memory and from a
// request body of that length. Checked: both agree with each other (the
// announced part in memory); a result has the names only of its mode; an
// empty body asks for all properties.

#include "fuzz_support.h"
#include "props/propfind_body.h"

namespace folvane {
namespace {

void CheckRequest(const PropfindRequest& r, std::string_view body) {
  if (body.empty()) {
    FuzzRequire(r.mode == PropfindMode::AllProperties && r.names.empty() &&
                    r.include.empty(),
                "empty body is not the request for everything");
  }
  FuzzRequire(r.mode == PropfindMode::NamedProperties ? !r.names.empty()
                                                      : r.names.empty(),
              "names present exactly for a prop request");
  FuzzRequire(r.mode == PropfindMode::AllProperties || r.include.empty(),
              "include list outside an allprop request");
  for (const auto* list : {&r.names, &r.include}) {
    for (const PropertyName& name : *list) {
      FuzzRequire(!name.local.empty(), "property name without local name");
    }
  }
}

bool Same(const PropfindRequest& a, const PropfindRequest& b) {
  return a.mode == b.mode && a.names == b.names && a.include == b.include;
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  uint8_t cut = in.Byte();
  std::string_view input = in.Rest();
  // 0 announces everything; otherwise up to 255 bytes fewer.
  size_t announced = input.size() - std::min<size_t>(cut, input.size());
  std::string_view body = input.substr(0, announced);

  Result<PropfindRequest> memory = ParsePropfindBody(body);
  UniqueFd fd = MemoryFile(input);
  RequestBody stream(fd.Get(), static_cast<int64_t>(announced), false);
  Result<PropfindRequest> streamed = ParsePropfindBody(stream);

  FuzzRequire(memory.Ok() == streamed.Ok(),
              "memory and stream parses disagree on acceptance");
  if (!memory.Ok()) {
    FuzzRequire(memory.Error().Kind() == ErrorKind::InvalidInput &&
                    streamed.Error().Kind() == ErrorKind::InvalidInput,
                "refused body is not invalid input");
    return 0;
  }
  FuzzRequire(Same(*memory, *streamed), "memory and stream parses differ");
  CheckRequest(*memory, body);
  return 0;
}
