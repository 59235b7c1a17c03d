// The test client's encoding against bytes written out by hand from the
// protocol: a fault here would make every FastCGI process test judge the
// worker by a wrong reading.

#include "testing/fastcgi_client.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane::testing::fcgi {
namespace {

using namespace std::string_literals;

TEST(FastCgiClientTest, RecordHeader) {
  EXPECT_EQ(EncodeRecord(kStdin, 0x0102, "ab", 3),
            "\x01\x05\x01\x02\x00\x02\x03\x00"
            "ab\xa5\xa5\xa5"s);
  EXPECT_EQ(EncodeRecord(kBeginRequest, 1, BeginBody(kResponder, kKeepConn)),
            "\x01\x01\x00\x01\x00\x08\x00\x00"
            "\x00\x01\x01\x00\x00\x00\x00\x00"s);
  const std::string full(65535, 'x');
  EXPECT_EQ(EncodeRecord(kParams, 0xffff, full).substr(0, 8),
            "\x01\x04\xff\xff\xff\xff\x00\x00"s);
}

TEST(FastCgiClientTest, PairLengths) {
  const std::string n127(127, 'n'), v128(128, 'v');
  struct Case {
    Pairs pairs;
    bool long_lengths;
    std::string prefix;  // the length bytes before name and value
  };
  const Case cases[] = {
      {{{"A", ""}}, false, "\x01\x00"s},
      {{{n127, v128}}, false, "\x7f\x80\x00\x00\x80"s},
      {{{"A", "b"}}, true, "\x80\x00\x00\x01\x80\x00\x00\x01"s},
  };
  for (const Case& c : cases) {
    const std::string encoded = EncodePairs(c.pairs, c.long_lengths);
    EXPECT_EQ(encoded, c.prefix + c.pairs[0].first + c.pairs[0].second);
    EXPECT_EQ(DecodePairs(encoded), c.pairs);
  }
  // A length past the end is no pair list.
  EXPECT_FALSE(DecodePairs("\x05\x00"
                           "abc"s)
                   .has_value());
  EXPECT_FALSE(DecodePairs("\x80\x00"s).has_value());
}

TEST(FastCgiClientTest, StreamsEndWithAnEmptyRecord) {
  EXPECT_EQ(EncodeStream(kStdin, 1, "abc", 2),
            EncodeRecord(kStdin, 1, "ab") + EncodeRecord(kStdin, 1, "c") +
                EncodeRecord(kStdin, 1, ""));
  EXPECT_EQ(EncodeStream(kStdin, 1, "", 2), EncodeRecord(kStdin, 1, ""));
  EXPECT_EQ(EncodeStream(kStdin, 1, "ab", 2, 0, false),
            EncodeRecord(kStdin, 1, "ab"));
}

}  // namespace
}  // namespace folvane::testing::fcgi
