/*
 * Formats Content-Range values and the text framing each part of a multipart body, adding up the
 * body's length on the way. The string from NewBoundary goes into LayOutByteRanges and must also
 * be the one announced in the reply's Content-Type, or the parts cannot be told apart.
 */
#include "dav/byteranges.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>

#include "util/unique_fd.h"

namespace folvane {
namespace {

constexpr size_t kBoundaryBytes = 30;

// getrandom(2) first; /dev/urandom for kernels or sandboxes without it.
bool FillRandom(unsigned char* buf, size_t len) {
  // Shared by both loops, so the fallback fills only what getrandom left undone.
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == len) return true;
  int raw = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (raw < 0) return false;
  UniqueFd fd(raw);
  while (got < len) {
    long n = ReadRetry(fd.Get(), buf + got, len - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ContentRangeValue(const ByteRange& range, int64_t size) {
  std::string v = "bytes ";
  v.append(std::to_string(range.first)).push_back('-');
  // The last position is inclusive: first 100 and length 50 give 100-149, so length must be at
  // least 1.
  v.append(std::to_string(range.first + range.length - 1)).push_back('/');
  v.append(std::to_string(size));
  return v;
}

Result<std::string> NewBoundary() {
  unsigned char bytes[kBoundaryBytes];
  if (!FillRandom(bytes, sizeof bytes)) {
    return Status(ErrorKind::IoError, "no random bytes for the boundary");
  }
  std::string hex;
  hex.reserve(2 * kBoundaryBytes);
  for (unsigned char b : bytes) {
    // High digit first: 0x3a becomes "3a".
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 0xf]);
  }
  return hex;
}

ByteRangesBody LayOutByteRanges(const std::vector<ByteRange>& ranges,
                                int64_t size, std::string_view content_type,
                                std::string_view boundary) {
  ByteRangesBody body;
  body.heads.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    std::string head = body.heads.empty() ? "--" : "\r\n--";
    head.append(boundary).append("\r\n");
    head.append("Content-Range: ").append(ContentRangeValue(r, size));
    head.append("\r\nContent-Type: ").append(content_type).append("\r\n\r\n");
    // Counted before the move below, which leaves head's size unspecified.
    body.content_length += static_cast<int64_t>(head.size()) + r.length;
    body.heads.push_back(std::move(head));
  }
  // With a 60-digit boundary the tail adds 4 + 60 + 4 = 68 bytes.
  body.tail.append("\r\n--").append(boundary).append("--\r\n");
  body.content_length += static_cast<int64_t>(body.tail.size());
  return body;
}

}  // namespace folvane
