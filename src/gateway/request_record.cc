#include "gateway/request_record.h"

#include <cerrno>

#include "gateway/field_text.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

bool ParseProtocol(std::string_view p, int* major, int* minor) {
  if (p == "HTTP/1.1") {
    *major = 1;
    *minor = 1;
    return true;
  }
  if (p == "HTTP/1.0") {
    *major = 1;
    *minor = 0;
    return true;
  }
  if (p.size() != 8 || p.substr(0, 5) != "HTTP/" || p[6] != '.' || p[5] < '0' ||
      p[5] > '9' || p[7] < '0' || p[7] > '9') {
    return false;
  }
  *major = p[5] - '0';
  *minor = p[7] - '0';
  return true;
}

}  // namespace

EnvMap ReadEnvironment(char** envp) {
  EnvMap env;
  if (envp == nullptr) return env;
  for (char** e = envp; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry of a name.
    env.emplace(std::string(entry.substr(0, eq)),
                std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string_view EnvValue(const EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end()) return {};
  return it->second;
}

Result<size_t> FdBodySource::Read(char* buf, size_t len) {
  long n = ReadRetry(fd_, buf, len);
  if (n < 0) return ErrnoStatus(errno, "read", "/dev/stdin");
  return static_cast<size_t>(n);
}

Result<size_t> RequestBody::Read(char* buf, size_t len) {
  if (source_ == nullptr || len == 0) return size_t{0};
  if (!unknown_length_) {
    if (remaining_ <= 0) return size_t{0};
    if (static_cast<uint64_t>(remaining_) < len) {
      len = static_cast<size_t>(remaining_);
    }
  }
  Result<size_t> got = source_->Read(buf, len);
  if (!got.Ok()) return got;
  const size_t n = *got;
  if (n == 0) {
    // The input ended before the announced length: the body ends here.
    remaining_ = 0;
    unknown_length_ = false;
    return size_t{0};
  }
  if (!unknown_length_) remaining_ -= static_cast<int64_t>(n);
  return n;
}

void RequestBody::Discard() {
  char buf[16384];
  for (;;) {
    Result<size_t> n = Read(buf, sizeof buf);
    if (!n.Ok() || *n == 0) return;
  }
}

namespace {

// Content-Type and every HTTP_ variable but the host, under field names:
// HTTP_X_FOO becomes X-Foo (the map canonicalises the case).
void ReadHeaderFields(const EnvMap& env, HeaderMap& headers) {
  std::string_view ctype = EnvValue(env, "CONTENT_TYPE");
  if (!ctype.empty()) headers.Add("Content-Type", std::string(ctype));
  for (const auto& [name, value] : env) {
    if (name.size() < 5 || name.compare(0, 5, "HTTP_") != 0 ||
        name == "HTTP_HOST") {
      continue;
    }
    std::string field = name.substr(5);
    for (char& c : field) {
      if (c == '_') c = '-';
    }
    headers.Add(field, value);
  }
}

// The request target: REQUEST_URI as the web server received it, or, from
// a server that does not pass it, the script name, path info and query.
std::string RequestTarget(const EnvMap& env) {
  std::string uri(EnvValue(env, "REQUEST_URI"));
  if (!uri.empty()) return uri;
  uri.append(EnvValue(env, "SCRIPT_NAME"));
  uri.append(EnvValue(env, "PATH_INFO"));
  std::string_view qs = EnvValue(env, "QUERY_STRING");
  if (!qs.empty()) uri.append("?").append(qs);
  return uri;
}

// The request URL: scheme and host joined with the target when a host was
// sent, the target alone otherwise.
Status FormUrl(const RequestRecord& r, const std::string& uri, Url* out) {
  if (!r.host.empty()) {
    std::string text = (r.secure ? "https://" : "http://") + r.host + uri;
    Result<Url> url = ParseAbsoluteUrl(text);
    // A Host holding more than an authority would move the request target.
    if (!url.Ok() || !IsHostAndPort(r.host)) {
      return Status::InvalidInput(
          "cgi: failed to parse host and REQUEST_URI into a URL: " + text);
    }
    *out = std::move(url).Value();
    return Status();
  }
  Result<Url> url = ParseUrlReference(uri);
  if (!url.Ok()) {
    return Status::InvalidInput(
        "cgi: failed to parse REQUEST_URI into a URL: " + uri);
  }
  *out = std::move(url).Value();
  return Status();
}

// "address:port", an IPv6 address in brackets; port 0 when unknown.
std::string RemoteAddress(const EnvMap& env) {
  std::string addr(EnvValue(env, "REMOTE_ADDR"));
  int64_t port = 0;
  if (!ParseDecimalInt64(EnvValue(env, "REMOTE_PORT"), &port)) port = 0;
  if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(port);
}

}  // namespace

Result<RequestRecord> FormRequest(const EnvMap& env) {
  RequestRecord r;
  r.method = std::string(EnvValue(env, "REQUEST_METHOD"));
  if (r.method.empty()) {
    return Status::InvalidInput("cgi: no REQUEST_METHOD in environment");
  }
  r.protocol = std::string(EnvValue(env, "SERVER_PROTOCOL"));
  if (!ParseProtocol(r.protocol, &r.proto_major, &r.proto_minor)) {
    return Status::InvalidInput("cgi: invalid SERVER_PROTOCOL version");
  }
  r.host = std::string(EnvValue(env, "HTTP_HOST"));
  std::string_view cl = EnvValue(env, "CONTENT_LENGTH");
  if (!cl.empty() && !ParseDecimalInt64(cl, &r.content_length)) {
    return Status::InvalidInput("cgi: bad CONTENT_LENGTH in environment: " +
                                std::string(cl));
  }
  ReadHeaderFields(env, r.headers);

  // A web server that de-chunks a request body may pass it without a
  // CONTENT_LENGTH, naming the transfer coding instead. Taking such a body
  // as empty would store an empty file and report success, so it is read
  // to the end of the input instead.
  if (cl.empty() && r.headers.Has("Transfer-Encoding")) {
    r.body_length_unknown = true;
  }

  std::string_view https = EnvValue(env, "HTTPS");
  r.secure = https == "on" || https == "ON" || https == "1";
  // Only the raw REQUEST_URI is judged: the fallback is made of decoded
  // parts, where a "#" stood as %23. The part after the "#" is not parsed,
  // so that whatever it holds the reply is the 400.
  std::string target = RequestTarget(env);
  const size_t hash = target.find('#');
  if (hash != std::string::npos && !EnvValue(env, "REQUEST_URI").empty()) {
    r.target_has_fragment = true;
    target.resize(hash);
  }
  Status url = FormUrl(r, target, &r.url);
  if (!url.Ok()) return url;
  r.remote_addr = RemoteAddress(env);
  r.remote_user = std::string(EnvValue(env, "REMOTE_USER"));
  return r;
}

RequestBody BodyOf(const RequestRecord& request, BodySource& input) {
  if (request.body_length_unknown) return RequestBody(input, 0, true);
  if (request.content_length > 0) {
    return RequestBody(input, request.content_length, false);
  }
  return RequestBody();
}

}  // namespace folvane
