#pragma once
// The If request header: parenthesised lists of conditions (lock tokens and
// entity tags, each possibly negated), untagged or tagged with the URL of
// the resource they apply to. Parsing only; judging the conditions is the
// lock confirmation's business.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane {

struct IfCondition {
  bool negated = false;
  // Exactly what stood between the brackets (or the bare word); a condition
  // has either a state token or an entity tag, never both.
  std::string state_token;
  std::string entity_tag;  // with its quotes and any W/ prefix

  bool operator==(const IfCondition&) const = default;
};

struct ConditionList {
  std::string resource_tag;             // "" for the untagged form
  std::vector<IfCondition> conditions;  // one or more

  bool operator==(const ConditionList&) const = default;
};

struct IfHeader {
  std::vector<ConditionList> lists;  // one or more, in header order
};

// Parses the whole header value, or gives nullopt when it is malformed
// (an empty or blank value included). Looser than RFC 4918 in that a bare
// word is a state token and the bracket contents are not checked; stricter
// in that only "Not" negates and only space and tab separate tokens.
std::optional<IfHeader> ParseIfHeader(std::string_view value);

}  // namespace folvane
