#include "gateway/response_sink.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gateway/field_text.h"
#include "gateway/reason_phrase.h"
#include "media/sniff.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

// CR and LF become spaces (no header injection through a value), then the
// ends are trimmed.
void AppendCleanValue(std::string* out, std::string_view v) {
  for (char c : TrimFieldSpace(v)) {
    out->push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

}  // namespace

Result<int64_t> OutputChannel::CopyFromFile(int fd, int64_t offset,
                                            int64_t length) {
  char buf[65536];
  int64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(length - done, static_cast<int64_t>(sizeof buf)));
    ssize_t n;
    do {
      n = ::pread(fd, buf, want, static_cast<off_t>(offset + done));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;  // a failed read ends the body early, like the end
    Status s = WriteAll(std::string_view(buf, static_cast<size_t>(n)));
    if (!s.Ok()) return s;
    done += n;
  }
  return done;
}

Status FdChannel::WriteAll(std::string_view data) {
  if (!WriteFully(fd_, data.data(), data.size())) {
    return ErrnoStatus(errno, "write", name_);
  }
  return Status();
}

// sendfile(2) moves the bytes inside the kernel (to a pipe, too, which is
// what a CGI program writes to). Its errors do not tell the input side from
// the output side, so on any failure the rest goes through the read/write
// copy, which tells them apart: a read failure ends the body early, a write
// failure is the output error. The output is the same bytes either way.
Result<int64_t> FdChannel::CopyFromFile(int fd, int64_t offset,
                                        int64_t length) {
  // Below the kernel's own per-call limit (0x7ffff000).
  constexpr int64_t kMaxChunk = int64_t{1} << 30;
  int64_t done = 0;
  while (done < length) {
    off_t pos = static_cast<off_t>(offset + done);
    size_t want = static_cast<size_t>(std::min(length - done, kMaxChunk));
    ssize_t n = ::sendfile(fd_, fd, &pos, want);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return done;  // the file ended early
    if (n < 0) break;
    done += n;
  }
  if (done == length) return done;
  Result<int64_t> rest =
      OutputChannel::CopyFromFile(fd, offset + done, length - done);
  if (!rest.Ok()) return rest;
  return done + *rest;
}

int64_t FdChannel::ZeroCopyLag() const {
  int size = ::fcntl(fd_, F_GETPIPE_SZ);
  return size < 0 ? -1 : static_cast<int64_t>(size);
}

ResponseSink::ResponseSink(OutputChannel& out, OutputChannel& warnings,
                           const Url& url)
    : out_(out), warnings_(warnings), url_(url) {}

void ResponseSink::ChooseStatus(int code) {
  if (status_chosen_) {
    warnings_
        .WriteAll("CGI attempted to write header twice on request for " +
                  url_.ToString())
        .IgnoreError();
    return;
  }
  status_chosen_ = true;
  status_code_ = code;
}

Status ResponseSink::WriteHeader(std::string_view sample) {
  header_written_ = true;
  if (!headers_.Has("Content-Type")) {
    headers_.Set("Content-Type", std::string(SniffContentType(sample)));
  }
  std::string block;
  block.reserve(256);
  block.append("Status: ").append(std::to_string(status_code_)).append(" ");
  block.append(ReasonPhrase(status_code_)).append("\r\n");
  for (const auto& [name, values] : headers_.Fields()) {
    if (!IsToken(name)) continue;
    for (const std::string& v : values) {
      block.append(name).append(": ");
      AppendCleanValue(&block, v);
      block.append("\r\n");
    }
  }
  block.append("\r\n");
  Status s = Buffer(block);
  if (!s.Ok()) return s;
  return Flush();
}

Status ResponseSink::Write(std::string_view data) {
  if (!error_.Ok()) return error_;
  if (!status_chosen_) {
    status_chosen_ = true;
    status_code_ = 200;
  }
  if (!header_written_) {
    Status s = WriteHeader(data);
    if (!s.Ok()) return s;
  }
  return Buffer(data);
}

Status ResponseSink::WriteWhole(std::string_view body) {
  const int code = status_chosen_ ? status_code_ : 200;
  const bool no_content = code < 200 || code == 204 || code == 304;
  if (!header_written_ && !no_content) {
    headers_.Set("Content-Length", std::to_string(body.size()));
  }
  return Write(body);
}

Status ResponseSink::Buffer(std::string_view data) {
  if (!error_.Ok()) return error_;
  if (data.size() > sizeof buf_ - used_) {
    Status s = Flush();
    if (!s.Ok()) return s;
    if (data.size() >= sizeof buf_) {
      // Larger than the buffer: straight through.
      if (before_output_) before_output_();
      error_ = out_.WriteAll(data);
      return error_;
    }
  }
  if (data.empty()) return Status();  // data() may be null
  std::memcpy(buf_ + used_, data.data(), data.size());
  used_ += data.size();
  return Status();
}

Status ResponseSink::Flush() {
  if (!error_.Ok()) return error_;
  if (used_ == 0) return Status();
  if (before_output_) before_output_();
  error_ = out_.WriteAll(std::string_view(buf_, used_));
  used_ = 0;
  return error_;
}

Result<int64_t> ResponseSink::WriteFile(int fd, int64_t offset,
                                        int64_t length) {
  Status s = Write(std::string_view());
  if (!s.Ok()) return s;
  s = Flush();
  if (!s.Ok()) return s;
  if (before_output_) before_output_();
  Result<int64_t> n = out_.CopyFromFile(fd, offset, length);
  if (!n.Ok()) error_ = n.Error();
  return n;
}

Status ResponseSink::Finish() {
  Status s = Write(std::string_view());
  if (!s.Ok()) return s;
  return Flush();
}

}  // namespace folvane
