#pragma once
// A FastCGI 1.0 client for tests: it starts the built binary as a worker
// on a fresh listening socket, talks to it record by record and keeps
// every record that comes back. The encoding is written out here rather
// than shared with the server, so that a fault in the server's reading of
// the protocol cannot hide behind the same fault in the client.
//
// Every wait is bounded (poll with a timeout): a worker that hangs fails
// the test instead of stopping the suite.

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/unique_fd.h"

namespace folvane::testing::fcgi {

// Record types.
constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kAbortRequest = 2;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;
constexpr uint8_t kStderr = 7;
constexpr uint8_t kData = 8;
constexpr uint8_t kGetValues = 9;
constexpr uint8_t kGetValuesResult = 10;
constexpr uint8_t kUnknownType = 11;

// Roles and the BEGIN_REQUEST flag.
constexpr uint16_t kResponder = 1;
constexpr uint16_t kAuthorizer = 2;
constexpr uint16_t kFilter = 3;
constexpr uint8_t kKeepConn = 1;

// END_REQUEST protocol status.
constexpr uint8_t kRequestComplete = 0;
constexpr uint8_t kCantMpxConn = 1;
constexpr uint8_t kOverloaded = 2;
constexpr uint8_t kUnknownRole = 3;

// How long a read waits for the next byte before the test gives up.
constexpr int kReplyTimeoutMs = 10000;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One record: header (version 1, type, request id, content length,
// padding length, reserved), content, padding bytes.
std::string EncodeRecord(uint8_t type, uint16_t id, const std::string& content,
                         uint8_t padding = 0);
// Name-value pairs, each length in one byte below 128 and in four (high
// bit set) from 128 on. long_lengths writes four bytes for every length,
// as a client may.
std::string EncodePairs(const Pairs& pairs, bool long_lengths = false);
// The pairs of content; nothing when a length runs past the end.
std::optional<Pairs> DecodePairs(const std::string& content);
// BEGIN_REQUEST's eight bytes of content.
std::string BeginBody(uint16_t role, uint8_t flags);
// data as a stream of records of at most record_size content bytes each,
// closed by an empty record when close is true.
std::string EncodeStream(uint8_t type, uint16_t id, const std::string& data,
                         size_t record_size = 65535, uint8_t padding = 0,
                         bool close = true);

struct Record {
  uint8_t type = 0;
  uint16_t id = 0;
  std::string content;
};

// How a request is put into records.
struct RequestShape {
  uint16_t id = 1;
  uint16_t role = kResponder;
  bool keep_conn = false;
  size_t params_record_size = 65535;
  size_t stdin_record_size = 65535;
  uint8_t padding = 0;
  bool long_lengths = false;
  // Send the empty STDIN record that ends the body.
  bool close_stdin = true;
};

// BEGIN_REQUEST, PARAMS and STDIN records of one request.
std::string EncodeRequest(const std::map<std::string, std::string>& params,
                          const std::string& body,
                          const RequestShape& shape = {});

// Everything that came back for a request, up to its END_REQUEST or the
// end of the connection.
struct Reply {
  std::vector<Record> records;
  bool ended = false;  // END_REQUEST for the request arrived
  uint32_t app_status = 0;
  uint8_t protocol_status = 0xff;
  bool eof = false;         // the worker closed the connection first
  bool timed_out = false;   // nothing came for kReplyTimeoutMs
  bool bad_record = false;  // a header with a version other than 1

  // The joined content of every record of type for id.
  std::string Joined(uint8_t type, uint16_t id = 1) const;
  std::string Stdout(uint16_t id = 1) const { return Joined(kStdout, id); }
  std::string Stderr(uint16_t id = 1) const { return Joined(kStderr, id); }
  // An empty record of type for id came, and no record of that type after
  // it.
  bool StreamClosed(uint8_t type, uint16_t id = 1) const;
  // Every record's type and id, for a failure message.
  std::string Describe() const;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }

  // Writes bytes; with write_size > 0 in writes of that many bytes, a
  // short pause after each, so that the worker sees them apart.
  bool Send(const std::string& bytes, size_t write_size = 0);
  // The next record, or nothing at the end of the connection, a timeout
  // (*timed_out set) or a malformed header (*bad set).
  std::optional<Record> ReadRecord(int timeout_ms, bool* timed_out,
                                   bool* bad = nullptr);
  // Records until END_REQUEST for id, the end of the connection or a
  // timeout. Records for other ids are kept too.
  Reply ReadReply(uint16_t id = 1, int timeout_ms = kReplyTimeoutMs);
  // True when the worker closes the connection (end of stream or reset)
  // within timeout_ms, reading and dropping anything that comes first.
  bool WaitClosed(int timeout_ms = kReplyTimeoutMs);
  // EncodeRequest, Send and ReadReply in one.
  Reply Exchange(const std::map<std::string, std::string>& params,
                 const std::string& body = "", const RequestShape& shape = {},
                 size_t write_size = 0);
  void Close() { fd_.Close().IgnoreError(); }

 private:
  UniqueFd fd_;
  std::string buffered_;
};

// How a worker is started.
struct WorkerOptions {
  std::map<std::string, std::string> env;
  // Run as uid and gid 65534 (when the test runs as root).
  bool unprivileged = false;
  // Hand the socket as systemd does: descriptor 3, LISTEN_FDS=1 and
  // LISTEN_PID set to the worker's own pid (plus listen_pid_offset, to
  // name another process), standard input /dev/null.
  bool socket_activation = false;
  int listen_pid_offset = 0;
  // Listen on TCP at tcp_address (an IPv4 or IPv6 literal, port chosen by
  // the system) instead of a Unix socket.
  std::string tcp_address;
};

// The built binary running as a FastCGI worker (or supervisor) on a
// listening socket of its own. The worker's standard error goes to a file
// (StderrLog); its standard output to /dev/null. The destructor kills a
// worker still running.
class Worker {
 public:
  // dir: a directory for the socket and the log, which must outlive the
  // worker.
  Worker(const std::string& dir, WorkerOptions options);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // A new connection to the socket; invalid when connect fails.
  // source_address binds the client's end first (TCP only).
  Connection Connect(const std::string& source_address = "") const;
  // One request on a new connection.
  Reply Serve(const std::map<std::string, std::string>& params,
              const std::string& body = "", RequestShape shape = {}) const;
  // Signals the worker and waits a bounded while for it: its wait status,
  // or nothing when it did not exit in time (it is then killed).
  std::optional<int> Stop(int sig = SIGTERM, int timeout_ms = 10000);
  // Waits a bounded while for the worker to exit on its own.
  std::optional<int> WaitExit(int timeout_ms);
  // The live processes whose parent is the worker (FOLVANE_WORKERS).
  std::vector<pid_t> Children() const;
  std::string StderrLog() const;

 private:
  std::string dir_;
  std::string socket_path_;
  sockaddr_storage tcp_ = {};
  socklen_t tcp_len_ = 0;
  pid_t pid_ = -1;
};

// The number of open descriptors of pid; -1 when /proc cannot tell.
int DescriptorCount(pid_t pid);

}  // namespace folvane::testing::fcgi
