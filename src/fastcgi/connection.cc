#include "fastcgi/connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace folvane {
namespace {

// Content per record: the largest multiple of 8 a record can carry, so a
// long stream needs no padding but at its end.
constexpr size_t kChunk = 65528;
// Output is gathered up to this size before it is sent: a small reply,
// its header block and the records that end the request then leave in one
// call.
constexpr size_t kOutputGather = 16384;
// What one read from the socket asks for.
constexpr size_t kReadSize = 65536 + 64;
// A TCP socket's send buffer, set explicitly so that the kernel does not
// grow it: the bound on what sendfile leaves queued must hold.
constexpr int kTcpSendBuffer = 256 * 1024;

constexpr char kZeros[8] = {};

std::string EndRequestBody(uint32_t app_status, uint8_t protocol_status) {
  std::string b(8, '\0');
  b[0] = static_cast<char>(app_status >> 24);
  b[1] = static_cast<char>((app_status >> 16) & 0xff);
  b[2] = static_cast<char>((app_status >> 8) & 0xff);
  b[3] = static_cast<char>(app_status & 0xff);
  b[4] = static_cast<char>(protocol_status);
  return b;
}

int64_t LagOf(int fd) {
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 &&
      addr.ss_family != AF_UNIX) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTcpSendBuffer,
                 sizeof kTcpSendBuffer);
  }
  int size = 0;
  socklen_t size_len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &size_len) != 0) {
    return -1;
  }
  // The buffer as the kernel counts it (it doubles what is set), and one
  // record that may be on its way past it.
  return static_cast<int64_t>(size) + static_cast<int64_t>(kChunk);
}

}  // namespace

FcgiConnection::FcgiConnection(UniqueFd socket, const sigset_t* idle_mask)
    : socket_(std::move(socket)), idle_mask_(idle_mask) {
  zero_copy_lag_ = LagOf(socket_.Get());
}

Status FcgiConnection::Fail(std::string message) {
  return Status(ErrorKind::IoError, "fastcgi: " + message);
}

