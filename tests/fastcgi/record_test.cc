/*
 * Checks the FastCGI record code in both directions, with fixed bytes for the layout and round
 * trips for the name-value pairs. Parse gathers what the pair callback delivers, so the pair tests
 * can compare whole lists. The reader test feeds one stream in pieces to a single reader, whose
 * buffered bytes and error state carry over between steps, so its order matters.
 */
#include "fastcgi/record.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace folvane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Result<Pairs> Parse(std::string_view data) {
  Pairs pairs;
  Status s = ParseFcgiPairs(data, [&](std::string_view n, std::string_view v) {
    // Builds owned strings from the views, so the result does not depend on the lifetime of data.
    pairs.emplace_back(n, v);
  });
  // Pairs delivered before the error are dropped; the caller gets only the status.
  if (!s.Ok()) return s;
  return pairs;
}

TEST(FcgiRecordTest, HeaderAndPaddingLaidOutAsTheProtocolSays) {
  // Content of 3 bytes after the 8-byte header needs 5 of padding to reach 16, a multiple of 8.
  const std::string r = FcgiRecordBytes(6, 0x0102, "abc");
  EXPECT_EQ(r, std::string("\x01\x06\x01\x02\x00\x03\x05\x00", 8) + "abc" +
                   std::string(5, '\0'));
  EXPECT_EQ(FcgiRecordBytes(3, 1, "").size(), 8u);
  // Bytes 4 to 6 hold the big-endian content length and the padding length; 65535 is the largest
  // length two bytes can carry.
  EXPECT_EQ(FcgiHeader(5, 1, 65535, 1).substr(4, 3), "\xff\xff\x01");
}

TEST(FcgiRecordTest, PairLengthsOfOneAndFourBytes) {
  struct Case {
    size_t name, value;
    // A length up to 127 takes one byte, from 128 on four: {128, 0} gives 4 + 1 = 5.
    size_t encoded;  // bytes of the two lengths
  } cases[] = {
      {0, 0, 2}, {127, 1, 2}, {128, 0, 5}, {1, 70000, 5}, {300, 300, 8}};
  for (const Case& c : cases) {
    std::string out;
    AppendFcgiPair(&out, std::string(c.name, 'n'), std::string(c.value, 'v'));
    EXPECT_EQ(out.size(), c.encoded + c.name + c.value) << c.name;
    Result<Pairs> back = Parse(out);
    ASSERT_TRUE(back.Ok());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].first.size(), c.name);
    EXPECT_EQ((*back)[0].second.size(), c.value);
  }
}

TEST(FcgiRecordTest, PairsThatRunPastTheirStreamAreRefused) {
  // Explicit sizes keep the embedded zero bytes, which would otherwise end the literal early.
  const std::string bad[] = {
      std::string("\x05\x00"
                  "abc",
                  5),                  // name too long
      std::string("\x80\x00\x00", 3),  // cut length
      std::string("\xff\xff\xff\xff\x00"
                  "a",
                  6),  // 2^31 - 1
      std::string("\x01\xff\xff\xff\xff"
                  "ab",
                  7),       // value 2^31 - 1
      std::string("\x01"),  // no value length
  };
  for (const std::string& b : bad) EXPECT_FALSE(Parse(b).Ok());
  Result<Pairs> empty = Parse("");
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(empty->empty());
}

TEST(FcgiRecordTest, ReaderWaitsForWholeRecordsAndStopsAtAnotherVersion) {
  FcgiRecordReader reader;
  const std::string two =
      FcgiRecordBytes(5, 1, "hello") + FcgiRecordBytes(5, 1, "");
  FcgiRecord r;
  // Stops one byte short of the record, so even missing padding must hold it back.
  for (size_t i = 0; i < 15; ++i) {
    reader.Feed(two.substr(i, 1));
    Result<bool> got = reader.Next(&r);
    ASSERT_TRUE(got.Ok());
    ASSERT_FALSE(*got) << i;  // the first record is 16 bytes with padding
  }
  reader.Feed(two.substr(15, 1));
  ASSERT_TRUE(*reader.Next(&r));
  EXPECT_EQ(r.content, "hello");
  // The remaining 8 bytes are a bare header: a record without content is complete at once.
  reader.Feed(two.substr(16));
  ASSERT_TRUE(*reader.Next(&r));
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(reader.Pending(), 0u);
  reader.Feed(std::string("\x02\x05\x00\x01\x00\x00\x00\x00", 8));
  EXPECT_FALSE(reader.Next(&r).Ok());
  // A well-formed record, so a failure here can only come from the earlier error.
  reader.Feed(FcgiRecordBytes(5, 1, ""));
  EXPECT_FALSE(reader.Next(&r).Ok());  // broken for good
}

}  // namespace
}  // namespace folvane
