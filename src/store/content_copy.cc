// The kernel copy works on the two descriptors' own positions (no offset
// arguments), so when it is refused part-way the fallback loop goes on
// exactly where it stopped: whatever the kernel copied is counted once.

#include "store/content_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace folvane {
namespace {

// Bytes asked for per call; the kernel may copy fewer (a short copy), and
// the loop asks again for the rest.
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

enum class KernelResult { Done, Refused };

Result<KernelResult> CopyInKernel(int from, int to, std::string_view label) {
  bool copied_any = false;
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kKernelChunk, 0);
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
    return ErrnoStatus(errno, "copy_file_range", label);
  }
}

}  // namespace

Status CopyContent(StoreFile& source, StoreFile& destination,
                   std::string_view label) {
  Result<KernelResult> kernel =
      CopyInKernel(source.Fd(), destination.Fd(), label);
  if (!kernel.Ok()) return kernel.Error();
  if (*kernel == KernelResult::Done) return Status();

  auto buffer = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    Result<size_t> n = source.Read(buffer.get(), kBufferSize);
    if (!n.Ok()) return n.Error();
    if (*n == 0) return Status();
    Status written = destination.Write(std::string_view(buffer.get(), *n));
    if (!written.Ok()) return written;
  }
}

}  // namespace folvane
