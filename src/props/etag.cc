#include "props/etag.h"

#include <cstdint>

namespace folvane {
namespace {

void AppendSignedHex(std::string* out, int64_t value) {
  // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
  uint64_t v = static_cast<uint64_t>(value);
  if (value < 0) {
    out->push_back('-');
    v = 0 - v;
  }
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out->push_back(buf[--n]);
}

}  // namespace

std::string ComputeETag(const EntryInfo& info) {
  // Unsigned multiply and add: the wrap-around outside the representable
  // years is the defined result, not undefined overflow.
  uint64_t nanos = static_cast<uint64_t>(info.mtime_sec) * 1000000000u +
                   static_cast<uint64_t>(info.mtime_nsec);
  std::string tag;
  tag.reserve(36);
  tag.push_back('"');
  AppendSignedHex(&tag, static_cast<int64_t>(nanos));
  AppendSignedHex(&tag, info.size);
  tag.push_back('"');
  return tag;
}

}  // namespace folvane
