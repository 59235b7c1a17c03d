#pragma once
// An OutputChannel that keeps what is written in a string, for comparing
// response bytes exactly. With fail_after set, a write that would take the
// total past that many bytes fails instead (a broken pipe).

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "gateway/response_sink.h"
#include "util/status.h"

namespace folvane {

class CaptureChannel : public OutputChannel {
 public:
  Status WriteAll(std::string_view data) override {
    ++writes;
    if (data.size() > fail_after - std::min(fail_after, text.size())) {
      return Status(ErrorKind::IoError, "write capture: broken pipe", 32);
    }
    text.append(data);
    return Status();
  }

  std::string text;
  int writes = 0;
  size_t fail_after = std::numeric_limits<size_t>::max();
};

}  // namespace folvane
