#pragma once
// Runs one request through DavService::Serve over a directory, the way the
// gateway does, and keeps the CGI output. The body is served from an
// unnamed in-memory file, so a test can hand any number of bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "dav/dav_service.h"
#include "locking/memory_lock_table.h"
#include "testing/capture_channel.h"

namespace folvane::testing {

struct DavReply {
  int status = 0;        // of the "Status:" line; 200 when there is none
  std::string out;       // the whole CGI response
  std::string warnings;  // what the sink wrote to standard error
};

class DavHarness {
 public:
  // root and prefix as the environment would give them. The clock is fixed
  // unless a test passes another; dead_properties, when given, is the store
  // of properties that clients set.
  DavHarness(std::string root, std::string prefix,
             LockInstant (*clock)() = FixedClock,
             DeadPropertyStore* dead_properties = nullptr)
      : store_(root),
        locks_(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(
                clock().time_since_epoch())
                .count())),
        service_(std::move(prefix), store_, locks_, clock, dead_properties) {}

  // Serves request with body as its content (content_length is set from
  // it unless the request has one already). fail_after: bytes the output
  // takes before it fails like a broken pipe.
  DavReply Run(RequestRecord request, std::string_view body = "",
               size_t fail_after = std::numeric_limits<size_t>::max()) {
    if (request.content_length == 0) {
      request.content_length = static_cast<int64_t>(body.size());
    }
    UniqueFd fd(::memfd_create("body", MFD_CLOEXEC));
    EXPECT_TRUE(fd.Valid());
    EXPECT_TRUE(WriteFully(fd.Get(), body.data(), body.size()));
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_SET), 0);
    FdBodySource input(fd.Get());
    RequestBody request_body = BodyOf(request, input);
    CaptureChannel out, warnings;
    out.fail_after = fail_after;
    ResponseSink sink(out, warnings, request.url);
    service_.Serve(request, request_body, sink);
    sink.Finish().IgnoreError();
    DavReply reply{200, out.text, warnings.text};
    if (out.text.rfind("Status: ", 0) == 0) {
      reply.status = std::atoi(out.text.c_str() + 8);
    }
    return reply;
  }

  // A request with the method, decoded URL path and header fields given.
  static RequestRecord Request(
      std::string method, std::string path,
      const std::map<std::string, std::string>& headers = {}) {
    RequestRecord r;
    r.method = std::move(method);
    r.protocol = "HTTP/1.1";
    r.proto_major = 1;
    r.proto_minor = 1;
    r.url.path = std::move(path);
    for (const auto& [name, value] : headers) r.headers.Set(name, value);
    return r;
  }

  // 2023-11-14 22:13:20 UTC.
  static LockInstant FixedClock() {
    return LockInstant(std::chrono::seconds(1700000000));
  }

  DirectoryStore& Store() { return store_; }
  LockTable& Locks() { return locks_; }

 private:
  DirectoryStore store_;
  MemoryLockTable locks_;
  DavService service_;
};

}  // namespace folvane::testing
