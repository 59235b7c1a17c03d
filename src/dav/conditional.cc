#include "dav/conditional.h"

#include <cstdint>
#include <optional>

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
  return !value.empty() && HasModificationDate(info) &&
         ParseHttpDate(value, date);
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

// If-Match and If-None-Match, shared by reading and writing: nullopt when
// the field is absent or empty, else whether it holds. current is the
// resource's tag, nullopt when there is no resource: then If-Match fails
// and If-None-Match holds, "*" included (RFC 9110 sections 13.1.1-2).
std::optional<bool> IfMatchHolds(const RequestRecord& request,
                                 std::optional<std::string_view> current) {
  const std::string& value = request.Header("If-Match");
  if (value.empty()) return std::nullopt;
  return current &&
         EntityTagListMatches(value, *current, TagComparison::Strong);
}

std::optional<bool> IfNoneMatchHolds(const RequestRecord& request,
                                     std::optional<std::string_view> current) {
  const std::string& value = request.Header("If-None-Match");
  if (value.empty()) return std::nullopt;
  return !current ||
         !EntityTagListMatches(value, *current, TagComparison::Weak);
}

}  // namespace

bool WriteConditionsHold(const RequestRecord& request,
                         std::optional<std::string_view> current_etag) {
  return IfMatchHolds(request, current_etag).value_or(true) &&
         IfNoneMatchHolds(request, current_etag).value_or(true);
}

ReadConditions EvaluateReadConditions(const RequestRecord& request,
                                      std::string_view etag,
                                      const EntryInfo& info) {
  const bool post = request.method == "POST";
  ReadConditions result;
  int64_t date = 0;

  if (std::optional<bool> holds = IfMatchHolds(request, etag)) {
    if (!*holds) {
      result.outcome = ReadCondition::Failed;
      return result;
    }
  } else if (UsableDate(request, "If-Unmodified-Since", info, &date) &&
             info.mtime_sec > date) {
    result.outcome = ReadCondition::Failed;
    return result;
  }

  if (std::optional<bool> holds = IfNoneMatchHolds(request, etag)) {
    if (!*holds) {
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
