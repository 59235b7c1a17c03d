// GET, HEAD and POST through the handler, with the response captured as the
// web server would read it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/dav_harness.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

// The response split up: status line, header lines in order, body.
struct Reply {
  // The whole first line, "Status: 200 OK" for instance. When the reply has no blank line it holds
  // a marker and the raw text instead, so that a failed comparison shows what came back.
  std::string status;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::string Field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<none>";
  }
  // "Name: value" lines without the body, for comparing header sets.
  std::string Head() const {
    // Lines are joined by a bare newline with none at the end, unlike the CRLF of the raw reply.
    // The order of the headers is kept, so comparing this text checks their order too.
    std::string out = status;
    for (const auto& [n, v] : fields) out += "\n" + n + ": " + v;
    return out;
  }
};

// Cuts at the first blank line only, so a multipart body keeps the blank lines of its own parts.
Reply ParseReply(const std::string& out) {
  Reply r;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.status = "<no header end> " + out;
    return r;
  }
  // The extra 2 keeps the CRLF of the last header line, so the loop below finds an end for each
  // line. The body starts 4 further on, past the blank line as well.
  std::string head = out.substr(0, end + 2);
  r.body = out.substr(end + 4);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find("\r\n", pos);
    std::string line = head.substr(pos, nl - pos);
    pos = nl + 2;
    if (r.status.empty()) {
      r.status = line;
      continue;
    }
    size_t colon = line.find(": ");
    r.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

// The modification time in nanoseconds and then the size, both in hex: 1704067200123456789 is
// 17a6101708c0cd15, and 10 bytes add the final a. Changing the time or length of "ten" in the
// fixture changes this tag.
constexpr char kTenTag[] = "\"17a6101708c0cd15a\"";
// The same time in whole seconds, 1704067200. The fraction of "ten" shows in its tag but not in a
// date header.
constexpr char kTenDate[] = "Mon, 01 Jan 2024 00:00:00 GMT";

class GetTest : public ::testing::Test {
 protected:
  GetTest() : dav_(dir_.Path(), "/dav") {
    dir_.WriteFile("ten", "0123456789");
    SetTime("ten", 1704067200, 123456789);
    dir_.WriteFile("empty", "");
    dir_.WriteFile("epoch", "old");
    SetTime("epoch", 0, 0);
    // The content has no markup, so an HTML type for this file can only come from its name.
    dir_.WriteFile("page.html", "plain words, typed by the name");
    dir_.WriteFile("notes.JSON", "{}");
    dir_.MakeDir("dir");
  }

  // Sets access and modification time alike. ASSERT_EQ needs a function returning void, and its
  // failure leaves only this helper: the constructor carries on.
  void SetTime(const char* name, int64_t sec, int64_t nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs(name).c_str(), ts, 0), 0);
  }

  // Runs one request the way the dispatcher and the gateway would.
  std::string Run(const std::string& method, const std::string& path,
                  const std::map<std::string, std::string>& headers = {}) {
    testing::DavReply reply =
        dav_.Run(testing::DavHarness::Request(method, path, headers));
    EXPECT_EQ(reply.warnings, "");
    return reply.out;
  }
  Reply RunParsed(const std::string& method, const std::string& path,
                  const std::map<std::string, std::string>& headers = {}) {
    return ParseReply(Run(method, path, headers));
  }

  // Must stay above dav_, which is built from its path.
  testing::TempDir dir_;
  testing::DavHarness dav_;
};

TEST_F(GetTest, WholeFileByteForByte) {
  // Shared by all three methods: POST answers just as GET does, and HEAD still announces 10 bytes
  // though its body is empty.
  const std::string head =
      "Accept-Ranges: bytes\r\n"
      "Content-Length: 10\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Etag: \"17a6101708c0cd15a\"\r\n"
      "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "\r\n";
  EXPECT_EQ(Run("GET", "/dav/ten"), "Status: 200 OK\r\n" + head + "0123456789");
  EXPECT_EQ(Run("POST", "/dav/ten"),
            "Status: 200 OK\r\n" + head + "0123456789");
  EXPECT_EQ(Run("HEAD", "/dav/ten"), "Status: 200 OK\r\n" + head);
}