bool FcgiConnection::Fill(bool wait, bool idle) {
  if (broken_ || peer_closed_) return false;
  if (wait && idle && idle_mask_ != nullptr) {
    struct pollfd pfd = {socket_.Get(), POLLIN, 0};
    if (::ppoll(&pfd, 1, nullptr, idle_mask_) < 0) {
      if (errno == EINTR) {
        interrupted_ = true;
      } else {
        broken_ = true;
      }
      return false;
    }
  }
  auto [space, room] = reader_.Space(kReadSize);
  ssize_t n;
  do {
    n = ::recv(socket_.Get(), space, room, wait ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    broken_ = true;
    return false;
  }
  if (n == 0) {
    peer_closed_ = true;
    return false;
  }
  reader_.Commit(static_cast<size_t>(n));
  return true;
}

FcgiConnection::Next FcgiConnection::NextRequest() {
  params_.clear();
  params_bytes_.clear();
  aborted_ = false;
  stdin_ended_ = false;
  stderr_used_ = false;
  stdin_left_ = {};
  active_ = false;
  bool begun = false;
  for (;;) {
    if (broken_) return Next::kClosed;
    FcgiRecord r;
    Result<bool> got = reader_.Next(&r);
    if (!got.Ok()) {
      broken_ = true;
      return Next::kClosed;
    }
    if (!*got) {
      // Only between requests of a kept connection is it idle: a new
      // connection may already carry a request, and once one has begun it
      // is served even if a stop is asked for meanwhile.
      if (!Fill(true, !begun && served_)) {
        if (interrupted_) {
          interrupted_ = false;
          return Next::kInterrupted;
        }
        return Next::kClosed;
      }
      continue;
    }
    if (!begun && r.request_id != 0 &&
        r.type == static_cast<uint8_t>(FcgiType::kBeginRequest)) {
      if (r.content.size() < 8) {
        broken_ = true;
        return Next::kClosed;
      }
      const auto* b = reinterpret_cast<const unsigned char*>(r.content.data());
      const uint16_t role = static_cast<uint16_t>((b[0] << 8) | b[1]);
      if (role != kFcgiRoleResponder) {
        out_.append(FcgiRecordBytes(static_cast<uint8_t>(FcgiType::kEndRequest),
                                    r.request_id,
                                    EndRequestBody(0, kFcgiUnknownRole)));
        if (!FlushOutput()) return Next::kClosed;
        if ((b[2] & kFcgiKeepConn) == 0) return Next::kClosed;
        continue;
      }
      request_id_ = r.request_id;
      keep_ = (b[2] & kFcgiKeepConn) != 0;
      active_ = true;
      begun = true;
      continue;
    }
    if (begun && r.request_id == request_id_) {
      if (r.type == static_cast<uint8_t>(FcgiType::kParams)) {
        if (!r.content.empty()) {
          if (params_bytes_.size() + r.content.size() > kFcgiMaxParamsBytes) {
            broken_ = true;
            return Next::kClosed;
          }
          params_bytes_.append(r.content);
          continue;
        }
        Status parsed = ParseFcgiPairs(
            params_bytes_, [&](std::string_view name, std::string_view value) {
              // As in an environment, the first entry of a name counts.
              params_.emplace(std::string(name), std::string(value));
            });
        params_bytes_.clear();
        if (!parsed.Ok()) {
          broken_ = true;
          return Next::kClosed;
        }
        served_ = true;
        return Next::kRequest;
      }
      if (r.type == static_cast<uint8_t>(FcgiType::kAbortRequest)) {
        // Aborted before it could start: nothing to undo.
        aborted_ = true;
        EndRequest(0);
        aborted_ = false;
        params_bytes_.clear();
        begun = false;
        continue;
      }
    }
    HandleAside(r);
  }
}

void FcgiConnection::HandleAside(const FcgiRecord& record) {
  if (record.request_id == 0) {
    if (record.type == static_cast<uint8_t>(FcgiType::kGetValues)) {
      std::string answer;
      ParseFcgiPairs(record.content, [&](std::string_view name,
                                         std::string_view) {
        if (name == "FCGI_MAX_CONNS") {
          AppendFcgiPair(&answer, name, kFcgiMaxConnsValue);
        } else if (name == "FCGI_MAX_REQS") {
          AppendFcgiPair(&answer, name, kFcgiMaxReqsValue);
        } else if (name == "FCGI_MPXS_CONNS") {
          AppendFcgiPair(&answer, name, "0");
        }
      }).IgnoreError();  // a malformed query gets the names read so far
      if (answer.size() > kFcgiMaxContent) answer.clear();
      out_.append(FcgiRecordBytes(
          static_cast<uint8_t>(FcgiType::kGetValuesResult), 0, answer));
    } else {
      std::string body(8, '\0');
      body[0] = static_cast<char>(record.type);
      out_.append(FcgiRecordBytes(static_cast<uint8_t>(FcgiType::kUnknownType),
                                  0, body));
    }
    FlushOutput();
    return;
  }
  if (record.type == static_cast<uint8_t>(FcgiType::kBeginRequest)) {
    // One request at a time: any other is refused at once.
    out_.append(FcgiRecordBytes(static_cast<uint8_t>(FcgiType::kEndRequest),
                                record.request_id,
                                EndRequestBody(0, kFcgiCantMpxConn)));
    FlushOutput();
    return;
  }
  if (record.type == static_cast<uint8_t>(FcgiType::kAbortRequest) && active_ &&
      record.request_id == request_id_) {
    aborted_ = true;
  }
  // Anything else (a late record of a request that has ended, DATA) is
  // dropped.
}

Result<size_t> FcgiConnection::ReadStdin(char* buf, size_t len) {
  for (;;) {
    if (!stdin_left_.empty()) {
      const size_t n = std::min(len, stdin_left_.size());
      std::memcpy(buf, stdin_left_.data(), n);
      stdin_left_.remove_prefix(n);
      return n;
    }
    if (!active_ || stdin_ended_) return size_t{0};
    if (aborted_) return Fail("the web server aborted the request");
    FcgiRecord r;
    Result<bool> got = reader_.Next(&r);
    if (!got.Ok()) {
      broken_ = true;
      return got.Error();
    }
    if (!*got) {
      if (!Fill(true, false)) {
        // A body whose stream never ended is cut short, and taking it for
        // the whole would store a truncated file as if it were complete.
        return Fail(peer_closed_ ? "the connection closed within a body"
                                 : "reading a body failed");
      }
      continue;
    }
    if (r.request_id == request_id_ &&
        r.type == static_cast<uint8_t>(FcgiType::kStdin)) {
      if (r.content.empty()) {
        stdin_ended_ = true;
        return size_t{0};
      }
      stdin_left_ = r.content;
      continue;
    }
    HandleAside(r);
  }
}

void FcgiConnection::Poll() {
  // A record handed to the body must stay where it is until it is read.
  if (!stdin_left_.empty() || broken_ || peer_closed_) return;
  if (!Fill(false, false)) return;
  for (;;) {
    FcgiRecord r;
    Result<bool> got = reader_.Next(&r);
    if (!got.Ok()) {
      broken_ = true;
      return;
    }
    if (!*got) return;
    if (r.request_id == request_id_ &&
        r.type == static_cast<uint8_t>(FcgiType::kStdin)) {
      if (r.content.empty()) {
        stdin_ended_ = true;
        continue;
      }
      stdin_left_ = r.content;
      return;
    }
    HandleAside(r);
  }
}

bool FcgiConnection::SendPieces(const struct iovec* pieces, int count,
                                int flags) {
  // Room for the gathered output in front of the pieces.
  struct iovec iov[66];
  int n = 0;
  if (!out_.empty()) iov[n++] = {out_.data(), out_.size()};
  for (int i = 0; i < count && n < 66; ++i) {
    if (pieces[i].iov_len > 0) iov[n++] = pieces[i];
  }
  int first = 0;
  while (first < n) {
    struct msghdr msg = {};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(n - first);
    ssize_t sent = ::sendmsg(socket_.Get(), &msg, flags | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      out_.clear();
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  out_.clear();
  return true;
}

bool FcgiConnection::FlushOutput(int flags) {
  if (out_.empty()) return !broken_;
  if (broken_) {
    out_.clear();
    return false;
  }
  return SendPieces(nullptr, 0, flags);
}

void FcgiConnection::BufferRecords(FcgiType stream, std::string_view data) {
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kChunk);
    out_.append(
        FcgiRecordBytes(static_cast<uint8_t>(stream), request_id_, piece));
    data.remove_prefix(piece.size());
  }
}

Status FcgiConnection::Write(FcgiType stream, std::string_view data) {
  if (broken_) return Fail("the connection to the web server is gone");
  if (aborted_) return Fail("the web server aborted the request");
  if (data.empty()) return Status();
  if (stream == FcgiType::kStderr) stderr_used_ = true;
  if (out_.size() + data.size() + 2 * kFcgiHeaderSize <= kOutputGather) {
    BufferRecords(stream, data);
    return Status();
  }
  // Only when something is to be sent: an abort that has arrived means
  // nothing more is wanted.
  Poll();
  if (aborted_) return Fail("the web server aborted the request");
  if (broken_) return Fail("the connection to the web server is gone");
  // Large: the records' headers and padding around the caller's bytes,
  // sent with what was gathered, without copying the bytes.
  while (!data.empty()) {
    constexpr int kRecordsPerCall = 21;  // three pieces each, under 66
    std::string headers[kRecordsPerCall];
    struct iovec pieces[3 * kRecordsPerCall];
    int count = 0;
    for (int i = 0; i < kRecordsPerCall && !data.empty(); ++i) {
      const std::string_view piece = data.substr(0, kChunk);
      const size_t pad = FcgiPadding(piece.size());
      headers[i] = FcgiHeader(static_cast<uint8_t>(stream), request_id_,
                              piece.size(), pad);
      pieces[count++] = {headers[i].data(), headers[i].size()};
      pieces[count++] = {const_cast<char*>(piece.data()), piece.size()};
      pieces[count++] = {const_cast<char*>(kZeros), pad};
      data.remove_prefix(piece.size());
    }
    if (!SendPieces(pieces, count, 0)) {
      return Fail("writing to the web server failed");
    }
  }
  return Status();
}

Result<int64_t> FcgiConnection::SendFile(int fd, int64_t offset,
                                         int64_t length) {
  if (broken_) return Fail("the connection to the web server is gone");
  int64_t done = 0;
  while (done < length) {
    Poll();
    if (aborted_) return Fail("the web server aborted the request");
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(length - done, static_cast<int64_t>(kChunk)));
    const size_t pad = FcgiPadding(n);
    std::string header = FcgiHeader(static_cast<uint8_t>(FcgiType::kStdout),
                                    request_id_, n, pad);
    struct iovec h = {header.data(), header.size()};
    if (!SendPieces(&h, 1, MSG_MORE)) {
      return Fail("writing to the web server failed");
    }
    size_t sent = 0;
    while (sent < n) {
      off_t pos = static_cast<off_t>(offset + done + sent);
      ssize_t k = ::sendfile(socket_.Get(), fd, &pos, n - sent);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      sent += static_cast<size_t>(k);
    }
    // sendfile does not tell a short file from a failing socket: the rest
    // of the record goes by read and send, which do.
    while (sent < n) {
      char buf[16384];
      const size_t want = std::min(sizeof buf, n - sent);
      ssize_t k;
      do {
        k = ::pread(fd, buf, want, static_cast<off_t>(offset + done + sent));
      } while (k < 0 && errno == EINTR);
      if (k <= 0) {
        // The record promised bytes the file no longer has. Only a broken
        // connection tells the web server that the body fell short.
        broken_ = true;
        socket_.Close().IgnoreError();
        return done + static_cast<int64_t>(sent);
      }
      struct iovec p = {buf, static_cast<size_t>(k)};
      if (!SendPieces(&p, 1, MSG_MORE)) {
        return Fail("writing to the web server failed");
      }
      sent += static_cast<size_t>(k);
    }
    if (pad > 0) out_.append(kZeros, pad);
    done += static_cast<int64_t>(n);
  }
  return done;
}

