#include "props/propfind_body.h"

#include <gtest/gtest.h>

namespace folvane {
namespace {

std::string Dump(const PropfindRequest& r) {
  std::string out;
  switch (r.mode) {
    case PropfindMode::AllProperties:
      out = "all";
      break;
    case PropfindMode::PropertyNames:
      out = "names";
      break;
    case PropfindMode::NamedProperties:
      out = "named";
      break;
  }
  for (const PropertyName& n : r.names) out += " {" + n.ns + "}" + n.local;
  if (!r.include.empty()) out += " include";
  for (const PropertyName& n : r.include) out += " {" + n.ns + "}" + n.local;
  return out;
}

TEST(PropfindBodyTest, Accepts) {
  struct Case {
    std::string body, dump;
  };
  const Case cases[] = {
      {"", "all"},
      {"<propfind xmlns='DAV:'><allprop/></propfind>", "all"},
      {"<?xml version='1.0' encoding='utf-8'?>\n<D:propfind xmlns:D='DAV:'>"
       "<D:allprop>ignored<x/></D:allprop></D:propfind>",
       "all"},
      {"<propfind xmlns='DAV:'><propname/></propfind>", "names"},
      {"<propfind xmlns='DAV:'> <prop> <getetag/>\n<x:p xmlns:x='urn:x' a='1'/>"
       "<getetag></getetag><n xmlns=''/></prop> </propfind>",
       "named {DAV:}getetag {urn:x}p {DAV:}getetag {}n"},
      // Several prop elements add up; other children are skipped whole.
      {"<propfind xmlns='DAV:'><prop><a/></prop><other><prop/><b>t</b></other>"
       "<x:prop xmlns:x='urn:x'/><prop><c/></prop></propfind>",
       "named {DAV:}a {DAV:}c"},
      // A name element holding only a comment or PI counts as empty.
      {"<propfind xmlns='DAV:'><prop><a><!-- c --></a><b><?pi?></b></prop>"
       "</propfind>",
       "named {DAV:}a {DAV:}b"},
      // Between name elements, a CDATA section is character data to ignore.
      {"<propfind xmlns='DAV:'><![CDATA[]]><prop><![CDATA[]]><a/>"
       "<![CDATA[ x ]]></prop></propfind>",
       "named {DAV:}a"},
      {"<propfind xmlns='DAV:'><include><getetag/></include><allprop/>"
       "<include><x xmlns='urn:y'/></include></propfind>",
       "all include {DAV:}getetag {urn:y}x"},
      // What follows the root element does not count.
      {"<propfind xmlns='DAV:'><propname/></propfind> trailing <junk", "names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<PropfindRequest> r = ParsePropfindBody(c.body);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(Dump(*r), c.dump);
  }
}

// The first piece of a body is read before the parser exists; a name that
// straddles the end of that piece, wherever it falls, must still arrive
// whole.
TEST(PropfindBodyTest, NamesAcrossTheFirstRead) {
  for (size_t pad = 480; pad < 530; ++pad) {
    std::string body = "<propfind xmlns='DAV:'><prop>" + std::string(pad, ' ') +
                       "<getetag/><x:longer-name xmlns:x='urn:x'/></prop>"
                       "</propfind>";
    SCOPED_TRACE(pad);
    Result<PropfindRequest> r = ParsePropfindBody(body);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(Dump(*r), "named {DAV:}getetag {urn:x}longer-name");
  }
}

TEST(PropfindBodyTest, Refuses) {
  const std::string cases[] = {
      " ",
      "\n\t",
      "<!-- nothing -->",
      "<?xml version='1.0'?>",
      "<propfind><allprop/></propfind>",                // no namespace
      "<propfind xmlns='urn:x'><allprop/></propfind>",  // other namespace
      "<D:propfind xmlns:D='DAV:'><D:allprop/>",        // not closed
      "<propfind xmlns='DAV:'><allprop></propfind>",
      "<prop xmlns='DAV:'><getetag/></prop>",  // another root
      "<propfind xmlns='DAV:'><prop/></propfind>",
      "<propfind xmlns='DAV:'><prop> </prop></propfind>",
      "<propfind xmlns='DAV:'><prop><a/></prop><prop></prop></propfind>",
      "<propfind xmlns='DAV:'><allprop/><include/></propfind>",
      "<propfind xmlns='DAV:'><prop><getetag> </getetag></prop></propfind>",
      "<propfind xmlns='DAV:'><prop><a>x</a></prop></propfind>",
      "<propfind xmlns='DAV:'><prop><a><![CDATA[ ]]></a></prop></propfind>",
      // Regression: an empty section, which yields no text, was taken for
      // an empty name element.
      "<propfind xmlns='DAV:'><prop><getetag><![CDATA[]]></getetag></prop>"
      "</propfind>",
      "<propfind xmlns='DAV:'><prop><a><!--c--><![CDATA[]]></a></prop>"
      "</propfind>",
      "<propfind xmlns='DAV:'><prop><a>&#32;</a></prop></propfind>",
      "<propfind xmlns='DAV:'><prop><a><b/></a></prop></propfind>",
      "<propfind xmlns='DAV:'><allprop/><prop><a/></prop></propfind>",
      "<propfind xmlns='DAV:'><allprop/><propname/></propfind>",
      "<propfind xmlns='DAV:'><prop><a/></prop><propname/></propfind>",
      "<propfind xmlns='DAV:'><include><a/></include></propfind>",
      "<propfind xmlns='DAV:'><include><a/></include><propname/></propfind>",
      "<propfind xmlns='DAV:'></propfind>",
      "<propfind xmlns='DAV:'><other/></propfind>",
      "<?xml version='1.0' encoding='ISO-8859-1'?>"
      "<propfind xmlns='DAV:'><allprop/></propfind>",
      // Not UTF-8 from the first byte: refused, not taken for an empty body.
      std::string("\xff\xfe<\0p\0/\0>\0", 10),
      "\xfe",
      std::string("\0<a/>", 5),
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    Result<PropfindRequest> r = ParsePropfindBody(body);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Error().Kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace folvane
