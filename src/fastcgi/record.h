#pragma once
// The FastCGI 1.0 record layer: record headers, the reader that cuts a
// byte stream into records, and name-value pairs (PARAMS, GET_VALUES).
//
// Nothing here touches a descriptor: the reader is fed whatever bytes
// arrived, in pieces of any size, and hands out whole records whose
// content points into its own buffer, so that the same code serves the
// connection and the fuzz target.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace folvane {

inline constexpr uint8_t kFcgiVersion = 1;
inline constexpr size_t kFcgiHeaderSize = 8;
inline constexpr size_t kFcgiMaxContent = 65535;

enum class FcgiType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

inline constexpr uint16_t kFcgiRoleResponder = 1;
inline constexpr uint8_t kFcgiKeepConn = 1;

// END_REQUEST's protocol status.
inline constexpr uint8_t kFcgiRequestComplete = 0;
inline constexpr uint8_t kFcgiCantMpxConn = 1;
inline constexpr uint8_t kFcgiUnknownRole = 3;

struct FcgiRecord {
  uint8_t type = 0;
  uint16_t request_id = 0;
  // Points into the reader's buffer, valid until its next Feed or Next.
  std::string_view content;
};

// The 8 header bytes of a record.
std::string FcgiHeader(uint8_t type, uint16_t request_id, size_t content_length,
                       size_t padding_length);
// A whole record: header, content (at most kFcgiMaxContent bytes) and
// padding to a multiple of 8.
std::string FcgiRecordBytes(uint8_t type, uint16_t request_id,
                            std::string_view content);
// The padding that brings a content length to a multiple of 8.
inline size_t FcgiPadding(size_t content_length) {
  return (8 - content_length % 8) % 8;
}

// Cuts a stream into records. Feed appends bytes; Next gives the next whole
// record, or false when more bytes are needed. A record of another version
// is a broken stream: Next then fails, and keeps failing.
class FcgiRecordReader {
 public:
  void Feed(std::string_view bytes);
  // Room for up to want more bytes at the end of the buffer, for a read
  // straight into it; Commit says how many arrived.
  std::pair<char*, size_t> Space(size_t want);
  void Commit(size_t n);
  Result<bool> Next(FcgiRecord* record);
  // Bytes received and not yet handed out as records.
  size_t Pending() const { return end_ - start_ - consumed_; }

 private:
  void Compact();

  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  // The record handed out last, consumed at the next call.
  size_t consumed_ = 0;
  bool broken_ = false;
};

// Name-value pairs as PARAMS and GET_VALUES carry them: each length one
// byte below 128, else four bytes with the top bit set (up to 2^31 - 1).
// Calls add(name, value) for each pair; InvalidInput when a length runs
// past the end of the data.
template <typename Add>
Status ParseFcgiPairs(std::string_view data, Add&& add);
// Appends one pair in that form.
void AppendFcgiPair(std::string* out, std::string_view name,
                    std::string_view value);

// Reads one length of a pair at data[*pos]; false when it does not fit.
bool ReadFcgiLength(std::string_view data, size_t* pos, size_t* length);

template <typename Add>
Status ParseFcgiPairs(std::string_view data, Add&& add) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t name_length = 0;
    size_t value_length = 0;
    if (!ReadFcgiLength(data, &pos, &name_length) ||
        !ReadFcgiLength(data, &pos, &value_length) ||
        name_length > data.size() - pos ||
        value_length > data.size() - pos - name_length) {
      return Status::InvalidInput(
          "fastcgi: a name-value pair runs past the end of its stream");
    }
    std::string_view name = data.substr(pos, name_length);
    std::string_view value = data.substr(pos + name_length, value_length);
    pos += name_length + value_length;
    add(name, value);
  }
  return Status();
}

}  // namespace folvane
