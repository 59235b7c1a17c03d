/*
 * Closes owned descriptors exactly once and wraps openat, read and write so that a signal does not
 * look like a failure.
 */
#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace folvane {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status UniqueFd::Close() {
  // The member is emptied before the close, so the destructor cannot close a number that may by
  // then belong to another file.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return Status();
  if (::close(fd) != 0 && errno != EINTR) {
    return ErrnoStatus(errno, "close", "");
  }
  return Status();
}

int OpenAtRetry(int dir, const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dir, path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

long ReadRetry(int fd, void* buf, unsigned long len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteFully(int fd, const void* buf, unsigned long len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write of 4 out of 10 bytes, the next round starts at the fifth byte with 6
    // left.
    p += n;
    len -= static_cast<unsigned long>(n);
  }
  return true;
}

}  // namespace folvane
