// CGI request formation: an environment and a body, as the web server
// hands them over.
//
// Input: lines "NAME=VALUE" (each cut at a NUL, as an environment string
// would be) up to an empty line, then one byte choosing the read sizes,
// then the body. Checked: a failure is one of the gateway's messages; a
// request formed has a method, a host that is a host and port, every HTTP_
// variable as a field; the body reads as exactly the bytes announced.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gateway/request_record.h"
#include "gateway/url.h"

namespace folvane {
namespace {

bool IsGatewayMessage(std::string_view message) {
  constexpr std::string_view kMessages[] = {
      "cgi: no REQUEST_METHOD in environment",
      "cgi: invalid SERVER_PROTOCOL version",
      "cgi: bad CONTENT_LENGTH in environment: ",
      "cgi: failed to parse host and REQUEST_URI into a URL: ",
      "cgi: failed to parse REQUEST_URI into a URL: ",
  };
  for (std::string_view m : kMessages) {
    if (message.starts_with(m)) return true;
  }
  return false;
}

void CheckBody(const RequestRecord& request, std::string_view stdin_bytes,
               uint8_t read_choice) {
  UniqueFd fd = MemoryFile(stdin_bytes);
  FdBodySource input(fd.Get());
  RequestBody body = BodyOf(request, input);
  std::string got;
  char buf[512];
  size_t step = 1 + read_choice % sizeof buf;
  for (;;) {
    Result<size_t> n = body.Read(buf, step);
    FuzzRequire(n.Ok(), "reading the body failed");
    FuzzRequire(*n <= step, "read more than asked for");
    if (*n == 0) break;
    got.append(buf, *n);
  }
  std::string_view expected;
  if (request.body_length_unknown) {
    expected = stdin_bytes;
  } else if (request.content_length > 0) {
    expected = stdin_bytes.substr(
        0,
        static_cast<size_t>(std::min<int64_t>(
            request.content_length, static_cast<int64_t>(stdin_bytes.size()))));
  }
  FuzzRequire(got == expected, "body differs from the bytes announced");
  Result<size_t> again = body.Read(buf, sizeof buf);
  FuzzRequire(again.Ok() && *again == 0, "body went on after its end");
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  std::vector<std::string> entries;
  for (;;) {
    std::string_view line = in.Line();
    if (line.empty()) break;
    entries.emplace_back(line.substr(0, line.find('\0')));
  }
  uint8_t read_choice = in.Byte();
  std::string_view stdin_bytes = in.Rest();

  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  EnvMap env = ReadEnvironment(envp.data());

  Result<RequestRecord> request = FormRequest(env);
  if (!request.Ok()) {
    FuzzRequire(IsGatewayMessage(request.Error().Message()),
                "formation failed with an unknown message");
    return 0;
  }
  const RequestRecord& r = *request;
  FuzzRequire(!r.method.empty(), "request without a method");
  FuzzRequire(r.host.empty() || IsHostAndPort(r.host),
              "a host that is more than a host and port");
  FuzzRequire(r.content_length >= 0 || !r.BodyAnnounced(),
              "negative length announces a body");
  for (const auto& [name, value] : env) {
    if (!name.starts_with("HTTP_") || name == "HTTP_HOST") continue;
    std::string field = name.substr(5);
    std::replace(field.begin(), field.end(), '_', '-');
    FuzzRequire(r.headers.Has(field), "an HTTP_ variable left no field");
  }
  CheckBody(r, stdin_bytes, read_choice);
  return 0;
}
