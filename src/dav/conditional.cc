#include "dav/conditional.h"

#include <cstdint>

#include "gateway/etag_list.h"
#include "gateway/field_text.h"
#include "gateway/http_date.h"

namespace folvane {

bool HasModificationDate(const EntryInfo& info) {
  return info.mtime_sec != 0 || info.mtime_nsec != 0;
}

namespace {

// A date condition's date, when the field is present, the file has a
// modification time and the value parses; otherwise the field is ignored.
bool UsableDate(const RequestRecord& request, std::string_view field,
                const EntryInfo& info, int64_t* date) {
  const std::string& value = request.Header(field);
  return !value.empty() && HasModificationDate(info) && ParseHttpDate(value, date);
}

// If-Range: an entity tag must match strongly; otherwise the value is a
// date that must equal the modification time in whole seconds. Anything
// else drops the range.
bool IfRangeHolds(std::string_view value, std::string_view etag,
                  const EntryInfo& info) {
  value = TrimFieldSpace(value);
  std::string_view tag, rest;
  if (ScanEntityTag(value, &tag, &rest)) return StrongMatch(tag, etag);
  int64_t date = 0;
  return ParseHttpDate(value, &date) && date == info.mtime_sec;
}

}  // namespace

ReadConditions EvaluateReadConditions(const RequestRecord& request,
                                      std::string_view etag,
                                      const EntryInfo& info) {
  const bool post = request.method == "POST";
  ReadConditions result;
  int64_t date = 0;

  const std::string& if_match = request.Header("If-Match");
  if (!if_match.empty()) {
    if (!EntityTagListMatches(if_match, etag, TagComparison::Strong)) {
      result.outcome = ReadCondition::Failed;
      return result;
    }
  } else if (UsableDate(request, "If-Unmodified-Since", info, &date) &&
             info.mtime_sec > date) {
    result.outcome = ReadCondition::Failed;
    return result;
  }

  const std::string& if_none_match = request.Header("If-None-Match");
  if (!if_none_match.empty()) {
    if (EntityTagListMatches(if_none_match, etag, TagComparison::Weak)) {
      result.outcome =
          post ? ReadCondition::Failed : ReadCondition::NotModified;
      return result;
    }
  } else if (!post && UsableDate(request, "If-Modified-Since", info, &date) &&
             info.mtime_sec <= date) {
    result.outcome = ReadCondition::NotModified;
    return result;
  }

  if (request.Header("Range").empty()) return result;
  const std::string& if_range = request.Header("If-Range");
  result.use_range =
      post || if_range.empty() || IfRangeHolds(if_range, etag, info);
  return result;
}

}  // namespace folvane