void FcgiConnection::EndRequest(uint32_t app_status) {
  if (!active_) return;
  active_ = false;
  if (!broken_) {
    out_.append(FcgiRecordBytes(static_cast<uint8_t>(FcgiType::kStdout),
                                request_id_, {}));
    if (stderr_used_) {
      out_.append(FcgiRecordBytes(static_cast<uint8_t>(FcgiType::kStderr),
                                  request_id_, {}));
    }
    out_.append(FcgiRecordBytes(
        static_cast<uint8_t>(FcgiType::kEndRequest), request_id_,
        EndRequestBody(app_status, kFcgiRequestComplete)));
    FlushOutput();
  }
  // What is left of the body must not be taken for the next request's,
  // which may carry the same id; and closing a socket with unread bytes
  // resets it, which can cost the web server the reply.
  if (!broken_ && !aborted_ && !stdin_ended_) {
    active_ = true;
    char buf[16384];
    for (;;) {
      Result<size_t> n = ReadStdin(buf, sizeof buf);
      if (!n.Ok() || *n == 0) break;
    }
    active_ = false;
  }
  stdin_left_ = {};
  if (!keep_ || broken_) {
    broken_ = true;
    socket_.Close().IgnoreError();
  }
}

Result<int64_t> FcgiStream::CopyFromFile(int fd, int64_t offset,
                                         int64_t length) {
  if (stream_ != FcgiType::kStdout) {
    return OutputChannel::CopyFromFile(fd, offset, length);
  }
  return c_.SendFile(fd, offset, length);
}

int64_t FcgiStream::ZeroCopyLag() const {
  return stream_ == FcgiType::kStdout ? c_.ZeroCopyLag() : 0;
}

}  // namespace folvane
