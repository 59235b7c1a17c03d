// The URL reference parser and the prefix taken off a decoded path.
//
// Input: a prefix line, then the URL text. Checked: control bytes always
// fail; the absolute parse agrees with the reference parse; the path is the
// decoding of the raw path; an http URL with a host put back into text
// parses to the same URL; a host and port accepted alone is taken whole as the
// host of a URL; the stripped path is what follows the prefix.

#include <string>

#include "fuzz_support.h"
#include "gateway/url.h"
#include "gateway/url_prefix.h"

namespace folvane {
namespace {

bool SameUrl(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.path == b.path &&
         a.raw_query == b.raw_query && a.force_query == b.force_query;
}

void CheckStrip(std::string_view prefix, std::string_view path) {
  std::optional<std::string> stripped = StripPrefix(prefix, path);
  if (!stripped) {
    FuzzRequire(!path.starts_with(prefix), "prefix present but not stripped");
    return;
  }
  FuzzRequire(
      path.starts_with(prefix) && std::string(prefix) + *stripped == path,
      "stripped path is not what follows the prefix");
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  std::string_view prefix = in.Line();
  std::string_view text = in.Rest();

  bool has_control = false;
  for (unsigned char c : text) has_control |= c < 0x20 || c == 0x7F;

  Result<Url> ref = ParseUrlReference(text);
  Result<Url> abs = ParseAbsoluteUrl(text);
  if (has_control) {
    FuzzRequire(!ref.Ok() && !abs.Ok(), "control byte accepted");
  }
  if (abs.Ok()) {
    FuzzRequire(ref.Ok() && SameUrl(*ref, *abs),
                "absolute and reference parse differ");
    FuzzRequire(!abs->scheme.empty(), "absolute URL without scheme");
  }
  if (ref.Ok()) {
    const Url& url = *ref;
    std::string decoded;
    FuzzRequire(PercentDecode(url.raw_path, &decoded) && decoded == url.path,
                "path is not the decoded raw path");
    FuzzRequire(
        PercentDecode(url.EscapedPath(), &decoded) && decoded == url.path,
        "escaped path does not decode to the path");
    // The request URL's form: scheme, host, then a rooted or empty path.
    if ((url.scheme == "http" || url.scheme == "https") && !url.host.empty()) {
      Result<Url> again = ParseAbsoluteUrl(url.ToString());
      FuzzRequire(again.Ok() && SameUrl(*again, url),
                  "http URL text does not parse back to the URL");
    }
    CheckStrip(prefix, url.path);
  }
  CheckStrip(prefix, text);

  if (IsHostAndPort(text)) {
    Result<Url> url = ParseAbsoluteUrl("http://" + std::string(text) + "/a");
    FuzzRequire(url.Ok() && url->host == text && url->path == "/a",
                "host and port not taken whole as the host");
  }
  return 0;
}
