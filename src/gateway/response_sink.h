#pragma once
// ResponseSink: the CGI response on its way to the web server.
//
// The status is chosen once; the header block (status line, Content-Type by
// sniffing when none is set, fields sorted by name) is written once, at the
// first body write, and flushed at once so the web server has it complete
// before any body byte. Output passes through one 4096-byte buffer. The
// first output error is remembered and returned by every later write.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gateway/header_map.h"
#include "gateway/url.h"
#include "util/status.h"

namespace folvane {

// Where bytes go: standard output in production, a string in tests.
class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  virtual Status WriteAll(std::string_view data) = 0;
  // Copies length bytes of fd from offset straight to the channel. The
  // default reads and writes; a descriptor channel may use zero-copy calls.
  // Returns the bytes copied: fewer when the file ends early or a read of
  // it fails (the body then ends early). Only output failures are errors.
  virtual Result<int64_t> CopyFromFile(int fd, int64_t offset, int64_t length);
  // How many bytes that CopyFromFile sent may still wait in the channel as
  // references to the file's pages (a writer in place still changes them
  // there) once later ordinary writes have returned: 0 when CopyFromFile
  // copies; -1 when the channel cannot tell, so nothing that may change
  // should go through CopyFromFile.
  virtual int64_t ZeroCopyLag() const { return 0; }
};

// Writes to a file descriptor. A broken pipe kills the process by SIGPIPE
// unless the signal is ignored, in which case it is an ordinary error.
class FdChannel : public OutputChannel {
 public:
  FdChannel(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status WriteAll(std::string_view data) override;
  Result<int64_t> CopyFromFile(int fd, int64_t offset, int64_t length) override;
  // A pipe's capacity; -1 for anything else (a socket's buffers have no
  // such bound that a program can read).
  int64_t ZeroCopyLag() const override;

 private:
  int fd_;
  std::string name_;
};

class ResponseSink {
 public:
  // out: the response; warnings: where the double-status warning goes;
  // url: the request's URL, named in that warning. It must outlive the
  // sink; it is only turned into text when the warning is written.
  ResponseSink(OutputChannel& out, OutputChannel& warnings, const Url& url);
  ResponseSink(const ResponseSink&) = delete;
  ResponseSink& operator=(const ResponseSink&) = delete;

  HeaderMap& Headers() { return headers_; }
  // The first call records the code; later calls are ignored with a warning.
  void ChooseStatus(int code);
  // Writes body bytes (choosing 200 and writing the header block first when
  // needed; these bytes are the sniffing sample).
  Status Write(std::string_view data);
  // Writes body as the whole of the response body, with a Content-Length
  // of its size, so that the web server passes it on as it is instead of
  // framing it by guess (chunked or not, by the timing of the pipe). The
  // length is left out where the status carries no content (1xx, 204,
  // 304), and has no effect once the header block is out (a handler that
  // began its own response: the bytes are then appended to it). Errors as
  // for Write.
  Status WriteWhole(std::string_view body);
  // Sends length bytes of an open file from offset as body bytes, after the
  // header block and anything buffered. Zero-copy where the channel can.
  Result<int64_t> WriteFile(int fd, int64_t offset, int64_t length);
  // The output channel's ZeroCopyLag.
  int64_t ZeroCopyLag() const { return out_.ZeroCopyLag(); }
  // A zero-length write, then a flush. Called once by the gateway.
  Status Finish();

  // Runs before each write to the output channel, which may block for as
  // long as the web server does not read: a handler that holds what other
  // processes wait on (an open read of the state database keeps its log
  // from being emptied) lets go of it there.
  void SetBeforeOutput(std::function<void()> hook) {
    before_output_ = std::move(hook);
  }

  bool StatusChosen() const { return status_chosen_; }
  int StatusCode() const { return status_code_; }

 private:
  Status WriteHeader(std::string_view sample);
  Status Buffer(std::string_view data);
  Status Flush();

  OutputChannel& out_;
  OutputChannel& warnings_;
  std::function<void()> before_output_;
  const Url& url_;
  HeaderMap headers_;
  int status_code_ = 200;
  bool status_chosen_ = false;
  bool header_written_ = false;
  Status error_;
  char buf_[4096];
  size_t used_ = 0;
};

}  // namespace folvane
