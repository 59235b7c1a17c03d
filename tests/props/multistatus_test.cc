/*
 * Checks the XML that MultistatusBuilder writes for a list of resource responses, and the path
 * escaping used in its hrefs. The builder writes into a ResponseSink, which puts the CGI header
 * block and body on a captured channel. The first WriteResponse starts the 207 reply; FinishBody
 * closes the root element, and finishing the sink completes the text the tests compare. With no
 * response written, nothing is started at all.
 */
#include "props/multistatus.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/capture_channel.h"
#include "xml/xml_reader.h"

namespace folvane {
namespace {

constexpr std::string_view kHead =
    "Status: 207 Multi-Status\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<D:multistatus xmlns:D=\"DAV:\">";

class MultistatusTest : public ::testing::Test {
 protected:
  // The whole CGI response once the gateway has finished it.
  std::string Finished() {
    EXPECT_TRUE(sink_.Finish().Ok());
    return out_.text;
  }

  // Declaration order matters: sink_ is built from the channels and the URL, and builder_ from
  // sink_, so each must come after what it refers to.
  CaptureChannel out_, err_;
  Url url_;
  ResponseSink sink_{out_, err_, url_};
  MultistatusBuilder builder_{sink_};
};

TEST_F(MultistatusTest, NoResponseLeavesTheReplyUntouched) {
  // Begun and StatusChosen both staying false means a caller can still pick another status when no
  // resource was reported.
  EXPECT_TRUE(builder_.FinishBody().Ok());
  EXPECT_FALSE(builder_.Begun());
  EXPECT_FALSE(sink_.StatusChosen());
  EXPECT_FALSE(sink_.Headers().Has("Content-Type"));
  EXPECT_EQ(out_.text, "");
}

TEST_F(MultistatusTest, BodyByteForByte) {
  // DAV: names take the D prefix bound on the root. Another namespace is declared afresh on each
  // element, with & escaped, and a name without one is written bare, which works because the root
  // sets no default namespace. Values are XML already and go out untouched. The path is escaped
  // twice: a b&c becomes a%20b&c for the URL, then a%20b&amp;c for XML.
  ResourceResponse first = MakeResourceResponse(
      "/dav/a b&c/\xC3\xA9/",
      {
          StatusGroup{
              200,
              {{{"DAV:", "resourcetype"}, "<D:collection xmlns:D=\"DAV:\"/>"},
               {{"DAV:", "displayname"}, ""},
               {{"urn:x&y", "p"}, "v"},
               {{"urn:x&y", "q"}, ""},
               {{"", "bare"}, "<i>1</i>"}},
              ""},
          StatusGroup{404, {{{"DAV:", "getetag"}, ""}}, ""},
      });
  // A group without properties still gets an empty D:prop, and its error text follows the status
  // inside D:error.
  ResourceResponse second = MakeResourceResponse(
      "/dav/f",
      {StatusGroup{
           403, {}, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>"},
       StatusGroup{424, {{{"DAV:", "x"}, ""}}, ""}});
  ASSERT_TRUE(builder_.WriteResponse(first).Ok());
  ASSERT_TRUE(builder_.WriteResponse(second).Ok());
  ASSERT_TRUE(builder_.FinishBody().Ok());
  EXPECT_EQ(Finished(),
            std::string(kHead) +
                "<D:response><D:href>/dav/a%20b&amp;c/%C3%A9/</D:href>"
                "<D:propstat><D:prop>"
                "<D:resourcetype><D:collection xmlns:D=\"DAV:\"/>"
                "</D:resourcetype>"
                "<D:displayname></D:displayname>"
                "<p xmlns=\"urn:x&amp;y\">v</p>"
                "<q xmlns=\"urn:x&amp;y\"></q>"
                "<bare><i>1</i></bare>"
                "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                "<D:propstat><D:prop><D:getetag></D:getetag></D:prop>"
                "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
                "</D:response>"
                "<D:response><D:href>/dav/f</D:href>"
                "<D:propstat><D:prop></D:prop>"
                "<D:status>HTTP/1.1 403 Forbidden</D:status>"
                "<D:error><D:cannot-modify-protected-property "
                "xmlns:D=\"DAV:\"/></D:error></D:propstat>"
                "<D:propstat><D:prop><D:x></D:x></D:prop>"
                "<D:status>HTTP/1.1 424 Failed Dependency</D:status>"
                "</D:propstat></D:response>"
                "</D:multistatus>");
}

// Records the names of a document's elements as "{ns}local".
struct NameRecorder : XmlHandler {
  Status StartElement(XmlStartTag& tag) override {
    names.push_back("{" + std::string(tag.name.ns) + "}" +
                    std::string(tag.name.local));
    return Status();
  }
  Status EndElement(const XmlName&, int, std::string_view) override {
    return Status();
  }
  std::vector<std::string> names;
};

// Regression: xml:lang was written as <lang xmlns="http://www.w3.org/XML/
// 1998/namespace">, a declaration of the reserved namespace that makes a
// namespace-aware reader refuse the whole body.
TEST_F(MultistatusTest, XmlNamespaceKeepsItsPrefix) {
  constexpr std::string_view kXml = "http://www.w3.org/XML/1998/namespace";
  ASSERT_TRUE(builder_
                  .WriteResponse(MakeResourceResponse(
                      "/f", {StatusGroup{404,
                                         {{{std::string(kXml), "lang"}, ""},
                                          {{std::string(kXml), "space"}, ""}},
                                         ""}}))
                  .Ok());
  ASSERT_TRUE(builder_.FinishBody().Ok());
  const std::string out = Finished();
  EXPECT_EQ(out, std::string(kHead) +
                     "<D:response><D:href>/f</D:href><D:propstat><D:prop>"
                     "<xml:lang></xml:lang><xml:space></xml:space></D:prop>"
                     "<D:status>HTTP/1.1 404 Not Found</D:status>"
                     "</D:propstat></D:response></D:multistatus>");

  NameRecorder rec;
  XmlReader reader(rec);
  // Parsing starts at the XML declaration, past the CGI headers. The reader must resolve the xml
  // prefix without a declaration, since that prefix is bound by the XML namespaces standard.
  ASSERT_TRUE(reader.Feed(out.substr(out.find("<?xml"))).Ok());
  ASSERT_TRUE(reader.Finish().Ok());
  const std::string lang = "{" + std::string(kXml) + "}lang";
  EXPECT_EQ(std::count(rec.names.begin(), rec.names.end(), lang), 1);
}

TEST_F(MultistatusTest, ElementLargerThanTheBufferStreamsWhole) {
  std::string big(10000, 'v');
  ASSERT_TRUE(builder_
                  .WriteResponse(MakeResourceResponse(
                      "/f", {StatusGroup{200, {{{"DAV:", "p"}, big}}, ""}}))
                  .Ok());
  ASSERT_TRUE(builder_.FinishBody().Ok());
  EXPECT_EQ(Finished(), std::string(kHead) +
                            "<D:response><D:href>/f</D:href>"
                            "<D:propstat><D:prop><D:p>" +
                            big +
                            "</D:p></D:prop>"
                            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                            "</D:response></D:multistatus>");
}

TEST_F(MultistatusTest, WriteFailuresAreReturned) {
  // The channel fails from the start. The response still counts as begun with status 207, and
  // FinishBody reports the failure again, so a caller that ignored the first result learns of it
  // at the end.
  out_.fail_after = 0;
  ResourceResponse r = MakeResourceResponse("/", {StatusGroup{200, {}, ""}});
  EXPECT_EQ(builder_.WriteResponse(r).Kind(), ErrorKind::IoError);
  EXPECT_TRUE(builder_.Begun());
  EXPECT_EQ(sink_.StatusCode(), 207);
  EXPECT_EQ(builder_.FinishBody().Kind(), ErrorKind::IoError);
}

TEST(PercentEscapeTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"/", "/"},
      {"*", "*"},
      {"/*", "/%2A"},
      {"/azAZ09-._~$&+,/:;=@", "/azAZ09-._~$&+,/:;=@"},
      {"/a b?c#d%e", "/a%20b%3Fc%23d%25e"},
      {"/\"'<>\\^`{|}!()[]", "/%22%27%3C%3E%5C%5E%60%7B%7C%7D%21%28%29%5B%5D"},
      {std::string("/\x01\x7F\0", 4), "/%01%7F%00"},
      {"/\xC3\xA9\xFF", "/%C3%A9%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendPercentEscapedPath(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace folvane
