#pragma once
// FcgiConnection: one connection from the web server, carrying one request
// at a time (the responder says it multiplexes nothing).
//
// NextRequest waits for a BEGIN_REQUEST and its parameters, answering
// management records on the way. While the request runs, the connection is
// its body (STDIN records, through StdinSource) and its two output streams
// (STDOUT and STDERR records, through FcgiStream); EndRequest closes them
// and sends END_REQUEST. Records that arrive meanwhile are handled as they
// come: GET_VALUES answered, a BEGIN_REQUEST of another id refused with
// CANT_MPX_CONN, an ABORT_REQUEST ends the request's body and output.
//
// The reply goes out in records of at most 65,528 bytes (a multiple of 8,
// so that only the last of a stream needs padding); a file's bytes go by
// sendfile straight from the page cache between record headers.

#include <signal.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fastcgi/record.h"
#include "gateway/request_record.h"
#include "gateway/response_sink.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace folvane {

// Answers of GET_VALUES: this process serves one connection at a time, one
// request on it.
inline constexpr std::string_view kFcgiMaxConnsValue = "1";
inline constexpr std::string_view kFcgiMaxReqsValue = "1";

// The largest PARAMS stream taken: a web server's request header block is
// far smaller, so a longer one is a broken peer, not a request.
inline constexpr size_t kFcgiMaxParamsBytes = size_t{1} << 20;

class FcgiConnection {
 public:
  // idle_mask: the signal mask under which the connection waits for a
  // request (the worker's stop signals unblocked there, and only there);
  // null to wait with the mask as it is.
  FcgiConnection(UniqueFd socket, const sigset_t* idle_mask);

  enum class Next {
    kRequest,      // a request has begun: Params(), body and output are its
    kClosed,       // the connection ended (closed, broken, or not kept)
    kInterrupted,  // a signal came while waiting between requests
  };
  Next NextRequest();

  // The parameters of the current request, as a CGI environment.
  const EnvMap& Params() const { return params_; }

  // The current request's STDIN stream: 0 at its end, at an abort or when
  // the connection ended.
  Result<size_t> ReadStdin(char* buf, size_t len);

  // Appends data to the current request's STDOUT or STDERR stream.
  Status Write(FcgiType stream, std::string_view data);
  // length bytes of fd from offset on STDOUT; fewer when the file ends
  // early, which breaks the connection (its record promised the bytes).
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t length);
  // Bytes that SendFile handed over may wait in the socket's queue as
  // references to the file's pages: at most this many.
  int64_t ZeroCopyLag() const { return zero_copy_lag_; }

  // Closes the request's streams and sends END_REQUEST with app_status.
  // The connection then waits for another request if the web server asked
  // to keep it, and is closed otherwise.
  void EndRequest(uint32_t app_status);

  // The web server aborted the current request.
  bool Aborted() const { return aborted_; }
  // True once the connection is of no further use.
  bool Broken() const { return broken_; }

 private:
  // Reads what has arrived (waiting for it when wait is set, under the
  // idle mask when idle is set); false at the end of the connection, an
  // error, or a signal while idle (interrupted_ is then set).
  bool Fill(bool wait, bool idle);
  // Handles a record that is not the current request's PARAMS or STDIN.
  void HandleAside(const FcgiRecord& record);
  // Takes in whatever has arrived without waiting, handling records up to
  // the first STDIN one of the current request (which its body reads).
  void Poll();
  // Sends buffered output, then the given pieces, in one call where it
  // can; false (and broken_) when the connection fails.
  bool SendPieces(const struct iovec* pieces, int count, int flags);
  bool FlushOutput(int flags = 0);
  // Appends the records of data on stream to the output buffer.
  void BufferRecords(FcgiType stream, std::string_view data);
  Status Fail(std::string message);

  UniqueFd socket_;
  const sigset_t* idle_mask_;
  FcgiRecordReader reader_;
  EnvMap params_;
  std::string params_bytes_;
  uint16_t request_id_ = 0;
  bool active_ = false;
  bool keep_ = false;
  bool aborted_ = false;
  bool broken_ = false;
  bool interrupted_ = false;
  bool peer_closed_ = false;
  bool stdin_ended_ = false;
  bool stderr_used_ = false;
  // A request has been served on this connection.
  bool served_ = false;
  // The part of the current STDIN record not yet read by the body.
  std::string_view stdin_left_;
  // Output waiting to go out with the next send (small writes and the
  // records that close a request go together).
  std::string out_;
  int64_t zero_copy_lag_ = 0;
};

// The connection's STDIN stream as a request body.
class StdinSource : public BodySource {
 public:
  explicit StdinSource(FcgiConnection& connection) : c_(connection) {}
  Result<size_t> Read(char* buf, size_t len) override {
    return c_.ReadStdin(buf, len);
  }

 private:
  FcgiConnection& c_;
};

// One of the request's output streams as the sink's channel.
class FcgiStream : public OutputChannel {
 public:
  FcgiStream(FcgiConnection& connection, FcgiType stream)
      : c_(connection), stream_(stream) {}
  Status WriteAll(std::string_view data) override {
    return c_.Write(stream_, data);
  }
  Result<int64_t> CopyFromFile(int fd, int64_t offset, int64_t length) override;
  int64_t ZeroCopyLag() const override;

 private:
  FcgiConnection& c_;
  FcgiType stream_;
};

}  // namespace folvane
