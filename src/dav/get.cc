// GET, HEAD and POST: one handler. The order of the steps matters to
// clients: the entity tag and date are set before the preconditions so that
// 304 and 412 carry them; the content type is found before the size so that
// sniffing and the size both work from the same open handle; and the size
// and ranges are fixed before the header block, which promises an exact
// Content-Length even if the file changes while it is sent.
//
// The body is never held in memory: it goes from the file to the output by
// ResponseSink::WriteFile, which may copy in the kernel, and its end through
// one buffer, the last piece only while the file is unchanged
// (SendFileBytes).

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dav/byteranges.h"
#include "dav/collection_page.h"
#include "dav/conditional.h"
#include "dav/dav_service.h"
#include "dav/range.h"
#include "gateway/http_date.h"
#include "gateway/url_prefix.h"
#include "media/content_type.h"
#include "props/etag.h"

namespace folvane {
namespace {

constexpr char kSeekFailed[] = "seeker can't seek";

// The plain-text reply of 416 and 500. The body is written for HEAD too,
// with its own Content-Length: it is the reply a GET would get.
HandlerResult SendErrorForm(ResponseSink& sink, int code,
                            std::string_view message) {
  sink.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  sink.Headers().Set("X-Content-Type-Options", "nosniff");
  sink.ChooseStatus(code);
  std::string body(message);
  body.push_back('\n');
  // Output failures are remembered by the sink and reported at its finish.
  sink.WriteWhole(body).IgnoreError();
  return {0, Status()};
}

// Bytes read and sent at a time where the body is copied (below).
constexpr size_t kBodyChunk = 256 * 1024;

// Whether the open file still is what the reply's header block described.
// A rename (as PUT does) never changes an open file, but a writer in place
// does: another program, or a PUT through a link or to a file with several
// names. Every such write moves the modification time.
bool Unchanged(StoreFile& file, const EntryInfo& promised) {
  Result<EntryInfo> now = file.Examine();
  return now.Ok() && now->size == promised.size &&
         now->mtime_sec == promised.mtime_sec &&
         now->mtime_nsec == promised.mtime_nsec;
}

// Copies length bytes from the file's current position to the sink; the
// last piece (at most kBodyChunk) only if the file is still unchanged once
// everything before it was read. False when it stopped short.
bool CopyBytes(ResponseSink& sink, StoreFile& file, int64_t length,
               const EntryInfo& promised) {
  std::vector<char> buf(
      static_cast<size_t>(std::min<int64_t>(length, kBodyChunk)));
  int64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    size_t got = 0;
    while (got < want) {
      Result<size_t> n = file.Read(buf.data() + got, want - got);
      if (!n.Ok() || *n == 0) return false;  // ends the body early
      got += *n;
    }
    if (done + static_cast<int64_t>(got) == length &&
        !Unchanged(file, promised)) {
      return false;
    }
    if (!sink.Write(std::string_view(buf.data(), got)).Ok()) return false;
    done += static_cast<int64_t>(got);
  }
  return true;
}

// True when the whole promised length went out; false when the file ended
// early, changed while it was sent, or the output failed (the sink keeps an
// output error).
//
// A client must never take a mix of two versions for the file. A change is
// caught by the check before the last piece, which then stays unsent: the
// body falls short of its Content-Length, and the web server and client see
// a failed transfer. Copied bytes are fixed once read, but the kernel's
// zero-copy hands the output references to the file's pages, which a
// writer in place still changes while they wait there. So the bulk goes by
// zero-copy, and then enough is copied behind it that every referenced page
// has been taken by the reader before the check.
bool SendFileBytes(ResponseSink& sink, StoreFile& file, const ByteRange& r,
                   const EntryInfo& promised) {
  const int64_t lag = sink.ZeroCopyLag();
  const int64_t copied =
      lag < 0 ? r.length
              : std::min(r.length, lag + static_cast<int64_t>(kBodyChunk));
  const int64_t bulk = r.length - copied;
  if (bulk > 0) {
    Result<int64_t> n = sink.WriteFile(file.Fd(), r.first, bulk);
    if (!n.Ok() || *n != bulk) return false;
  }
  if (!file.Seek(r.first + bulk, SeekFrom::Start).Ok()) return false;
  return CopyBytes(sink, file, copied, promised);
}

HandlerResult SendMultipart(ResponseSink& sink, StoreFile& file, bool head,
                            const std::vector<ByteRange>& ranges, int64_t size,
                            const std::string& content_type,
                            const EntryInfo& promised) {
  Result<std::string> boundary = NewBoundary();
  if (!boundary.Ok()) {
    return SendErrorForm(sink, 500, boundary.Error().Message());
  }
  ByteRangesBody body = LayOutByteRanges(ranges, size, content_type, *boundary);
  HeaderMap& headers = sink.Headers();
  headers.Set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  headers.Set("Accept-Ranges", "bytes");
  headers.Set("Content-Length", std::to_string(body.content_length));
  sink.ChooseStatus(206);
  // HEAD: the gateway's finish sends the header block alone.
  if (head) return {0, Status()};
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!sink.Write(body.heads[i]).Ok()) return {0, Status()};
    if (!SendFileBytes(sink, file, ranges[i], promised)) return {0, Status()};
  }
  sink.Write(body.tail).IgnoreError();
  return {0, Status()};
}

