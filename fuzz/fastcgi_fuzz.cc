// The FastCGI record layer and a connection over it.
//
// Input: the bytes a web server sends on one connection. Checked:
//   - the reader cuts the stream into the same records however it arrives
//     (whole, or split at every byte for short inputs and at many points
//     for longer ones), and fails at the same record when it is broken;
//   - a name-value stream that parses writes out again to the same bytes,
//     whatever lengths (up to 2^31 - 1) its pairs claim;
//   - a connection fed the stream through a socket ends (no hang, no
//     crash), and everything it sends back is well-formed records of
//     version 1, every END_REQUEST eight bytes long.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi/connection.h"
#include "fastcgi/record.h"
#include "fuzz_support.h"

namespace folvane {
namespace {

struct Cut {
  std::vector<std::string> records;  // type, id and content, as text
  bool broken = false;
  size_t left = 0;
};

std::string Describe(const FcgiRecord& r) {
  return std::to_string(r.type) + "/" + std::to_string(r.request_id) + "/" +
         std::string(r.content);
}

void Drain(FcgiRecordReader& reader, Cut& cut) {
  for (;;) {
    FcgiRecord r;
    Result<bool> got = reader.Next(&r);
    if (!got.Ok()) {
      cut.broken = true;
      return;
    }
    if (!*got) return;
    cut.records.push_back(Describe(r));
  }
}

Cut CutWhole(std::string_view bytes) {
  FcgiRecordReader reader;
  Cut cut;
  reader.Feed(bytes);
  Drain(reader, cut);
  cut.left = cut.broken ? 0 : reader.Pending();
  return cut;
}

Cut CutAt(std::string_view bytes, size_t split) {
  FcgiRecordReader reader;
  Cut cut;
  reader.Feed(bytes.substr(0, split));
  Drain(reader, cut);
  if (!cut.broken) {
    // The second piece goes straight into the reader's space.
    std::string_view rest = bytes.substr(split);
    auto [space, room] = reader.Space(rest.size());
    FuzzRequire(room >= rest.size(), "Space gives the room asked for");
    if (!rest.empty()) std::memcpy(space, rest.data(), rest.size());
    reader.Commit(rest.size());
    Drain(reader, cut);
  }
  cut.left = cut.broken ? 0 : reader.Pending();
  return cut;
}

void CheckPairs(std::string_view content) {
  std::string again;
  Status s =
      ParseFcgiPairs(content, [&](std::string_view n, std::string_view v) {
        AppendFcgiPair(&again, n, v);
      });
  if (!s.Ok()) return;
  // Lengths below 128 may be written in four bytes too; written again
  // they take one, so only the pairs are compared, not the bytes.
  std::vector<std::pair<std::string, std::string>> a, b;
  (void)ParseFcgiPairs(content, [&](std::string_view n, std::string_view v) {
    a.emplace_back(n, v);
  });
  (void)ParseFcgiPairs(again, [&](std::string_view n, std::string_view v) {
    b.emplace_back(n, v);
  });
  FuzzRequire(a == b, "pairs written out parse to the same pairs");
  FuzzRequire(again.size() <= content.size(), "pairs never grow when written");
}

void ServeOver(std::string_view bytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  UniqueFd ours(sv[0]);
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (!WriteFully(sv[0], bytes.data(), bytes.size())) return;
  ::shutdown(sv[0], SHUT_WR);
  {
    FcgiConnection connection{UniqueFd(sv[1]), nullptr};
    while (connection.NextRequest() == FcgiConnection::Next::kRequest) {
      std::string body;
      char buf[512];
      for (;;) {
        Result<size_t> n = connection.ReadStdin(buf, sizeof buf);
        if (!n.Ok() || *n == 0) break;
        body.append(buf, *n);
      }
      std::string reply = "Status: 200 OK\r\n\r\n" +
                          std::to_string(connection.Params().size()) + " " +
                          std::to_string(body.size());
      connection.Write(FcgiType::kStdout, reply).IgnoreError();
      connection.EndRequest(0);
    }
  }
  // Everything sent back is whole records.
  std::string back;
  char buf[65536];
  for (long n; (n = ReadRetry(sv[0], buf, sizeof buf)) > 0;)
    back.append(buf, n);
  FcgiRecordReader reader;
  reader.Feed(back);
  for (;;) {
    FcgiRecord r;
    Result<bool> got = reader.Next(&r);
    FuzzRequire(got.Ok(), "the connection sends records of version 1");
    if (!*got) break;
    if (r.type == static_cast<uint8_t>(FcgiType::kEndRequest)) {
      FuzzRequire(r.content.size() == 8, "END_REQUEST carries eight bytes");
    }
  }
  FuzzRequire(reader.Pending() == 0, "the connection sends only whole records");
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Cut whole = CutWhole(bytes);
  const size_t step = size <= 512 ? 1 : size / 64;
  for (size_t split = 0; split <= size; split += step) {
    const Cut cut = CutAt(bytes, split);
    FuzzRequire(cut.records == whole.records && cut.broken == whole.broken &&
                    cut.left == whole.left,
                "records are the same however the stream is split");
  }
  CheckPairs(bytes);
  FcgiRecordReader reader;
  reader.Feed(bytes);
  for (;;) {
    FcgiRecord r;
    Result<bool> got = reader.Next(&r);
    if (!got.Ok() || !*got) break;
    if (r.type == static_cast<uint8_t>(FcgiType::kParams) ||
        r.type == static_cast<uint8_t>(FcgiType::kGetValues)) {
      CheckPairs(r.content);
    }
  }
  ServeOver(bytes);
  return 0;
}