TEST_F(GetTest, StatusOnlyFailures) {
  struct Case {
    const char* method;
    std::string path;
    const char* want;
  };
  // The NUL row gives the length 8 explicitly; built from the bare literal, the string would stop
  // at "/dav/t" and test an ordinary missing file.
  const Case cases[] = {
      {"GET", "/dav/dir", "Status: 405 Method Not Allowed"},
      {"HEAD", "/dav/dir/", "Status: 405 Method Not Allowed"},
      {"GET", "/dav", "Status: 405 Method Not Allowed"},
      {"GET", "/dav/missing", "Status: 404 Not Found"},
      {"HEAD", "/dav/missing", "Status: 404 Not Found"},
      {"GET", "/dav/ten/x", "Status: 404 Not Found"},
      {"GET", "/other/ten", "Status: 404 Not Found"},
      {"GET", std::string("/dav/t\0n", 8), "Status: 404 Not Found"},  // NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = RunParsed(c.method, c.path);
    // No tag, no date, no Allow: only what the status-only reply brings.
    const std::string phrase = std::string(c.want).substr(12);
    // The phrase starts at offset 12, past "Status: " (8) and the code with its blank (4). For 405
    // that leaves "Method Not Allowed", so the length must be 18. Comparing the complete head also
    // proves that no other header was sent.
    EXPECT_EQ(r.Head(), std::string(c.want) + "\nContent-Length: " +
                            std::to_string(phrase.size()) +
                            "\nContent-Type: text/plain; charset=utf-8");
    EXPECT_EQ(r.body, phrase);
  }
}

TEST_F(GetTest, UnreadableFileIsNotFound) {
  // Mode 0000 stops only an unprivileged reader, since root bypasses the bits; the request
  // therefore runs under RunUnprivileged.
  dir_.WriteFile("secret", "x", 0000);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  testing::RunUnprivileged([&] {
    EXPECT_EQ(RunParsed("GET", "/dav/secret").status, "Status: 404 Not Found");
    // The same file, readable: the refusal above came from the mode bits.
    ASSERT_EQ(::chmod(dir_.Abs("secret").c_str(), 0644), 0);
    EXPECT_EQ(RunParsed("GET", "/dav/secret").status, "Status: 200 OK");
  });
}

TEST_F(GetTest, ContentTypeFromThePathAsReceived) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case, and it is taken from the request path, not
  // from the file found: page.html/ serves the same file as page.html, yet gets the type of its
  // content.
  const Case cases[] = {
      {"/dav/page.html", "text/html; charset=utf-8"},
      {"/dav/notes.JSON", "application/json"},
      {"/dav/ten", "text/plain; charset=utf-8"},
      {"/dav/page.html/",
       "text/plain; charset=utf-8"},  // no extension: sniffed
      {"/dav/dir/../page.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = RunParsed("GET", c.path);
    EXPECT_EQ(r.status, "Status: 200 OK");
    EXPECT_EQ(r.Field("Content-Type"), c.type);
  }
}

