// PUT: the request body becomes the file at the path, whole or not at all.
//
// Everything that can refuse the request is judged before a byte of the
// body is read: the lock confirmation, a Content-Range (a partial update,
// which this server does not offer: taking the fragment for the whole file
// would destroy the rest of it), whether the path can hold a file, and
// If-Match / If-None-Match against the file as it is. The body then goes
// into a FileReplacement, which puts it in place only once all of it has
// arrived and reached the disk. A body that ends before the length the
// client announced is the client's fault (400); a write that fails is 405.
//
// Sync clients send X-OC-Mtime: SECONDS to keep the file's modification
// time from their side. The new file gets it before it takes the path, so
// that the Etag of the reply (and of every later look) is the file's as it
// then stands, and "X-OC-Mtime: accepted" says that it holds. A value that
// is not such a number is ignored, and the PUT goes on as without it.

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "dav/conditional.h"
#include "dav/dav_service.h"
#include "locking/lock_check.h"
#include "props/etag.h"
#include "store/file_replace.h"
#include "store/path_clean.h"

namespace folvane {
namespace {

// Bytes read from the body at a time: large enough that the copy is not
// dominated by system calls, small enough that memory stays flat.
constexpr size_t kBodyBlock = 256 * 1024;

// Copies the whole body into replacement. Returns the bytes copied, or the
// first read or write failure.
Result<int64_t> CopyBody(RequestBody& body, FileReplacement& replacement) {
  std::vector<char> buf(kBodyBlock);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = body.Read(buf.data(), buf.size());
    if (!n.Ok()) return n.Error();
    if (*n == 0) return total;
    Status s = replacement.Write(std::string_view(buf.data(), *n));
    if (!s.Ok()) return s;
    total += static_cast<int64_t>(*n);
  }
}

// If-None-Match: * (a list of tags promises nothing about a new file).
bool RequiresAbsence(const RequestRecord& request) {
  std::string_view value = request.Header("If-None-Match");
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return value == "*";
}

// The last second an HTTP date can name (9999-12-31 23:59:59 UTC): a later
// time could not be shown as getlastmodified.
constexpr int64_t kLatestMtime = 253402300799;

// X-OC-Mtime: whole seconds since the epoch, in plain decimal digits, from 0
// to kLatestMtime. A sign, a fraction, an exponent or anything beside the
// digits makes it unusable. Times before the epoch are refused with the
// sign: a sync client sends one for a file whose time it does not know
// (a clock that was never set), and keeping it would spread that fault.
std::optional<int64_t> RequestedMtime(const RequestRecord& request) {
  if (!request.headers.Has("X-OC-Mtime")) return std::nullopt;
  std::string_view value = request.Header("X-OC-Mtime");
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  if (value.empty() || value.front() < '0' || value.front() > '9') {
    return std::nullopt;
  }
  int64_t seconds = 0;
  auto [end, err] =
      std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (err != std::errc() || end != value.data() + value.size() ||
      seconds > kLatestMtime) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

HandlerResult HandlePut(const RequestContext& context,
                        const RequestRecord& request, RequestBody& body,
                        ResponseSink& sink) {
  // Its locks are held until the method returns, on every way out.
  ChangeTarget target = ConfirmChange(context, request);
  if (target.refusal.status != 0) return target.refusal;
  if (request.headers.Has("Content-Range")) {
    return {400, Status::InvalidInput("partial PUT is not supported")};
  }

  Result<FileReplacement> replacement =
      FileReplacement::Begin(context.store, target.path, 0666);
  if (!replacement.Ok()) {
    const Status& e = replacement.Error();
    return {e.Kind() == ErrorKind::NotFound ? 409 : 404, e};
  }
  std::optional<std::string> current;
  if (replacement->Existing()) current = ComputeETag(*replacement->Existing());
  if (!WriteConditionsHold(request, current)) {
    return {412, Status::InvalidInput("If-Match or If-None-Match failed")};
  }

  const std::optional<int64_t> mtime = RequestedMtime(request);
  if (mtime) replacement->SetModificationTime(*mtime);

  Result<int64_t> copied = CopyBody(body, *replacement);
  if (!copied.Ok()) return {405, copied.Error()};
  if (!request.body_length_unknown && *copied < request.content_length) {
    return {400, Status::InvalidInput("the body ended before its length")};
  }
  std::optional<EntryInfo> previous = replacement->Existing();
  // Read while the old file still stands at the path.
  ResourceIdentity was;
  if (context.dead_properties != nullptr && previous) {
    was = IdentityOf(context.store, target.path, *previous);
  }
  // If-None-Match: * promised that no file was there; one that another
  // request made since the look above must be kept, not replaced.
  const Placement placement = !previous && RequiresAbsence(request)
                                  ? Placement::OnlyIfAbsent
                                  : Placement::Replace;
  Result<EntryInfo> info = replacement->Commit(placement);
  if (!info.Ok()) {
    if (placement == Placement::OnlyIfAbsent &&
        info.Error().Kind() == ErrorKind::AlreadyExists) {
      return {412, info.Error()};
    }
    return {405, info.Error()};
  }
  // The new file takes the place of the old one, its properties with it.
  // The file is in place by now: the reply says so whatever happens to the
  // rows, and the store reports a failure itself.
  if (context.dead_properties != nullptr && previous) {
    context.dead_properties
        ->Adopt(CleanResourcePath(target.path), was,
                IdentityOf(context.store, target.path, *info))
        .IgnoreError();
  }
  sink.Headers().Set("Etag", ComputeETag(*info));
  // Only when the file holds the time: a file system may refuse it or keep
  // a coarser one, and a file of another owner cannot be given one.
  if (mtime && info->mtime_sec == *mtime && info->mtime_nsec == 0) {
    sink.Headers().Set("X-OC-Mtime", "accepted");
  }
  return {201, Status()};
}

}  // namespace folvane
