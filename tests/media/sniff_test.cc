/*
 * Feeds byte samples to SniffContentType and compares the content type it returns. One table
 * covers signatures and the fallback between text and binary; separate tests cover the MP4 box,
 * whose length field must agree with the sample, and the limit on how many bytes are examined.
 */
#include "media/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

using namespace std::string_literals;

// sample is a std::string because many signatures hold NUL bytes. Those literals need the s
// suffix: a plain literal would be converted as a C string and end at its first NUL.
struct SniffCase {
  std::string sample;
  std::string type;
};

TEST(SniffTest, Signatures) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // Some literals are split, as in "\x00" "asm", because a hex escape takes every hex digit that
  // follows and would swallow the a.
  const SniffCase cases[] = {
      {"", text},
      {"<html>", html},
      {"<HtMl ", html},
      {"<htmlx", text},  // neither space nor ">" follows the pattern
      {"<html", text},   // the sample must be one byte longer
      {" \t\r\n\x0C<!DOCTYPE html>", html},
      {"<!doctype html>", html},
      {"<p>x", html},
      {"<br>", html},
      {"<!-- c -->", html},
      {"<a href>", html},
      {"<b>", html},
      {"  <?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xFE\xFF\x41", text},  // UTF-16 signatures need four bytes
      {"\xEF\xBB\xBF\x41", text},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFFxxxxAVI LIST", "video/avi"},
      {"RIFFxxxxWAVEfmt ", "audio/wave"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm"s,
       "application/wasm"},
      {"text with \x1B escape", text},
      {"text with \x00 NUL"s, "application/octet-stream"},
      {"caf\xC3\xA9 \x80\xFF", text},
      {"\x01", "application/octet-stream"},
  };
  for (const SniffCase& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(SniffContentType(c.sample), c.type);
  }
}

TEST(SniffTest, Mp4Box) {
  // A 24-byte box with "mp4" at offset 16 is MP4; at 12 it is not.
  std::string box =
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x00\x00"s +
      "mp41" + "xxxx";
  // Guards the layout: 4 length bytes (0x18 is 24), ftyp at 4, isom at 8, four NULs at 12, mp41 at
  // 16 and 4 bytes of filler.
  ASSERT_EQ(box.size(), 24u);
  EXPECT_EQ(SniffContentType(box), "video/mp4");
  std::string at12 =
      "\x00\x00\x00\x18"
      "ftypisom"s +
      "mp41" + "xxxx" + "xxxx";
  ASSERT_EQ(at12.size(), 24u);
  // With no box recognised, the NULs in the length field make the sample binary. isom at offset 8
  // does not count as MP4 either.
  EXPECT_EQ(SniffContentType(at12), "application/octet-stream");
  // A box size larger than the sample, or not a multiple of 4, is no box.
  std::string big = box;
  // 0x1C is 28, still a multiple of 4, so only its excess over the 24 bytes present refuses it.
  big[3] = '\x1C';
  EXPECT_EQ(SniffContentType(big), "application/octet-stream");
}

TEST(SniffTest, OnlyFirst512BytesCount) {
  // The NUL lands at index 512, the first byte past the limit. One place earlier it would make the
  // result application/octet-stream.
  std::string sample(512, 'a');
  sample += '\x00';
  EXPECT_EQ(SniffContentType(sample), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace folvane
