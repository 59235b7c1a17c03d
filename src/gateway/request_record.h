#pragma once
// RequestRecord: one HTTP request as formed from the CGI meta-variables and
// standard input. FormRequest fails, before anything is written, with one of
// the gateway's messages for a malformed environment.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "gateway/header_map.h"
#include "gateway/url.h"
#include "util/status.h"

namespace folvane {

// The environment read into a map; of two entries for one name the first
// counts, entries without "=" are skipped.
using EnvMap = std::map<std::string, std::string, std::less<>>;
EnvMap ReadEnvironment(char** envp);
// The value of name in env, or "" when unset.
std::string_view EnvValue(const EnvMap& env, std::string_view name);

// Where a request body's bytes come from: standard input for a CGI
// program, the request's stream of records on a FastCGI connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to len bytes (len > 0); 0 at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

// A descriptor read to its end: standard input.
class FdBodySource : public BodySource {
 public:
  explicit FdBodySource(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t len) override;

 private:
  int fd_;
};

// The request body: at most content-length bytes of its source, read
// lazily, ending early without error when the input ends. With an unknown
// length (a chunked body the web server de-chunked without setting
// CONTENT_LENGTH) it reads to the end of the input.
class RequestBody {
 public:
  RequestBody() = default;
  // source must outlive the body.
  RequestBody(BodySource& source, int64_t limit, bool unknown_length)
      : source_(&source), remaining_(limit), unknown_length_(unknown_length) {}

  // Up to len bytes; 0 at the end of the body.
  Result<size_t> Read(char* buf, size_t len);

  // Reads and drops what is left of the body, stopping at its end or at a
  // read error. A CGI that exits with its body unread can lose its reply:
  // where standard input and output are one socket (Apache's mod_cgid),
  // closing it with unread data resets the connection.
  void Discard();

 private:
  BodySource* source_ = nullptr;
  int64_t remaining_ = 0;
  bool unknown_length_ = false;
};

struct RequestRecord {
  std::string method;
  std::string protocol;
  int proto_major = 0;
  int proto_minor = 0;
  std::string host;
  Url url;
  HeaderMap headers;
  int64_t content_length = 0;
  // A Transfer-Encoding was passed without CONTENT_LENGTH: the body is the
  // whole of standard input and its length is unknown.
  bool body_length_unknown = false;
  // REQUEST_URI held a "#". A request target carries no fragment (a client
  // strips it before sending), so such a request is malformed, and taking
  // what stands before the "#" for the target would act on another
  // resource: DELETE /a/#b would remove /a/. The gateway answers it 400
  // without calling the service; url then holds the part before the "#".
  bool target_has_fragment = false;
  bool secure = false;
  std::string remote_addr;
  // The user the web server authenticated (REMOTE_USER), "" for none.
  std::string remote_user;

  // The first value of a header field, "" when absent.
  const std::string& Header(std::string_view name) const {
    return headers.Get(name);
  }
  // A body was announced: a positive content length or a chunked body.
  bool BodyAnnounced() const {
    return content_length > 0 || body_length_unknown;
  }
};

// Forms the request from env. Nothing is read from standard input here.
Result<RequestRecord> FormRequest(const EnvMap& env);

// The body that request announces, to be read from input: its content
// length, all of the input for a body of unknown length, else nothing.
RequestBody BodyOf(const RequestRecord& request, BodySource& input);

}  // namespace folvane
