// Entity tags and entity-tag lists.
//
// Input: the current tag on the first line, then a field value. Checked: a
// scanned tag is quoted and the scan splits the trimmed text without loss;
// the comparisons are symmetric and a strong match is a weak one; a list
// that matches strongly matches weakly; a tag scanned alone matches itself.

#include "fuzz_support.h"
#include "gateway/etag_list.h"
#include "gateway/field_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  std::string_view current = in.Line();
  std::string_view list = in.Rest();

  std::string_view tag, rest;
  if (ScanEntityTag(list, &tag, &rest)) {
    std::string_view trimmed = TrimFieldSpace(list);
    FuzzRequire(tag.size() >= 2 && tag.back() == '"' &&
                    (tag.front() == '"' || tag.starts_with("W/\"")),
                "scanned tag is not quoted");
    FuzzRequire(tag.data() == trimmed.data() &&
                    tag.data() + tag.size() == rest.data() &&
                    tag.size() + rest.size() == trimmed.size(),
                "scan does not split the trimmed text");
    FuzzRequire(EntityTagListMatches(tag, tag, TagComparison::Weak),
                "a tag does not weakly match itself");
    FuzzRequire(EntityTagListMatches(tag, tag, TagComparison::Strong) ==
                    !tag.starts_with("W/"),
                "a tag's strong self-match depends on more than weakness");
  }
  FuzzRequire(StrongMatch(current, list) == StrongMatch(list, current) &&
                  WeakMatch(current, list) == WeakMatch(list, current),
              "comparison is not symmetric");
  FuzzRequire(!StrongMatch(current, list) || WeakMatch(current, list),
              "strong match that is no weak match");
  if (EntityTagListMatches(list, current, TagComparison::Strong)) {
    FuzzRequire(EntityTagListMatches(list, current, TagComparison::Weak),
                "list matches strongly but not weakly");
  }
  return 0;
}
