/*
 * Builds CGI environments as maps and checks the record that FormRequest makes of them, or its
 * refusal. Tests that form a request start from Base(), set or erase variables and then read the
 * fields of the Result. The body cases also put their input into a pipe held by Piped; ReadBody
 * drains it under the limits found in the record, so the record must be formed first and the pipe
 * must stay open until the read is over.
 */
#include "gateway/request_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace folvane {
namespace {

// Carries no length, host or transfer coding, so a test that needs one of these adds it itself.
EnvMap Base() {
  return {{"REQUEST_METHOD", "PUT"},
          {"SERVER_PROTOCOL", "HTTP/1.1"},
          {"REQUEST_URI", "/dav/a"}};
}

// Reads the whole body through a pipe holding input.
std::string ReadBody(const RequestRecord& r, int fd) {
  FdBodySource input(fd);
  RequestBody body = BodyOf(r, input);
  std::string out;
  // Smaller than the inputs, so the limit has to hold across reads: "data more" with length 4 can
  // come as "dat", then "a", though three bytes are asked for again.
  char buf[3];
  for (;;) {
    Result<size_t> n = body.Read(buf, sizeof buf);
    // An error ends the loop just as the end of the body does; the caller sees only the bytes
    // gathered so far.
    if (!n.Ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Owns the read end of a pipe already filled with input. Nobody reads during the write, so the
// input must fit into the pipe's buffer.
struct Piped {
  explicit Piped(const std::string& input) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    // With a write end still open, a body without a length would wait for more input instead of
    // meeting its end.
    close(p[1]);
    fd = p[0];
  }
  ~Piped() { close(fd); }
  int fd;
};

TEST(RequestRecordTest, ReadEnvironmentRules) {
  char e1[] = "A=1", e2[] = "A=2", e3[] = "NOEQUALS", e4[] = "B=x=y=z";
  char* envp[] = {e1, e2, e3, e4, nullptr};
  EnvMap env = ReadEnvironment(envp);
  // The first of two equal names wins, a value starts after the first "=", and an entry without
  // "=" is dropped.
  EXPECT_EQ(EnvValue(env, "A"), "1");
  EXPECT_EQ(EnvValue(env, "B"), "x=y=z");
  EXPECT_EQ(env.count("NOEQUALS"), 0u);
}

TEST(RequestRecordTest, ProtocolAndContentLength) {
  struct Case {
    std::string protocol, length;
    bool ok;
    int major, minor;
    int64_t content_length;
  };
  // An empty length counts as 0 and a sign is accepted. The int64 limits still pass, while one
  // above the maximum is refused. Each version number is a single digit, so "HTTP/10.0" fails.
  const Case cases[] = {
      {"HTTP/1.1", "", true, 1, 1, 0},
      {"HTTP/1.0", "+5", true, 1, 0, 5},
      {"HTTP/2.0", "-1", true, 2, 0, -1},
      {"HTTP/9.7", "9223372036854775807", true, 9, 7, INT64_MAX},
      {"HTTP/1.1", "-9223372036854775808", true, 1, 1, INT64_MIN},
      {"HTTP/1.1", "9223372036854775808", false, 0, 0, 0},
      {"HTTP/1.1", "5x", false, 0, 0, 0},
      {"HTTP/1.1", " 5", false, 0, 0, 0},
      {"HTTP/1.1", "+", false, 0, 0, 0},
      {"HTTP/2", "", false, 0, 0, 0},
      {"HTTP/10.0", "", false, 0, 0, 0},
      {"", "", false, 0, 0, 0},
      {"http/1.1", "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " / " + c.length);
    EnvMap env = Base();
    env["SERVER_PROTOCOL"] = c.protocol;
    env["CONTENT_LENGTH"] = c.length;
    Result<RequestRecord> r = FormRequest(env);
    ASSERT_EQ(r.Ok(), c.ok) << (r.Ok() ? "" : r.Error().Message());
    // A refused request has no record to look into; the numbers in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r->proto_major, c.major);
    EXPECT_EQ(r->proto_minor, c.minor);
    EXPECT_EQ(r->content_length, c.content_length);
  }
}

TEST(RequestRecordTest, HeaderFields) {
  EnvMap env = Base();
  env["HTTP_X_CUSTOM_HEADER"] = "v";
  env["HTTP_HOST"] = "example.org";
  env["CONTENT_TYPE"] = "text/plain";
  // Names the same field as CONTENT_TYPE; both values are kept, the one from CONTENT_TYPE first.
  env["HTTP_CONTENT_TYPE"] = "second";
  env["HTTP_LOCK_TOKEN"] = "<t>";
  env["HTTP_IF"] = "(<a>)";
  env["Http_lower"] = "ignored";
  Result<RequestRecord> r = FormRequest(env);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->Header("x-custom-header"), "v");
  EXPECT_EQ(r->Header("Lock-Token"), "<t>");
  EXPECT_EQ(r->Header("IF"), "(<a>)");
  // The host has a field of its own in the record and is kept out of the headers.
  EXPECT_FALSE(r->headers.Has("Host"));
  EXPECT_EQ(r->host, "example.org");
  ASSERT_NE(r->headers.Values("Content-Type"), nullptr);
  EXPECT_EQ(*r->headers.Values("Content-Type"),
            (std::vector<std::string>{"text/plain", "second"}));
  EXPECT_FALSE(r->headers.Has("Lower"));
}

TEST(RequestRecordTest, UrlAndSecureAndRemote) {
  EnvMap env = Base();
  // Without REQUEST_URI the path is SCRIPT_NAME followed by PATH_INFO, and the query comes from
  // QUERY_STRING.
  env.erase("REQUEST_URI");
  env["SCRIPT_NAME"] = "/s";
  env["PATH_INFO"] = "/a/b";
  env["QUERY_STRING"] = "x=1";
  env["HTTPS"] = "yes";
  env["REMOTE_ADDR"] = "::1";
  Result<RequestRecord> r = FormRequest(env);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->url.path, "/s/a/b");
  EXPECT_EQ(r->url.raw_query, "x=1");
  EXPECT_FALSE(r->secure);
  // An IPv6 address gains brackets, and a missing REMOTE_PORT becomes 0.
  EXPECT_EQ(r->remote_addr, "[::1]:0");

  // SCRIPT_NAME and PATH_INFO are still set, so this also shows that REQUEST_URI goes before them.
  env["REQUEST_URI"] = "/r%41";
  env["HTTPS"] = "on";
  env["HTTP_HOST"] = "h:1";
  env["REMOTE_ADDR"] = "10.0.0.1";
  env["REMOTE_PORT"] = "4711";
  r = FormRequest(env);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->url.path, "/rA");
  EXPECT_EQ(r->url.scheme, "https");
  EXPECT_EQ(r->url.host, "h:1");
  EXPECT_TRUE(r->secure);
  EXPECT_EQ(r->remote_addr, "10.0.0.1:4711");
}

// A "#" in the raw REQUEST_URI marks the request for refusal; the path is
// what stands before it, and what follows is not parsed.
TEST(RequestRecordTest, FragmentInTheTarget) {
  struct Case {
    std::string uri;
    bool marked;
    std::string path;
  };
  // "%zz" is no valid escape, so that row passes only if the text after "#" is left alone. An
  // escaped "%23" does not mark the request and decodes into the path.
  const Case cases[] = {
      {"/dav/frag/#ment", true, "/dav/frag/"},
      {"/dav/a?q#f", true, "/dav/a"},
      {"/dav/a#%zz\x01", true, "/dav/a"},
      {"/dav/a%23b", false, "/dav/a#b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EnvMap env = Base();
    env["HTTP_HOST"] = "h";
    env["REQUEST_URI"] = c.uri;
    Result<RequestRecord> r = FormRequest(env);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(r->target_has_fragment, c.marked);
    EXPECT_EQ(r->url.path, c.path);
  }
}

TEST(RequestRecordTest, BodyLimitedToContentLength) {
  struct Case {
    std::string length, input, body;
    bool chunked;
  };
  const Case cases[] = {
      {"", "data", "", false},                     // no length: empty body
      {"-1", "data", "", false},                   // negative: empty body
      {"2", "data", "da", false},                  // cut at the length
      {"10", "data", "data", false},               // input ends first
      {"", "chunked data", "chunked data", true},  // de-chunked, no length
      {"4", "data more", "data", true},  // a length wins over the coding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length + " " + c.input);
    EnvMap env = Base();
    env["CONTENT_LENGTH"] = c.length;
    if (c.chunked) env["HTTP_TRANSFER_ENCODING"] = "chunked";
    Piped in(c.input);
    Result<RequestRecord> r = FormRequest(env);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(ReadBody(*r, in.fd), c.body);
    // The body can stand in for the flag because the rows with an empty one are just those with
    // neither a positive length nor chunked coding.
    EXPECT_EQ(r->BodyAnnounced(), !c.body.empty());
  }
}

}  // namespace
}  // namespace folvane
