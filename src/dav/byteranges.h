#pragma once
// The multipart/byteranges body (RFC 9110 section 14.6) laid out before a
// byte of it is written, so that Content-Length is exact: the text between
// the parts is built here, the parts' bytes come from the file afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dav/range.h"
#include "util/status.h"

namespace folvane {

// "bytes first-last/size", the value of Content-Range for one range.
std::string ContentRangeValue(const ByteRange& range, int64_t size);

// A new boundary: 30 random bytes as 60 lowercase hex digits. IoError when
// no random source can be read.
Result<std::string> NewBoundary();

struct ByteRangesBody {
  // heads[i] goes before the bytes of ranges[i]: the delimiter line (with a
  // leading CR LF for every part but the first), Content-Range,
  // Content-Type and the empty line.
  std::vector<std::string> heads;
  std::string tail;  // CR LF, "--", boundary, "--", CR LF
  int64_t content_length = 0;
};

// ranges: in request order, each within a file of size bytes.
ByteRangesBody LayOutByteRanges(const std::vector<ByteRange>& ranges,
                                int64_t size, std::string_view content_type,
                                std::string_view boundary);

}  // namespace folvane
