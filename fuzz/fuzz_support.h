#pragma once
// What the fuzz targets share: cutting the input into fields, a check that
// stops the run on a broken invariant, and a descriptor holding a body.
//
// A broken invariant aborts, so that libFuzzer keeps the input as a crash
// artifact exactly as it does for a sanitizer report.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace folvane {

[[noreturn]] inline void FuzzFail(std::string_view what) {
  std::fprintf(stderr, "invariant broken: %.*s\n",
               static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void FuzzRequire(bool ok, std::string_view what) {
  if (!ok) FuzzFail(what);
}

// Reads fields off the front of the input. Seeds stay readable: a field is
// a line, and whatever follows the fields taken is the rest.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // Up to the next "\n" (dropped), or all that is left.
  std::string_view Line() {
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return line;
  }
  // One byte; 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // Up to eight bytes, little-endian.
  uint64_t Number() {
    uint64_t v = 0;
    for (int i = 0; i < 8 && !rest_.empty(); ++i) {
      v |= uint64_t{Byte()} << (8 * i);
    }
    return v;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// An anonymous file holding bytes, positioned at its start: what standard
// input is for a CGI program.
inline UniqueFd MemoryFile(std::string_view bytes) {
  UniqueFd fd(::memfd_create("fuzz-body", MFD_CLOEXEC));
  FuzzRequire(fd.Valid(), "memfd_create failed");
  FuzzRequire(WriteFully(fd.Get(), bytes.data(), bytes.size()),
              "writing the body failed");
  FuzzRequire(::lseek(fd.Get(), 0, SEEK_SET) == 0, "lseek failed");
  return fd;
}

}  // namespace folvane
