/*
 * Turns an errno value into a Status whose kind callers can branch on and whose message names the
 * call and its paths.
 */
#include "util/status.h"

#include <cerrno>
#include <cstring>

namespace folvane {
namespace {

ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::AlreadyExists;
    default:
      return ErrorKind::IoError;
  }
}

}  // namespace

Status ErrnoStatus(int err, std::string_view op, std::string_view path) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(
      std::strerror(err));
  // An err of 0 is stored as EIO, so FromSystemCall still answers true; its kind is IoError
  // through the default case, while the message keeps strerror's text for 0.
  return Status(KindOfErrno(err), std::move(msg), err == 0 ? EIO : err);
}

Status ErrnoStatus2(int err, std::string_view op, std::string_view a,
                    std::string_view b) {
  std::string msg;
  msg.append(op).append(" ").append(a).append(" ").append(b).append(": ");
  msg.append(std::strerror(err));
  return Status(KindOfErrno(err), std::move(msg), err == 0 ? EIO : err);
}

}  // namespace folvane
