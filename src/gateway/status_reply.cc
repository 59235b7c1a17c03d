#include "gateway/status_reply.h"

#include "gateway/reason_phrase.h"

namespace folvane {

void SendStatusReply(ResponseSink& sink, int code) {
  sink.ChooseStatus(code);
  if (code == 204) return;
  // Write errors are remembered by the sink and reported at its finish.
  sink.WriteWhole(ReasonPhrase(code)).IgnoreError();
}

}  // namespace folvane
