#include "props/proppatch_body.h"

#include <gtest/gtest.h>

#include "state/dead_property_store.h"

namespace folvane {
namespace {

std::string Dump(const PropertyUpdate& update) {
  std::string out;
  for (const PatchInstruction& i : update.instructions) {
    if (!out.empty()) out += " ";
    out += i.action == PatchAction::Set ? "set(" : "remove(";
    for (size_t n = 0; n < i.properties.size(); ++n) {
      const PropertyEntry& e = i.properties[n];
      out += (n ? " {" : "{") + e.name.ns + "}" + e.name.local;
      if (!e.value.empty()) out += "=" + e.value;
    }
    out += ")";
  }
  return out;
}

TEST(ProppatchBodyTest, Accepts) {
  struct Case {
    std::string body, dump;
  };
  const Case cases[] = {
      {"<propertyupdate xmlns='DAV:'/>", ""},
      {"<?xml version='1.0' encoding='UTF-8'?>\n"
       "<D:propertyupdate xmlns:D='DAV:'> text <D:set><D:prop>"
       "<D:displayname>x</D:displayname></D:prop></D:set>\n"
       "<D:remove><D:prop><D:getetag/></D:prop></D:remove></D:propertyupdate>",
       "set({DAV:}displayname) remove({DAV:}getetag)"},
      // Values of any well-formed content; names of any namespace, or none;
      // no value is kept.
      {"<propertyupdate xmlns='DAV:'><set><prop>"
       "<x:a xmlns:x='urn:x'><b "
       "c='1'>t<!--c--><?pi?></b>&amp;<![CDATA[<]]></x:a>"
       "<n xmlns=''> </n><x:a xmlns:x='urn:x'/></prop></set></propertyupdate>",
       "set({urn:x}a {}n {urn:x}a)"},
      // Several prop children add up; other children are skipped whole,
      // even one that looks like a prop in another namespace.
      {"<propertyupdate xmlns='DAV:'><remove><prop><a/></prop>"
       "<other><prop/><b>text</b></other><x:prop xmlns:x='urn:x'/>"
       "<prop><c/></prop></remove></propertyupdate>",
       "remove({DAV:}a {DAV:}c)"},
      // An instruction without prop has no properties.
      {"<propertyupdate xmlns='DAV:'><set/><remove>t</remove></propertyupdate>",
       "set() remove()"},
      // A property to remove may hold comments and processing instructions.
      {"<propertyupdate xmlns='DAV:'><remove><prop><a><!-- c --></a>"
       "<b><?pi x?></b></prop> </remove></propertyupdate>",
       "remove({DAV:}a {DAV:}b)"},
      // xml:lang anywhere has no effect.
      {"<propertyupdate xmlns='DAV:' xml:lang='en'><set xml:lang='de'>"
       "<prop xml:lang='fr'><x:t xmlns:x='urn:x' xml:lang='en-US'>v</x:t>"
       "</prop></set><remove><prop><x:t xmlns:x='urn:x' xml:lang='en'/></prop>"
       "</remove></propertyupdate>",
       "set({urn:x}t) remove({urn:x}t)"},
      // What follows the root element does not count.
      {"<propertyupdate xmlns='DAV:'/> <junk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<PropertyUpdate> r = ParsePropertyUpdateBody(c.body);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(Dump(*r), c.dump);
  }
}

// A kept value is capped as the element it becomes ("<n>", "</n>": 7 bytes
// around the content here); past the cap it is marked and dropped, also
// when its content alone passes the cap and the capture ends midway.
TEST(ProppatchBodyTest, KeptValuesPastTheCapAreDropped) {
  struct Case {
    const char* name;
    std::string content;
    bool too_large;
  };
  const size_t fits = kMaxDeadValueBytes - 7;
  const Case cases[] = {
      {"at the cap", std::string(fits, 'v'), false},
      {"one byte past it", std::string(fits + 1, 'v'), true},
      {"content alone past it, with markup inside",
       "<x>" + std::string(3 << 20, 'v') + "</x><!--c--><y/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PropertyUpdate> r = ParsePropertyUpdateBody(
        "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><n>" + c.content +
            "</n><m>after</m></D:prop></D:set></D:propertyupdate>",
        true);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    const PatchInstruction& set = r->instructions.at(0);
    EXPECT_EQ(set.too_large, (std::vector<bool>{c.too_large, false}));
    EXPECT_EQ(set.properties.at(0).value.size(), c.too_large ? 0 : fits + 7);
    EXPECT_EQ(set.properties.at(1).value, "<m>after</m>");
  }
}

TEST(ProppatchBodyTest, Rejects) {
  const std::string cases[] = {
      "",
      " ",
      "<propertyupdate xmlns='DAV:'>",
      "<propertyupdate xmlns='DAV:'><set><prop><a></prop></set>"
      "</propertyupdate>",
      // Another root, or the right name in no or another namespace.
      "<propfind xmlns='DAV:'/>",
      "<propertyupdate/>",
      "<x:propertyupdate xmlns:x='urn:x'/>",
      // Children of propertyupdate other than set and remove.
      "<propertyupdate xmlns='DAV:'><prop><a/></prop></propertyupdate>",
      "<propertyupdate xmlns='DAV:'><x:set xmlns:x='urn:x'/></propertyupdate>",
      "<propertyupdate xmlns='DAV:'><set/><Remove/></propertyupdate>",
      // An empty prop, in set or remove, also after a full one.
      "<propertyupdate xmlns='DAV:'><set><prop/></set></propertyupdate>",
      "<propertyupdate xmlns='DAV:'><set><prop> <!--c--> </prop></set>"
      "</propertyupdate>",
      "<propertyupdate xmlns='DAV:'><remove><prop><a/></prop><prop></prop>"
      "</remove></propertyupdate>",
      // A property to remove with text, a blank, a reference or an element.
      "<propertyupdate xmlns='DAV:'><remove><prop><a> </a></prop></remove>"
      "</propertyupdate>",
      "<propertyupdate xmlns='DAV:'><remove><prop><a>v</a></prop></remove>"
      "</propertyupdate>",
      "<propertyupdate xmlns='DAV:'><remove><prop><a>&#32;</a></prop>"
      "</remove></propertyupdate>",
      "<propertyupdate xmlns='DAV:'><remove><prop><a><b/></a></prop>"
      "</remove></propertyupdate>",
      // A value that is not well-formed.
      "<propertyupdate xmlns='DAV:'><set><prop><a><b></a></prop></set>"
      "</propertyupdate>",
      "<propertyupdate xmlns='DAV:'><set><prop><a>&nbsp;</a></prop></set>"
      "</propertyupdate>",
      "<propertyupdate xmlns='DAV:'><set><prop><y:a/></prop></set>"
      "</propertyupdate>",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    Result<PropertyUpdate> r = ParsePropertyUpdateBody(body);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Error().Kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace folvane
