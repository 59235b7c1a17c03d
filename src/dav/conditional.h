#pragma once
// The conditional request fields of GET, HEAD and POST (RFC 9110 section
// 13), evaluated in the order of its section 13.2.2: If-Match, then
// If-Unmodified-Since, then If-None-Match, then If-Modified-Since, and
// last If-Range, which only decides whether a Range is honoured.

#include <optional>
#include <string_view>

#include "gateway/request_record.h"
#include "store/directory_store.h"

namespace folvane {

enum class ReadCondition {
  Proceed,      // serve the content
  NotModified,  // 304 (GET and HEAD only)
  Failed,       // 412
};

struct ReadConditions {
  ReadCondition outcome = ReadCondition::Proceed;
  // The Range field applies: present, and not dropped by If-Range.
  bool use_range = false;
};

// False for a file modified exactly at the epoch: such a time is taken for
// a missing one, so it gets no Last-Modified and no date conditions.
bool HasModificationDate(const EntryInfo& info);

// etag: the response's entity tag; info: the file's modification time.
// POST differs from GET and HEAD in three ways: a false If-None-Match gives
// Failed instead of NotModified, If-Modified-Since is ignored, and so is
// If-Range (a Range always applies). A file modified exactly at the epoch
// has no usable date, so the two date conditions are ignored for it.
ReadConditions EvaluateReadConditions(const RequestRecord& request,
                                      std::string_view etag,
                                      const EntryInfo& info);

// If-Match and If-None-Match of a request that replaces a resource, by the
// list rules and comparisons of reading (If-Match strong, If-None-Match
// weak). current_etag: the resource's tag, nullopt when it does not exist;
// "*" matches only an existing resource. True when neither field fails;
// absent or empty fields hold. The date conditions play no part.
bool WriteConditionsHold(const RequestRecord& request,
                         std::optional<std::string_view> current_etag);

}  // namespace folvane
