#include "gateway/cgi_gateway.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/capture_channel.h"

namespace folvane {
namespace {

// Answers 415 at once, as handlers do that refuse a request before its
// body, optionally after reading a few bytes of it.
class RefusingService : public RequestService {
 public:
  explicit RefusingService(size_t read_first) : read_first_(read_first) {}
  void Serve(const RequestRecord&, RequestBody& body,
             ResponseSink& sink) override {
    char buf[8];
    if (read_first_ > 0) (void)body.Read(buf, read_first_);
    sink.ChooseStatus(415);
  }

 private:
  size_t read_first_;
};

// What is left on standard input (a pipe) after one request.
std::string LeftOnInput(const EnvMap& env, const std::string& input,
                        size_t read_first, std::string& reply) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_EQ(write(p[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  close(p[1]);
  RefusingService service(read_first);
  CaptureChannel out, warnings;
  FdBodySource input(p[0]);
  EXPECT_TRUE(ServeCgiRequest(env, input, service, out, warnings).Ok());
  reply = out.text;
  std::string left;
  char buf[64];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) left.append(buf, n);
  close(p[0]);
  return left;
}

// A body left unread is read to its end before the process exits, and not
// a byte past it; the reply is unchanged.
TEST(CgiGatewayTest, UnreadBodyIsConsumedToItsEnd) {
  struct Case {
    const char* name;
    EnvMap extra;
    size_t read_first;
    std::string left;
  } cases[] = {
      {"announced length", {{"CONTENT_LENGTH", "6"}}, 0, "6789"},
      {"partly read", {{"CONTENT_LENGTH", "6"}}, 2, "6789"},
      {"chunked, no length", {{"HTTP_TRANSFER_ENCODING", "chunked"}}, 0, ""},
      {"no body", {}, 0, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMap env = {{"REQUEST_METHOD", "MKCOL"},
                  {"SERVER_PROTOCOL", "HTTP/1.1"},
                  {"REQUEST_URI", "/dav/x"}};
    env.insert(c.extra.begin(), c.extra.end());
    std::string reply;
    EXPECT_EQ(LeftOnInput(env, "0123456789", c.read_first, reply), c.left);
    EXPECT_EQ(reply.substr(0, 35), "Status: 415 Unsupported Media Type\r");
  }
}

}  // namespace
}  // namespace folvane