// Sets Last-Modified and judges the conditional fields. A reply (412 or
// 304) when they end the request; otherwise nullopt, and *use_range tells
// whether a Range field may be honoured.
std::optional<HandlerResult> AnswerConditions(const RequestRecord& request,
                                              ResponseSink& sink,
                                              const EntryInfo& info,
                                              const std::string& etag,
                                              bool* use_range) {
  HeaderMap& headers = sink.Headers();
  if (HasModificationDate(info)) {
    headers.Set("Last-Modified", FormatHttpDate(info.mtime_sec));
  }
  ReadConditions conditions = EvaluateReadConditions(request, etag, info);
  *use_range = conditions.use_range;
  if (conditions.outcome == ReadCondition::Failed) {
    sink.ChooseStatus(412);
    sink.WriteWhole("").IgnoreError();  // empty, and said to be
    return HandlerResult{0, Status()};
  }
  if (conditions.outcome == ReadCondition::NotModified) {
    // A 304 describes the cached copy; only the tag identifies it.
    headers.Del("Last-Modified");
    sink.ChooseStatus(304);
    return HandlerResult{0, Status()};
  }
  return std::nullopt;
}

// The ranges to serve (none: the whole file), or the 416 reply in
// *reply.
std::vector<ByteRange> ChooseRanges(const RequestRecord& request,
                                    ResponseSink& sink, bool use_range,
                                    int64_t size,
                                    std::optional<HandlerResult>* reply) {
  if (!use_range) return {};
  RangeRequest range = ParseRange(request.Header("Range"), size);
  switch (range.outcome) {
    case RangeOutcome::NotSatisfiable:
      // An empty file has nothing to overlap; it is served whole.
      if (size == 0) return {};
      sink.Headers().Set("Content-Range", "bytes */" + std::to_string(size));
      *reply = SendErrorForm(sink, 416, "invalid range: failed to overlap");
      return {};
    case RangeOutcome::Invalid:
      *reply = SendErrorForm(sink, 416, "invalid range");
      return {};
    case RangeOutcome::Ranges:
      // More bytes than the file holds: the client gets the file instead.
      if (!RangesFitWithin(range.ranges, size)) return {};
      return std::move(range.ranges);
    case RangeOutcome::NoRange:
      break;
  }
  return {};
}

// The whole file (200) or one range of it (206).
HandlerResult SendSinglePart(ResponseSink& sink, StoreFile& file, bool head,
                             const std::optional<ByteRange>& range,
                             int64_t size, const EntryInfo& promised) {
  HeaderMap& headers = sink.Headers();
  ByteRange served{0, size};
  if (range) {
    served = *range;
    Result<int64_t> pos = file.Seek(served.first, SeekFrom::Start);
    if (!pos.Ok()) return SendErrorForm(sink, 416, pos.Error().Message());
    headers.Set("Content-Range", ContentRangeValue(served, size));
    sink.ChooseStatus(206);
  } else {
    sink.ChooseStatus(200);
  }
  headers.Set("Accept-Ranges", "bytes");
  headers.Set("Content-Length", std::to_string(served.length));
  if (head) return {0, Status()};
  SendFileBytes(sink, file, served, promised);
  return {0, Status()};
}

HandlerResult ServeContent(const RequestRecord& request, ResponseSink& sink,
                           StoreFile& file, std::string_view path,
                           const EntryInfo& info, const std::string& etag,
                           ExtensionLookup& media_types) {
  bool use_range = false;
  std::optional<HandlerResult> answered =
      AnswerConditions(request, sink, info, etag, &use_range);
  if (answered) return *answered;

  Result<std::string> content_type =
      ContentTypeOfOpenFile(file, path, media_types);
  if (!content_type.Ok()) return SendErrorForm(sink, 500, kSeekFailed);
  sink.Headers().Set("Content-Type", *content_type);

  Result<int64_t> size = file.Seek(0, SeekFrom::End);
  if (!size.Ok() || !file.Seek(0, SeekFrom::Start).Ok()) {
    return SendErrorForm(sink, 500, kSeekFailed);
  }

  std::optional<HandlerResult> refused;
  std::vector<ByteRange> ranges =
      ChooseRanges(request, sink, use_range, *size, &refused);
  if (refused) return *refused;

  const bool head = request.method == "HEAD";
  if (ranges.size() > 1) {
    return SendMultipart(sink, file, head, ranges, *size, *content_type, info);
  }
  std::optional<ByteRange> single;
  if (ranges.size() == 1) single = ranges[0];
  return SendSinglePart(sink, file, head, single, *size, info);
}

}  // namespace

HandlerResult HandleGet(const RequestContext& context,
                        const RequestRecord& request, RequestBody&,
                        ResponseSink& sink) {
  std::optional<std::string> path =
      StripPrefix(context.url_prefix, request.url.path);
  if (!path) return {404, Status::NotFound("outside the URL prefix")};
  // Every failure to open or examine is 404, denied access included: the
  // reply must not tell a client which names exist behind a refusal.
  Result<StoreFile> file = context.store.Open(*path, AccessMode::ReadOnly);
  if (!file.Ok()) return {404, file.Error()};
  Result<EntryInfo> info = file->Examine();
  if (!info.Ok()) return {404, info.Error()};
  if (info->is_collection) {
    // POST of a collection stays refused: the page is only for reading.
    if (context.collection_pages && request.method != "POST") {
      return ServeCollectionPage(context, request, sink, *path, *file);
    }
    return {405, Status::InvalidInput("a collection has no content")};
  }
  std::string etag = ComputeETag(*info);
  sink.Headers().Set("Etag", etag);
  return ServeContent(request, sink, *file, *path, *info, etag,
                      *context.media_types);
}

}  // namespace folvane
