#pragma once
// What the fuzz targets share: cutting the input into fields, a check that
// stops the run on a broken invariant, a descriptor holding a body, and the
// check that a body parser reads the same from memory as from a request
// body.
//
// A broken invariant aborts, so that libFuzzer keeps the input as a crash
// artifact exactly as it does for a sanitizer report.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/request_record.h"
#include "util/status.h"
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

// A body as a CGI program gets it: input is all that standard input holds,
// body the first part of it, as much as the content length announces.
struct AnnouncedBody {
  std::string_view input;
  std::string_view body;
};

// Takes one byte choosing how much of the rest the content length leaves
// out (0 announces everything; otherwise up to 255 bytes fewer), and the
// rest as standard input.
inline AnnouncedBody TakeAnnouncedBody(FuzzInput& in) {
  uint8_t cut = in.Byte();
  std::string_view input = in.Rest();
  size_t announced = input.size() - std::min<size_t>(cut, input.size());
  return {input, input.substr(0, announced)};
}

// Parses b.body from memory, and again through a RequestBody over a
// descriptor holding all of b.input with b.body's length announced, by
// calling parse with each (a std::string_view, then a RequestBody).
// Requires both to accept or refuse alike, a refusal to be invalid input
// and two accepted results to be the same by same. Returns the reading from
// memory.
template <typename Parse, typename Same>
auto ParseFromMemoryAndStream(const AnnouncedBody& b, Parse parse, Same same) {
  std::string_view body = b.body;
  auto memory = parse(body);
  UniqueFd fd = MemoryFile(b.input);
  FdBodySource input(fd.Get());
  RequestBody stream(input, static_cast<int64_t>(b.body.size()), false);
  auto streamed = parse(stream);

  FuzzRequire(memory.Ok() == streamed.Ok(),
              "memory and stream parses disagree on acceptance");
  if (!memory.Ok()) {
    FuzzRequire(memory.Error().Kind() == ErrorKind::InvalidInput &&
                    streamed.Error().Kind() == ErrorKind::InvalidInput,
                "refused body is not invalid input");
    return memory;
  }
  FuzzRequire(same(*memory, *streamed), "memory and stream parses differ");
  return memory;
}

}  // namespace folvane
