#include "locking/lockinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

// A compact form of what was read: "e" exclusive, "s" shared, "w" write,
// then the owner in brackets.
std::string Dump(const LockInfo& info) {
  std::string out;
  if (info.exclusive) out += "e";
  if (info.shared) out += "s";
  if (info.write) out += "w";
  return out + "[" + info.owner_xml + "]";
}

constexpr char kScopeType[] =
    "<D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype>";

TEST(LockInfoTest, Accepted) {
  struct Case {
    std::string body, dump;
  };
  const std::string open = "<D:lockinfo xmlns:D='DAV:'>";
  const Case cases[] = {
      {open + kScopeType + "</D:lockinfo>", "ew[]"},
      // The owner comes back byte for byte: nested elements, prefixes,
      // white space and references as they stood.
      {open + kScopeType +
           "<D:owner>\n  <D:href>mailto:a&amp;b&#65;</D:href> <x:y "
           "xmlns:x='urn:x'/></D:owner></D:lockinfo>",
       "ew[\n  <D:href>mailto:a&amp;b&#65;</D:href> <x:y xmlns:x='urn:x'/>]"},
      {open + "<D:owner/>" + kScopeType + "</D:lockinfo>", "ew[]"},
      {open + "<D:owner>1</D:owner><D:owner>2</D:owner></D:lockinfo>", "[2]"},
      // Local names count in any namespace, and none at all.
      {"<lockinfo><lockscope><exclusive/></lockscope><locktype><write/>"
       "</locktype><owner>me</owner></lockinfo>",
       "ew[me]"},
      {"<a:lockinfo xmlns:a='urn:other'><a:lockscope><a:shared/>"
       "</a:lockscope></a:lockinfo>",
       "s[]"},
      // Names count only in their places.
      {open + "<D:exclusive/><D:write/><D:locktype><D:exclusive/>"
              "</D:locktype><D:lockscope><D:write/><D:x><D:shared/></D:x>"
              "</D:lockscope><D:x><D:owner>no</D:owner></D:x></D:lockinfo>",
       "[]"},
      {open + "<D:owner><D:lockscope><D:exclusive/></D:lockscope></D:owner>"
              "</D:lockinfo>",
       "[<D:lockscope><D:exclusive/></D:lockscope>]"},
      // A declaration in UTF-8, and bytes after the root, are fine.
      {"<?xml version='1.0' encoding='UTF-8'?>" + open + "</D:lockinfo>junk",
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::optional<LockInfo>> info = ParseLockInfo(c.body);
    ASSERT_TRUE(info.Ok()) << info.Error().Message();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ(Dump(**info), c.dump);
  }
}

TEST(LockInfoTest, ZeroBytesAreARefresh) {
  Result<std::optional<LockInfo>> info = ParseLockInfo("");
  ASSERT_TRUE(info.Ok());
  EXPECT_FALSE(info->has_value());
}

TEST(LockInfoTest, Refused) {
  const std::string bodies[] = {
      " ",
      "\r\n\t",
      "<?xml version='1.0'?>",
      "<D:lockinfo xmlns:D='DAV:'>",
      "<D:lockinfo xmlns:D='DAV:'></D:lockscope>",
      "<D:propfind xmlns:D='DAV:'/>",
      "<lockinfos/>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><lockinfo/>",
      "<?xml version='1.1'?><lockinfo/>",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Result<std::optional<LockInfo>> info = ParseLockInfo(body);
    ASSERT_FALSE(info.Ok());
    EXPECT_EQ(info.Error().Kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace folvane
