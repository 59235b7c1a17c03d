// The single copy routine behind CopyContent and CopyContentFromStart.
//
// Both entry points run the same two phases over one description of the
// job: the kernel copy, then, if the kernel refused before copying
// anything, the read/write loop. A job either works on the descriptors'
// own positions (no offset arguments) or on offsets of its own; in both
// cases, when the kernel is refused part-way, the loop goes on exactly
// where it stopped, so whatever the kernel copied is counted once.

#include "store/content_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace folvane {
namespace {

// Bytes asked for per call when the length is not known; the kernel may
// copy fewer (a short copy), and the loop asks again for the rest.
constexpr size_t kKernelChunk = size_t{1} << 30;
constexpr size_t kBufferSize = 64 * 1024;

// The errors by which a kernel says it cannot copy this pair of files
// (another file system, a kind of file it cannot copy, no such call, a file
// system or security module that will not), as opposed to a failure of the
// data itself.
bool KernelRefused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
         err == EPERM;
}

struct CopyJob {
  int from = -1;
  int to = -1;
  // Set: exactly this many bytes, at the offsets below. Unset: to the end
  // of the source, at the descriptors' positions.
  std::optional<int64_t> length;
  off_t in = 0, out = 0;
  // What errors name: the kernel call and what it names, the source, and
  // the destination of a plain write.
  std::string_view kernel_call, kernel_label, from_label, to_label;

  off_t* InAt() { return length ? &in : nullptr; }
  off_t* OutAt() { return length ? &out : nullptr; }
  bool Complete() const { return length && in >= *length; }
};

enum class KernelResult { Done, Refused };

Result<KernelResult> CopyInKernel(CopyJob& job) {
  bool copied_any = false;
  while (!job.Complete()) {
    size_t ask =
        job.length ? static_cast<size_t>(*job.length - job.in) : kKernelChunk;
    ssize_t n =
        ::copy_file_range(job.from, job.InAt(), job.to, job.OutAt(), ask, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      // Some generated files report a size of 0, and a kernel that trusts
      // the size copies nothing from them; the plain loop reads what is
      // really there (for an empty file, one read that finds the end).
      return copied_any ? KernelResult::Done : KernelResult::Refused;
    }
    if (errno == EINTR) continue;
    if (KernelRefused(errno)) return KernelResult::Refused;
    return ErrnoStatus(errno, job.kernel_call, job.kernel_label);
  }
  return KernelResult::Done;
}

Status CopyThroughBuffer(CopyJob& job) {
  auto buffer = std::make_unique<char[]>(kBufferSize);
  while (!job.Complete()) {
    long n;
    if (job.length) {
      // Never past the length: the source may hold more than was asked.
      const size_t ask = static_cast<size_t>(
          std::min<int64_t>(*job.length - job.in, kBufferSize));
      do {
        n = ::pread(job.from, buffer.get(), ask, job.in);
      } while (n < 0 && errno == EINTR);
    } else {
      n = ReadRetry(job.from, buffer.get(), kBufferSize);
    }
    if (n < 0) return ErrnoStatus(errno, "read", job.from_label);
    if (n == 0) break;
    if (job.length) {
      for (long done = 0; done < n;) {
        ssize_t w = ::pwrite(job.to, buffer.get() + done,
                             static_cast<size_t>(n - done), job.out);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return ErrnoStatus(errno, "write", job.to_label);
        done += w;
        job.out += w;
      }
      job.in += n;
    } else if (!WriteFully(job.to, buffer.get(),
                           static_cast<unsigned long>(n))) {
      return ErrnoStatus(errno, "write", job.to_label);
    }
  }
  return Status();
}

Status RunCopy(CopyJob& job) {
  Result<KernelResult> kernel = CopyInKernel(job);
  if (!kernel.Ok()) return kernel.Error();
  if (*kernel == KernelResult::Refused) {
    Status copied = CopyThroughBuffer(job);
    if (!copied.Ok()) return copied;
  }
  if (job.length && job.in < *job.length) {
    return Status(ErrorKind::IoError, "temporary file ended early");
  }
  return Status();
}

}  // namespace

Status CopyContent(StoreFile& source, StoreFile& destination,
                   std::string_view label) {
  CopyJob job;
  job.from = source.Fd();
  job.to = destination.Fd();
  job.kernel_call = "copy_file_range";
  job.kernel_label = label;
  job.from_label = source.Path();
  job.to_label = destination.Path();
  return RunCopy(job);
}

Status CopyContentFromStart(int from, int to, int64_t length,
                            std::string_view to_label) {
  CopyJob job;
  job.from = from;
  job.to = to;
  job.length = length;
  job.kernel_call = "write";
  job.kernel_label = to_label;
  job.from_label = "temporary file";
  job.to_label = to_label;
  return RunCopy(job);
}

}  // namespace folvane
