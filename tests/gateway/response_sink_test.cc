/*
 * Drives ResponseSink against in-memory channels and compares the exact CGI output: a status line,
 * the header lines sorted by name, a blank line and the body. A test first sets headers and a
 * status; the first write then fixes the header block and sends it, later writes are buffered, and
 * Finish flushes the rest or sends a default block if nothing was written. Two tables check the
 * canonical names and reason phrases that appear in that block.
 */
#include "gateway/response_sink.h"

#include <gtest/gtest.h>

#include "gateway/header_map.h"
#include "gateway/reason_phrase.h"
#include "gateway/status_reply.h"
#include "gateway/url.h"

namespace folvane {
namespace {

// Counts the calls besides collecting the text, since the buffering test has to see when the sink
// flushes and not only what it sends.
class StringChannel : public OutputChannel {
 public:
  Status WriteAll(std::string_view data) override {
    ++writes;
    text.append(data);
    return Status();
  }
  std::string text;
  int writes = 0;
};

// Fails each write with one fixed message, by which a test can recognise the channel's own error
// when the sink hands it back.
class FailingChannel : public OutputChannel {
 public:
  Status WriteAll(std::string_view) override {
    return Status(ErrorKind::IoError, "write /dev/stdout: broken", 5);
  }
};

TEST(HeaderMapTest, CanonicalNames) {
  // A letter is upper case at the start and after a hyphen, and lower case elsewhere, so "DAV"
  // becomes "Dav". A name with a space or a non-ASCII byte comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"etag", "Etag"},
      {"ETAG", "Etag"},
      {"DAV", "Dav"},
      {"MS-Author-Via", "Ms-Author-Via"},
      {"lock-token", "Lock-Token"},
      {"x--y", "X--Y"},
      {"bad name", "bad name"},
      {"ümlaut", "ümlaut"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalHeaderName(in), out);
  }
}

TEST(ReasonPhraseTest, OlderPhrasesAndGaps) {
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(ReasonPhrase(414), "Request URI Too Long");
  EXPECT_EQ(ReasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(ReasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(ReasonPhrase(422), "Unprocessable Entity");
  EXPECT_EQ(ReasonPhrase(207), "Multi-Status");
  // A code without a phrase gives an empty string, which is why the 299 status lines below end in
  // a space.
  EXPECT_EQ(ReasonPhrase(306), "");
  EXPECT_EQ(ReasonPhrase(299), "");
}

class SinkTest : public ::testing::Test {
 protected:
  StringChannel out_, err_;
  Url url_ = *ParseAbsoluteUrl("http://h/a%20b?q");
  // Members are initialised in the order of declaration, so the sink has to stand after the
  // channels and the URL it is given.
  ResponseSink sink_{out_, err_, url_};
};

TEST_F(SinkTest, NothingWrittenGives200WithSniffedType) {
  sink_.Headers().Set("DAV", "1, 2");
  sink_.Headers().Set("Allow", "OPTIONS");
  ASSERT_TRUE(sink_.Finish().Ok());
  EXPECT_EQ(out_.text,
            "Status: 200 OK\r\nAllow: OPTIONS\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDav: 1, 2\r\n\r\n");
}

TEST_F(SinkTest, HeaderBlockRules) {
  HeaderMap& h = sink_.Headers();
  h.Set("ETag", "\"x\"");
  // CR and LF each turn into a space, so a value cannot begin a header line of its own.
  h.Set("X-Split", "a\r\nb");
  h.Set("X-Trim", " \t padded \r\n");
  h.Add("X-Multi", "1");
  h.Add("X-Multi", "2");
  h.Set("Bad Name", "dropped");
  // A name without values gives no line in the output.
  h.SetEmpty("X-None");
  sink_.ChooseStatus(299);
  // This write fixes the header block, so the type is sniffed from "<html>" and X-Late, set
  // afterwards, is missing from the output.
  ASSERT_TRUE(sink_.Write("<html>").Ok());
  h.Set("X-Late", "too late");
  ASSERT_TRUE(sink_.Finish().Ok());
  EXPECT_EQ(out_.text,
            "Status: 299 \r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Etag: \"x\"\r\n"
            "X-Multi: 1\r\nX-Multi: 2\r\n"
            "X-Split: a  b\r\n"
            "X-Trim: padded\r\n"
            "\r\n<html>");
}

TEST_F(SinkTest, EmptyContentTypeSuppressesSniffing) {
  // The entry holds no value and so prints no line, but its presence is enough to stop the
  // sniffing.
  sink_.Headers().SetEmpty("Content-Type");
  SendStatusReply(sink_, 204);
  ASSERT_TRUE(sink_.Finish().Ok());
  EXPECT_EQ(out_.text, "Status: 204 No Content\r\n\r\n");
}

// A whole body goes out with its length, so that the web server need not
// guess a framing; a status without content gets none.
TEST(SinkWholeBodyTest, LengthByStatus) {
  struct Case {
    int status;  // 0: none chosen
    std::string body;
    std::string preset_length;  // set by the handler before, "" for none
    std::string head;
  };
  const Case cases[] = {
      {0, "", "", "Status: 200 OK\r\nContent-Length: 0\r\n"},
      {201, "Created", "", "Status: 201 Created\r\nContent-Length: 7\r\n"},
      {299, "", "", "Status: 299 \r\nContent-Length: 0\r\n"},
      // The handler's length described something else: the body wins.
      {404, "Not Found", "10",
       "Status: 404 Not Found\r\nContent-Length: 9\r\n"},
      {204, "", "", "Status: 204 No Content\r\n"},
      {304, "", "", "Status: 304 Not Modified\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    StringChannel out, err;
    Url url;
    ResponseSink sink(out, err, url);
    if (!c.preset_length.empty()) {
      sink.Headers().Set("Content-Length", c.preset_length);
    }
    if (c.status != 0) sink.ChooseStatus(c.status);
    ASSERT_TRUE(sink.WriteWhole(c.body).Ok());
    ASSERT_TRUE(sink.Finish().Ok());
    // Content-Length sorts before Content-Type, so each head in the table can end there and share
    // this tail. The sniffed type is sent even with 204 and 304.
    EXPECT_EQ(out.text, c.head +
                            "Content-Type: text/plain; charset=utf-8\r\n"
                            "\r\n" +
                            c.body);
    EXPECT_EQ(err.text, "");
  }
}

TEST_F(SinkTest, SecondStatusWarnsAndAppends) {
  sink_.ChooseStatus(207);
  ASSERT_TRUE(sink_.Write("<x/>").Ok());
  // The block with 207 has already gone out, so the second status cannot replace it. Its phrase is
  // appended to the body, and the warning goes to the error channel with the request's URL.
  SendStatusReply(sink_, 500);
  ASSERT_TRUE(sink_.Finish().Ok());
  EXPECT_EQ(out_.text,
            "Status: 207 Multi-Status\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n<x/>Internal Server Error");
  EXPECT_EQ(err_.text,
            "CGI attempted to write header twice on request for "
            "http://h/a%20b?q");
}

TEST_F(SinkTest, HeaderFlushedAtOnceThenBufferedBy4096) {
  ASSERT_TRUE(sink_.Write("a").Ok());
  EXPECT_EQ(out_.writes, 1);  // the header block alone
  // The buffer now holds 1 + 4094 = 4095 bytes, which still fits into 4096, so nothing is written.
  ASSERT_TRUE(sink_.Write(std::string(4094, 'b')).Ok());
  EXPECT_EQ(out_.writes, 1);
  // Two more bytes would make 4097. The 4095 go out first, and "cc" waits in the buffer until
  // Finish makes the third write.
  ASSERT_TRUE(sink_.Write("cc").Ok());  // does not fit: flush first
  EXPECT_EQ(out_.writes, 2);
  ASSERT_TRUE(sink_.Finish().Ok());
  EXPECT_EQ(out_.writes, 3);
  EXPECT_EQ(out_.text.substr(out_.text.size() - 3), "bcc");
}

TEST(SinkFailureTest, FirstWriteErrorSticks) {
  FailingChannel out;
  StringChannel err;
  Url url;
  ResponseSink sink(out, err, url);
  // One byte would fit into the buffer, but the header block is flushed at once, so the channel's
  // error shows up in this first call. Finish must then report it too.
  EXPECT_FALSE(sink.Write("x").Ok());
  Status s = sink.Finish();
  EXPECT_FALSE(s.Ok());
  EXPECT_EQ(s.Message(), "write /dev/stdout: broken");
}

}  // namespace
}  // namespace folvane
