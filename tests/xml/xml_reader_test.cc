/*
 * Checks XmlReader, a streaming XML parser that reports what it finds to an XmlHandler, through
 * documents it must accept, documents it must refuse and input sources that end or fail. Parse
 * feeds a document to a reader in pieces of a chosen size and then finishes it, while Recorder
 * turns the callbacks into one string that a test compares with the expected one. Several tests
 * repeat each document at different piece sizes, since the result must not depend on where the
 * input is cut. The last tests drive ReadFrom, which pulls its input from a source object instead.
 */
#include "xml/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folvane {
namespace {

// Records events as one line: <{ns}local@depth> ... </local> "text" !c !p
// [ (a CDATA section) and keeps the raw content of captured elements apart.
class Recorder : public XmlHandler {
 public:
  std::string capture_local;  // capture elements of this local name
  std::string dump;
  std::vector<std::string> captured;

  Status StartElement(XmlStartTag& tag) override {
    dump += "<{" + std::string(tag.name.ns) + "}" +
            std::string(tag.name.local) + "@" + std::to_string(tag.depth) + ">";
    // The tag is passed by reference so that the handler can ask here for the element's raw
    // content; EndElement makes the same name test to keep only what was asked for.
    tag.capture_content = tag.name.local == capture_local;
    return Status();
  }
  Status EndElement(const XmlName& name, int, std::string_view raw) override {
    dump += "</" + std::string(name.local) + ">";
    if (name.local == capture_local) captured.emplace_back(raw);
    return Status();
  }
  Status Text(std::string_view text, int) override {
    dump += "\"" + std::string(text) + "\"";
    return Status();
  }
  Status Markup(XmlMarkup kind, int depth) override {
    dump += kind == XmlMarkup::Comment ? "!c" : "!p";
    // The depth is that of the enclosing element, so markup before the root has -1: "!c-1" is a
    // comment there, "!c0" one directly in the root.
    dump += std::to_string(depth);
    return Status();
  }
  Status CdataSection(int depth) override {
    dump += "[" + std::to_string(depth);
    return Status();
  }
};

// Feeds doc in pieces of chunk bytes (0: all at once) and finishes.
Status Parse(std::string_view doc, Recorder& rec, size_t chunk = 0) {
  XmlReader reader(rec);
  // One more than the size makes the loop run once with the whole document. An empty document
  // skips the loop, so Finish alone judges it.
  if (chunk == 0) chunk = doc.size() + 1;
  for (size_t i = 0; i < doc.size(); i += chunk) {
    Status s = reader.Feed(doc.substr(i, chunk));
    if (!s.Ok()) return s;
  }
  return reader.Finish();
}

// Text arrives in pieces that depend on the chunking; merge adjacent ones.
std::string MergeText(std::string dump) {
  // A closing quote followed by an opening one is a seam between two text events: "x ""& ""A"
  // becomes "x & A". The "[" of a CDATA section stands between the quotes and keeps its text
  // apart. Text that itself holds double quotes would confuse this.
  size_t pos;
  while ((pos = dump.find("\"\"")) != std::string::npos) dump.erase(pos, 2);
  return dump;
}

TEST(XmlReaderTest, EventsAndNamespaces) {
  struct Case {
    std::string doc, dump;
  };
  const Case cases[] = {
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop/></D:propfind>",
       "<{DAV:}propfind@0><{DAV:}prop@1></prop></propfind>"},
      {"<propfind xmlns='DAV:'><x:a xmlns:x='urn:x'/><b xmlns=''/></propfind>",
       "<{DAV:}propfind@0><{urn:x}a@1></a><{}b@1></b></propfind>"},
      {"<a>x &amp; &#x41;<![CDATA[<y>]]></a>", "<{}a@0>\"x & A\"[0\"<y>\"</a>"},
      // An empty section yields no text, but is reported.
      {"<a><b><![CDATA[]]></b><![CDATA[]]></a>", "<{}a@0><{}b@1>[1</b>[0</a>"},
      {"<?xml version=\"1.0\"?><!--c--><?pi x?><a><!--in--><b><?t?></b></a>",
       "!c-1!p-1<{}a@0>!c0<{}b@1>!p1</b></a>"},
      {"\xEF\xBB\xBF<a/>", "<{}a@0></a>"},
      {"<?xml version='1.0' encoding='utf-8'?><a/>", "<{}a@0></a>"},
      {"<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>",
       "<{}a@0></a>"},
      {"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", "<{}a@0></a>"},
      // Nothing after the root element is looked at.
      {"<a/>  <b/> junk &undefined; <", "<{}a@0></a>"},
      {"<a>\xC3\xA9</a>", "<{}a@0>\"\xC3\xA9\"</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Pieces of one byte cut inside every tag, reference, byte order mark and multi-byte
    // character.
    for (size_t chunk : {0, 1, 3}) {
      SCOPED_TRACE(chunk);
      Recorder rec;
      Status s = Parse(c.doc, rec, chunk);
      ASSERT_TRUE(s.Ok()) << s.Message();
      EXPECT_EQ(MergeText(rec.dump), c.dump);
    }
  }
}

TEST(XmlReaderTest, Refuses) {
  // The UTF-16 documents hold zero bytes, at which a plain literal would end, so their lengths are
  // given: 10 is a two-byte mark and four two-byte characters, 8 the same without the mark.
  const std::string cases[] = {
      "",
      " \n ",
      "<!-- only a comment -->",
      "<?xml version='1.0'?>",
      "<a>",
      "<a></b>",
      "<a><b></a>",
      "<x:a/>",  // unbound prefix
      "<a>&nbsp;</a>",
      "<a>\x01</a>",
      "<a>\xC3</a>",
      "<?xml version='1.1'?><a/>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
      "<?xml version='1.0' encoding='UTF-16'?><a/>",
      "<?xml version='1.0' encoding='Utf-8'?><a/>",
      std::string("\xFF\xFE<\0a\0/\0>\0", 10),
      std::string("\xFE\xFF\0<\0a\0/\0>", 10),
      std::string("<\0a\0/\0>\0", 8),
      std::string("\0<\0a\0/\0>", 8),
      // Entity declarations of any kind, and references to entities that a
      // DTD the reader never loads might define.
      "<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/x'> %p;]><a/>",
      "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY a '&b;&b;'><!ENTITY b 'bb'>]><a>&a;</a>",
  };
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc);
    for (size_t chunk : {0, 1}) {
      Recorder rec;
      Status s = Parse(doc, rec, chunk);
      // The refusal may come from Feed or, for a document that merely stops early such as "<a>",
      // from Finish; the kind must be the same.
      EXPECT_EQ(s.Kind(), ErrorKind::InvalidInput) << s.Message();
    }
  }
}

