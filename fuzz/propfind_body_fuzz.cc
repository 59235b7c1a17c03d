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
  AnnouncedBody b = TakeAnnouncedBody(in);
  Result<PropfindRequest> memory = ParseFromMemoryAndStream(
      b, [](auto& source) { return ParsePropfindBody(source); }, Same);
  if (!memory.Ok()) return 0;
  CheckRequest(*memory, b.body);
  return 0;
}
