#pragma once
// UniqueFd owns one file descriptor: move-only, closed in its destructor.
// Close() reports the failure that the destructor must swallow, so a writer
// (PUT, a copy) can see that the data did not reach the file.

#include <utility>

#include "util/status.h"

namespace folvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now; the descriptor is gone afterwards whatever the outcome
  // (Linux frees it even when close fails, so it is never retried).
  Status Close();

 private:
  int fd_ = -1;
};

// read(2) that retries on EINTR: the byte count, or -1 with errno set.
// WriteFully writes every byte, retrying on EINTR and after short writes:
// true when all went out, false with errno set otherwise.
long ReadRetry(int fd, void* buf, unsigned long len);
// openat(2) (dir AT_FDCWD for open(2)) that retries on EINTR: the new
// descriptor, which the caller must hand to a UniqueFd, or -1 with errno.
int OpenAtRetry(int dir, const char* path, int flags, unsigned mode = 0);
bool WriteFully(int fd, const void* buf, unsigned long len);

}  // namespace folvane