TEST(XmlReaderTest, ErrorNamesThePlace) {
  Recorder rec;
  Status s = Parse("<a>\n  <b></c></a>", rec);
  // Both numbers count from 1. On the second line "<b>" takes columns 3 to 5 and "</c>" starts at
  // 6, so column 8 is the name "c".
  EXPECT_EQ(s.Message(), "xml line 2 column 8: mismatched tag");
}

TEST(XmlReaderTest, DepthBound) {
  // The innermost of n elements has depth n - 1, so the deepest accepted depth is kMaxXmlDepth -
  // 1.
  auto nested = [](int n) {
    std::string doc;
    for (int i = 0; i < n; ++i) doc += "<a>";
    for (int i = 0; i < n; ++i) doc += "</a>";
    return doc;
  };
  Recorder ok;
  EXPECT_TRUE(Parse(nested(kMaxXmlDepth), ok).Ok());
  Recorder deep;
  Status s = Parse(nested(kMaxXmlDepth + 1), deep);
  EXPECT_EQ(s.Kind(), ErrorKind::InvalidInput);
  // Malformed input has the same kind, so the message has to show that the bound was what refused
  // it.
  EXPECT_NE(s.Message().find("nested too deeply"), std::string::npos);
}

TEST(XmlReaderTest, CapturesRawContentByteForByte) {
  struct Case {
    std::string doc;
    std::vector<std::string> raw;  // per owner element, in end-tag order
  };
  // Raw means as written: references stay unexpanded, and comments and CDATA marks are kept. Where
  // owners nest, the inner one ends first, so "in" comes before the outer content that contains
  // it.
  const Case cases[] = {
      {"<lockinfo xmlns='DAV:'><owner><D:href xmlns:D='DAV:'>mailto:a&amp;b"
       "</D:href>\n\t&#65; <!--c--><![CDATA[x]]></owner></lockinfo>",
       {"<D:href xmlns:D='DAV:'>mailto:a&amp;b</D:href>\n\t&#65; <!--c-->"
        "<![CDATA[x]]>"}},
      {"<lockinfo><owner/></lockinfo>", {""}},
      {"<lockinfo><owner></owner></lockinfo>", {""}},
      {"<lockinfo><owner >x</owner ></lockinfo>", {"x"}},
      {"<owner a='1'><owner>in</owner>out</owner>",
       {"in", "<owner>in</owner>out"}},
      {"<lockinfo><owner>\xC3\xA9</owner><owner>2</owner></lockinfo>",
       {"\xC3\xA9", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    for (size_t chunk : {0, 1, 2, 7}) {
      SCOPED_TRACE(chunk);
      Recorder rec;
      // Must be set before parsing, because StartElement compares each name with it.
      rec.capture_local = "owner";
      Status s = Parse(c.doc, rec, chunk);
      ASSERT_TRUE(s.Ok()) << s.Message();
      EXPECT_EQ(rec.captured, c.raw);
    }
  }
}

TEST(XmlReaderTest, HandlerErrorStopsTheReader) {
  class Refuser : public XmlHandler {
   public:
    int starts = 0;
    Status StartElement(XmlStartTag& tag) override {
      ++starts;
      // The root "a" has depth 0 and passes; "b" is the second start and is refused, so "c" must
      // never be reported. The reader then has to repeat this error on later calls.
      if (tag.depth == 1) return Status(ErrorKind::Internal, "refused");
      return Status();
    }
    Status EndElement(const XmlName&, int, std::string_view) override {
      return Status();
    }
  };
  Refuser h;
  XmlReader reader(h);
  Status s = reader.Feed("<a><b/><c/>");
  EXPECT_EQ(s.Kind(), ErrorKind::Internal);
  EXPECT_EQ(s.Message(), "refused");
  EXPECT_EQ(h.starts, 2);
  EXPECT_EQ(reader.Feed("</a>").Message(), "refused");
  EXPECT_EQ(reader.Finish().Message(), "refused");
}

// A body in pieces of three bytes that counts its reads.
class PieceSource {
 public:
  explicit PieceSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t len) {
    ++reads;
    // Returns 0 once the data is used up, which is how ReadFrom learns of the end; that call
    // counts as a read too.
    size_t n = std::min({len, size_t{3}, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(XmlReaderTest, ReadFromStopsAtTheEndOfTheRoot) {
  PieceSource source("<a></a>" + std::string(3000, 'x'));
  Recorder rec;
  XmlReader reader(rec);
  ASSERT_TRUE(reader.ReadFrom(source).Ok());
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(source.reads, 3);  // "<a>", "</a", ">xx"
  // The two bytes after the root count, since they came in the same piece as its last ">".
  EXPECT_EQ(reader.BytesFed(), 9);

  PieceSource empty("");
  Recorder rec2;
  XmlReader reader2(rec2);
  EXPECT_EQ(reader2.ReadFrom(empty).Kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(reader2.BytesFed(), 0);
}

TEST(XmlReaderTest, ReadFromPassesReadFailures) {
  // ReadFrom takes any type with a fitting Read, with no common base class. A failed read must
  // keep its own kind and not turn into InvalidInput, as a body that merely ends early would.
  struct Broken {
    Result<size_t> Read(char*, size_t) {
      return Status(ErrorKind::IoError, "read stdin: broken", 5);
    }
  } source;
  Recorder rec;
  XmlReader reader(rec);
  EXPECT_EQ(reader.ReadFrom(source).Kind(), ErrorKind::IoError);
}

}  // namespace
}  // namespace folvane
