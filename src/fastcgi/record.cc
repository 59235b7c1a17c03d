/*
 * Encodes and decodes FastCGI records and the lengths of name-value pairs. Incoming bytes enter
 * one buffer through Space and then Commit, or through Feed, which does both, and Next cuts whole
 * records out of it. start_ and end_ bound the bytes still held, and consumed_ is the size of the
 * record handed out last, which the following Next or Space releases.
 */
#include "fastcgi/record.h"

#include <cstring>

namespace folvane {

// Sizes are not checked here: content_length must fit 16 bits and padding_length 8, or their high
// bits are lost.
std::string FcgiHeader(uint8_t type, uint16_t request_id, size_t content_length,
                       size_t padding_length) {
  std::string h(kFcgiHeaderSize, '\0');
  h[0] = static_cast<char>(kFcgiVersion);
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(request_id >> 8);
  h[3] = static_cast<char>(request_id & 0xff);
  h[4] = static_cast<char>((content_length >> 8) & 0xff);
  h[5] = static_cast<char>(content_length & 0xff);
  h[6] = static_cast<char>(padding_length);
  return h;
}

std::string FcgiRecordBytes(uint8_t type, uint16_t request_id,
                            std::string_view content) {
  const size_t padding = FcgiPadding(content.size());
  std::string r = FcgiHeader(type, request_id, content.size(), padding);
  r.append(content);
  r.append(padding, '\0');
  return r;
}

void FcgiRecordReader::Compact() {
  if (start_ == 0) return;
  if (start_ == end_) {
    start_ = end_ = 0;
    return;
  }
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

std::pair<char*, size_t> FcgiRecordReader::Space(size_t want) {
  // The record handed out last stays valid only until new bytes arrive.
  start_ += consumed_;
  consumed_ = 0;
  // Held bytes move only when the tail is too short, and the buffer grows only if that does not
  // free enough. Either step can invalidate a view that Next returned.
  if (buf_.size() - end_ < want) {
    Compact();
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void FcgiRecordReader::Commit(size_t n) { end_ += n; }

void FcgiRecordReader::Feed(std::string_view bytes) {
  auto [space, room] = Space(bytes.size());
  (void)room;
  if (!bytes.empty()) std::memcpy(space, bytes.data(), bytes.size());
  Commit(bytes.size());
}

Result<bool> FcgiRecordReader::Next(FcgiRecord* record) {
  start_ += consumed_;
  consumed_ = 0;
  if (broken_) {
    return Status::InvalidInput("fastcgi: the record stream is broken");
  }
  if (end_ - start_ < kFcgiHeaderSize) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  if (h[0] != kFcgiVersion) {
    // With a bad header the next record boundary is unknown, so the error sticks for later calls.
    broken_ = true;
    return Status::InvalidInput("fastcgi: a record of version " +
                                std::to_string(h[0]) + ", not 1");
  }
  const size_t content = (size_t{h[4]} << 8) | h[5];
  const size_t total = kFcgiHeaderSize + content + h[6];
  // start_ has not moved past this record, so a later call reads the same header again.
  if (end_ - start_ < total) return false;
  record->type = h[1];
  record->request_id = static_cast<uint16_t>((h[2] << 8) | h[3]);
  record->content =
      std::string_view(buf_.data() + start_ + kFcgiHeaderSize, content);
  // Release is put off because content points into buf_.
  consumed_ = total;
  return true;
}

bool ReadFcgiLength(std::string_view data, size_t* pos, size_t* length) {
  if (*pos >= data.size()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + *pos);
  if ((p[0] & 0x80) == 0) {
    *length = p[0];
    *pos += 1;
    return true;
  }
  // A cut-off length leaves pos unmoved. The top bit only marks the long form: 0x80 0x00 0x01 0x2C
  // gives 300.
  if (data.size() - *pos < 4) return false;
  *length = (size_t{p[0] & 0x7fu} << 24) | (size_t{p[1]} << 16) |
            (size_t{p[2]} << 8) | p[3];
  *pos += 4;
  return true;
}

namespace {

void AppendLength(std::string* out, size_t n) {
  if (n < 128) {
    out->push_back(static_cast<char>(n));
    return;
  }
  // The long form holds 31 bits, so n must be below 2^31; 200 becomes 0x80 0x00 0x00 0xC8.
  out->push_back(static_cast<char>(((n >> 24) & 0x7f) | 0x80));
  out->push_back(static_cast<char>((n >> 16) & 0xff));
  out->push_back(static_cast<char>((n >> 8) & 0xff));
  out->push_back(static_cast<char>(n & 0xff));
}

}  // namespace

void AppendFcgiPair(std::string* out, std::string_view name,
                    std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out->append(name);
  out->append(value);
}

}  // namespace folvane
