#include "gateway/handler.h"

#include "gateway/reason_phrase.h"

namespace folvane {

std::optional<std::string> StripPrefix(std::string_view prefix,
                                       std::string_view url_path) {
  if (prefix.empty()) return std::string(url_path);
  if (url_path.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(url_path.substr(prefix.size()));
}

void SendStatusReply(ResponseSink& sink, int code) {
  sink.ChooseStatus(code);
  if (code == 204) return;
  // Write errors are remembered by the sink and reported at its finish.
  sink.Write(ReasonPhrase(code)).IgnoreError();
}

}  // namespace folvane
