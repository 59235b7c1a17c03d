// The If header parser.
//
// Input: the header value. Checked: an accepted header has at least one
// list, every list at least one condition, every condition a state token or
// an entity tag but not both; written out again in a plain form it parses
// to the same lists (the untagged form when no list has a tag).

#include <string>

#include "fuzz_support.h"
#include "locking/if_header.h"

namespace folvane {
namespace {

std::string Write(const IfHeader& header) {
  bool tagged = false;
  for (const ConditionList& list : header.lists) {
    tagged |= !list.resource_tag.empty();
  }
  std::string out;
  for (const ConditionList& list : header.lists) {
    if (tagged) out.append("<").append(list.resource_tag).append("> ");
    out.append("(");
    for (const IfCondition& c : list.conditions) {
      if (c.negated) out.append("Not ");
      if (c.entity_tag.empty()) {
        out.append("<").append(c.state_token).append("> ");
      } else {
        out.append("[").append(c.entity_tag).append("] ");
      }
    }
    out.append(") ");
  }
  return out;
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::optional<IfHeader> header = ParseIfHeader(value);
  if (!header) return 0;
  FuzzRequire(!header->lists.empty(), "accepted header without a list");
  for (const ConditionList& list : header->lists) {
    FuzzRequire(!list.conditions.empty(), "list without a condition");
    for (const IfCondition& c : list.conditions) {
      FuzzRequire(c.state_token.empty() || c.entity_tag.empty(),
                  "condition with both a token and a tag");
      FuzzRequire(c.state_token.find('>') == std::string::npos &&
                      c.entity_tag.find(']') == std::string::npos,
                  "condition text holds its closing bracket");
    }
  }
  std::string written = Write(*header);
  std::optional<IfHeader> again = ParseIfHeader(written);
  FuzzRequire(again.has_value(), "written header does not parse");
  FuzzRequire(again->lists == header->lists,
              "written header parses to other lists");
  return 0;
}