TEST_F(GetTest, RangeTable) {
  struct Case {
    const char* file;
    const char* range;
    const char* status;
    const char* content_range;
    const char* length;
    const char* body;
  };
  const Case cases[] = {
      {"ten", "bytes=0-0", "206 Partial Content", "bytes 0-0/10", "1", "0"},
      {"ten", "bytes=-3", "206 Partial Content", "bytes 7-9/10", "3", "789"},
      {"ten", "bytes=-20", "206 Partial Content", "bytes 0-9/10", "10",
       "0123456789"},
      {"ten", "bytes=5-", "206 Partial Content", "bytes 5-9/10", "5", "56789"},
      {"ten", "bytes=5-100", "206 Partial Content", "bytes 5-9/10", "5",
       "56789"},
      {"ten", "bytes=0-1,10-20", "206 Partial Content", "bytes 0-1/10", "2",
       "01"},
      {"ten", "bytes=10-", "416 Requested Range Not Satisfiable", "bytes */10",
       "33", "invalid range: failed to overlap\n"},
      {"ten", "bytes=-0", "416 Requested Range Not Satisfiable", "bytes */10",
       "33", "invalid range: failed to overlap\n"},
      {"ten", "bytes=3-2", "416 Requested Range Not Satisfiable", "<none>",
       "14", "invalid range\n"},
      {"ten", "bytes=x-5", "416 Requested Range Not Satisfiable", "<none>",
       "14", "invalid range\n"},
      {"ten", "bytes=5", "416 Requested Range Not Satisfiable", "<none>", "14",
       "invalid range\n"},
      {"ten", "items=0-1", "416 Requested Range Not Satisfiable", "<none>",
       "14", "invalid range\n"},
      {"ten", "bytes=0-5,0-5", "200 OK", "<none>", "10", "0123456789"},
      {"ten", "bytes=", "200 OK", "<none>", "10", "0123456789"},
      {"empty", "bytes=10-", "200 OK", "<none>", "0", ""},
      {"empty", "bytes=-1", "200 OK", "<none>", "0", ""},
      {"empty", "bytes=x", "416 Requested Range Not Satisfiable", "<none>",
       "14", "invalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.range);
    Reply r =
        RunParsed("GET", std::string("/dav/") + c.file, {{"Range", c.range}});
    EXPECT_EQ(r.status, std::string("Status: ") + c.status);
    EXPECT_EQ(r.Field("Content-Range"), c.content_range);
    EXPECT_EQ(r.Field("Content-Length"), c.length);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(GetTest, ErrorFormHeaderSet) {
  // Unlike a 206, the error form has no Accept-Ranges, and it adds nosniff. Tag and date stay, and
  // 33 is the length of the message including its newline.
  const std::string want =
      "Status: 416 Requested Range Not Satisfiable\n"
      "Content-Length: 33\n"
      "Content-Range: bytes */10\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Etag: \"17a6101708c0cd15a\"\n"
      "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\n"
      "X-Content-Type-Options: nosniff";
  Reply get = RunParsed("GET", "/dav/ten", {{"Range", "bytes=99-"}});
  EXPECT_EQ(get.Head(), want);
  // The error form has its body for HEAD too.
  Reply head = RunParsed("HEAD", "/dav/ten", {{"Range", "bytes=99-"}});
  EXPECT_EQ(head.Head(), want);
  EXPECT_EQ(head.body, "invalid range: failed to overlap\n");
}

TEST_F(GetTest, MultipartByteForByte) {
  // Uneven blanks, an open end and a repeated range in one header. The three ranges ask for 6
  // bytes of 10, few enough for a multipart reply instead of the whole file.
  std::string out = Run("GET", "/dav/ten", {{"Range", "bytes=0-1, 8-,0-1"}});
  Reply r = ParseReply(out);
  std::smatch m;
  std::string type = r.Field("Content-Type");
  // Must hold before m[1] is read, hence ASSERT: the expected body below is built around the
  // captured boundary.
  ASSERT_TRUE(std::regex_match(
      type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")))
      << type;
  const std::string b = m[1];
  // Parts come in the order asked for, the repeated 0-1 included. The first delimiter has no CRLF
  // before it, the later ones do, and the closing one ends in "--" and a CRLF. With a boundary of
  // 60 characters this makes 486 bytes.
  const std::string body = "--" + b +
                           "\r\n"
                           "Content-Range: bytes 0-1/10\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "01"
                           "\r\n--" +
                           b +
                           "\r\n"
                           "Content-Range: bytes 8-9/10\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "89"
                           "\r\n--" +
                           b +
                           "\r\n"
                           "Content-Range: bytes 0-1/10\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "01"
                           "\r\n--" +
                           b + "--\r\n";
  // Content-Range appears only inside the parts; the outer headers carry the length of the whole
  // multipart body, delimiters included.
  EXPECT_EQ(out,
            "Status: 206 Partial Content\r\n"
            "Accept-Ranges: bytes\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "Content-Type: multipart/byteranges; boundary=" +
                b +
                "\r\n"
                "Etag: \"17a6101708c0cd15a\"\r\n"
                "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                "\r\n" +
                body);

  // HEAD promises the same length; each response has its own boundary.
  Reply head = RunParsed("HEAD", "/dav/ten", {{"Range", "bytes=0-1, 8-,0-1"}});
  // The lengths can agree although the boundaries differ, because a boundary always has 60
  // characters.
  EXPECT_EQ(head.Field("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.Field("Content-Type"), type);
}

TEST_F(GetTest, PreconditionMatrix) {
  const std::string tag = kTenTag;
  const std::string weak = "W/" + tag;
  // The last digit is the size in hex, so this is the tag of a file with the same time but 9
  // bytes.
  const std::string old_tag = "\"17a6101708c0cd159\"";
  // One day after the time of "ten"; the date below is one second before it.
  const std::string later = "Tue, 02 Jan 2024 00:00:00 GMT";
  const std::string earlier = "Sun, 31 Dec 2023 23:59:59 GMT";
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int get, post;  // HEAD answers as GET
  };
  // If-Match is settled first and makes If-Unmodified-Since irrelevant; If-None-Match likewise
  // overrides If-Modified-Since. If-Match wants a strong tag, while If-None-Match accepts a weak
  // one. Reading a tag list stops at the first malformed entry, so "bogus, " before the right tag
  // means no match: 412 for If-Match, 200 for If-None-Match. An unreadable date is ignored. Where
  // GET answers 304, POST gives 412 for a tag match and 200 for a date, as it does not look at
  // If-Modified-Since.
  const std::vector<Case> cases = {
      {"none", {}, 200, 200},
      {"if-match tag", {{"If-Match", tag}}, 200, 200},
      {"if-match star", {{"If-Match", "*"}}, 200, 200},
      {"if-match list", {{"If-Match", old_tag + ", " + tag}}, 200, 200},
      {"if-match weak", {{"If-Match", weak}}, 412, 412},
      {"if-match old", {{"If-Match", old_tag}}, 412, 412},
      {"if-match malformed first", {{"If-Match", "bogus, " + tag}}, 412, 412},
      {"if-match beats unmodified-since",
       {{"If-Match", tag}, {"If-Unmodified-Since", earlier}},
       200,
       200},
      {"unmodified-since later", {{"If-Unmodified-Since", later}}, 200, 200},
      {"unmodified-since same second",
       {{"If-Unmodified-Since", kTenDate}},
       200,
       200},
      {"unmodified-since earlier",
       {{"If-Unmodified-Since", earlier}},
       412,
       412},
      {"unmodified-since rfc850",
       {{"If-Unmodified-Since", "Sunday, 31-Dec-23 23:59:59 GMT"}},
       412,
       412},
      {"unmodified-since asctime",
       {{"If-Unmodified-Since", "Sun Dec 31 23:59:59 2023"}},
       412,
       412},
      {"unmodified-since invalid",
       {{"If-Unmodified-Since", "yesterday"}},
       200,
       200},
      {"none-match tag", {{"If-None-Match", tag}}, 304, 412},
      {"none-match weak", {{"If-None-Match", weak}}, 304, 412},
      {"none-match star", {{"If-None-Match", "*"}}, 304, 412},
      {"none-match old", {{"If-None-Match", old_tag}}, 200, 200},
      {"none-match malformed first",
       {{"If-None-Match", "x, " + tag}},
       200,
       200},
      {"if-match before none-match",
       {{"If-Match", old_tag}, {"If-None-Match", tag}},
       412,
       412},
      {"modified-since same second",
       {{"If-Modified-Since", kTenDate}},
       304,
       200},
      {"modified-since later", {{"If-Modified-Since", later}}, 304, 200},
      {"modified-since earlier", {{"If-Modified-Since", earlier}}, 200, 200},
      {"modified-since invalid",
       {{"If-Modified-Since", "Mon, 01 Jan 2024"}},
       200,
       200},
      {"none-match beats modified-since",
       {{"If-None-Match", old_tag}, {"If-Modified-Since", later}},
       200,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(method);
      int want = std::string(method) == "POST" ? c.post : c.get;
      Reply r = RunParsed(method, "/dav/ten", c.headers);
      // The code sits at offset 8, right after "Status: ".
      EXPECT_EQ(r.status.substr(8, 3), std::to_string(want));
    }
  }
}

TEST_F(GetTest, NotModifiedAndFailedHeaderSets) {
  // A 304 leaves out Content-Length, and Last-Modified too because the tag is there to identify
  // the file.
  Reply not_modified =
      RunParsed("GET", "/dav/ten", {{"If-None-Match", kTenTag}});
  EXPECT_EQ(not_modified.Head(),
            "Status: 304 Not Modified\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Etag: \"17a6101708c0cd15a\"");
  EXPECT_EQ(not_modified.body, "");

  // A failed precondition keeps tag and date but has an empty body, unlike the status-only errors
  // whose body is the phrase.
  Reply failed = RunParsed("GET", "/dav/ten", {{"If-Match", "\"other\""}});
  EXPECT_EQ(failed.Head(),
            "Status: 412 Precondition Failed\n"
            "Content-Length: 0\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Etag: \"17a6101708c0cd15a\"\n"
            "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(failed.body, "");
}

TEST_F(GetTest, EpochFileHasNoDate) {
  // A modification time of zero counts as unknown. The first date would otherwise give 304, lying
  // after 1970, and the second 412, lying before it; both requests must get the file instead.
  const char* far = "Fri, 01 Jan 2100 00:00:00 GMT";
  const char* before = "Thu, 01 Jan 1960 00:00:00 GMT";
  Reply r = RunParsed("GET", "/dav/epoch", {{"If-Modified-Since", far}});
  EXPECT_EQ(r.status, "Status: 200 OK");
  EXPECT_EQ(r.Field("Last-Modified"), "<none>");
  // Time 0 is the single digit 0, followed by the size of "old", 3.
  EXPECT_EQ(r.Field("Etag"), "\"03\"");
  EXPECT_EQ(
      RunParsed("GET", "/dav/epoch", {{"If-Unmodified-Since", before}}).status,
      "Status: 200 OK");
}

TEST_F(GetTest, IfRangeDecidesTheRange) {
  struct Case {
    const char* method;
    std::string if_range;
    const char* status;
  };
  // 206 means the Range was honoured, 200 that the whole file came back. Text after a complete tag
  // is ignored, as are blanks before it. A date is compared in whole seconds, so the one of "ten"
  // matches despite the fraction in its file time, and a later date fails just like an earlier
  // one. Text that is neither tag nor date fails as well.
  const Case cases[] = {
      {"GET", kTenTag, "206"},
      {"GET", std::string(" ") + kTenTag + " trailing", "206"},
      {"GET", "\"17a6101708c0cd159\"", "200"},      // outdated tag
      {"GET", std::string("W/") + kTenTag, "200"},  // weak never matches
      {"GET", kTenDate, "206"},
      {"GET", "Sunday, 31-Dec-23 23:59:59 GMT", "200"},
      {"GET", "Tue, 02 Jan 2024 00:00:00 GMT", "200"},  // dates must be equal
      {"GET", "garbage", "200"},
      {"HEAD", "\"old\"", "200"},
      {"POST", "\"old\"", "206"},  // POST ignores If-Range
      {"POST", "garbage", "206"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.if_range);
    // The range itself is valid for 10 bytes, so a 200 here can come only from the If-Range.
    Reply r = RunParsed(c.method, "/dav/ten",
                        {{"Range", "bytes=2-3"}, {"If-Range", c.if_range}});
    EXPECT_EQ(r.status.substr(8, 3), c.status);
  }
  // An If-Range without a Range changes nothing.
  EXPECT_EQ(RunParsed("GET", "/dav/ten", {{"If-Range", "\"old\""}}).status,
            "Status: 200 OK");
}

}  // namespace
}  // namespace folvane
