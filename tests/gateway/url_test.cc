#include "gateway/url.h"

#include <gtest/gtest.h>

namespace folvane {
namespace {

std::string Dump(const Url& u) {
  return "scheme=" + u.scheme + " host=" + u.host + " path=" + u.path +
         " query=" + u.raw_query + " frag=" + u.fragment;
}

TEST(UrlTest, Parses) {
  struct Case {
    std::string text, dump;
  };
  const Case cases[] = {
      {"/a/b", "scheme= host= path=/a/b query= frag="},
      {"/a%41?x=%41#f%41", "scheme= host= path=/aA query=x=%41 frag=fA"},
      {"/a%2Fb", "scheme= host= path=/a/b query= frag="},
      {"/a+b", "scheme= host= path=/a+b query= frag="},
      {"/q?a?b#c?d#e", "scheme= host= path=/q query=a?b frag=c?d#e"},
      {"http://h:80/x", "scheme=http host=h:80 path=/x query= frag="},
      {"HTTPS://[::1]:8080/x",
       "scheme=https host=[::1]:8080 path=/x query= frag="},
      {"http://u@h/x", "scheme=http host=h path=/x query= frag="},
      {"http://h", "scheme=http host=h path= query= frag="},
      {"a/b", "scheme= host= path=a/b query= frag="},
      {"//h/p", "scheme= host=h path=/p query= frag="},
      {"*", "scheme= host= path=* query= frag="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> u = ParseUrlReference(c.text);
    ASSERT_TRUE(u.Ok()) << u.Error().Message();
    EXPECT_EQ(Dump(*u), c.dump);
  }
}

TEST(UrlTest, Refuses) {
  const std::string cases[] = {
      "/a%4",          "/a%zz",          "/a%",
      "/a\x01",        "/a\x7F",         "/a\tb",
      "http://h h/x",  "http://h<x>/",   "http://[::1/x",
      "http://h:8a/x", "http://[::1]x/", ":foo",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseUrlReference(c).Ok());
  }
  EXPECT_FALSE(ParseAbsoluteUrl("/relative").Ok());
}

// A Host field is placed before the request target, so whatever it holds
// beyond host and port would become part of the path, query or fragment.
TEST(HostAndPortTest, Table) {
  const std::string good[] = {
      "h",
      "example.org",
      "example.org:8080",
      "h:",
      "127.0.0.1",
      "127.0.0.1:80",
      "999.1.1.1",  // a reg-name, though no IPv4 address
      "xn--bcher-kva.example",
      "a-b_c~d.e",
      "h%41",
      "!$&'()*+,;=",
      "[::1]",
      "[::1]:8080",
      "[::]",
      "[2001:db8::7]",
      "[::ffff:192.0.2.1]:1",
      "[1:2:3:4:5:6:7:8]",
      "[v1.x:y]",
      "[VA.b]:0",
  };
  const std::string bad[] = {
      "",
      ":80",  // an http URL needs a host
      "x/dav/ten#",
      "h/",
      "h?q",
      "h#f",
      "u@h",
      "h:8a",
      "h:80:1",
      "h:80/",
      "h h",
      "h\tx",
      "h\x01",
      "h\x7F",
      "h<",
      "h\"",
      "h%4",
      "h%zz",
      "\xC3\xA9.example",  // raw UTF-8 must be %-escaped
      "[::1",
      "[::1]x",
      "[::1]:8a",
      "[]",
      "[h]",
      "[1:2:3:4:5:6:7:8:9]",
      "[::1%25eth0]",  // no zone identifiers
      "[::1]/x",
      "[v.x]",
      "[v1.]",
      "[v1x]",
      "::1",
      "h]",
      "h[",
      // inet_pton stopped at the NUL and took what stood before it.
      std::string("[::") + '\0' + "1]:4",
      std::string("[::1") + '\0' + "]",
  };
  for (const std::string& h : good) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(IsHostAndPort(h));
  }
  for (const std::string& h : bad) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(IsHostAndPort(h));
  }
}

TEST(UrlTest, ToStringKeepsTheWireForm) {
  Result<Url> u = ParseAbsoluteUrl("http://h/a%20b/%41?q=1");
  ASSERT_TRUE(u.Ok());
  EXPECT_EQ(u->ToString(), "http://h/a%20b/%41?q=1");
  Url built;
  built.path = "/a b";
  EXPECT_EQ(built.ToString(), "/a%20b");
  // Bytes the parser lets through unencoded are encoded on the way out.
  Result<Url> loose = ParseAbsoluteUrl("http://h/a b/\xc3\xa9\"x%41?q");
  ASSERT_TRUE(loose.Ok());
  EXPECT_EQ(loose->ToString(), "http://h/a%20b/%C3%A9%22xA?q");
}

}  // namespace
}  // namespace folvane
