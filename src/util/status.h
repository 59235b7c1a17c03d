#pragma once
// Errors as plain values. A Status is success (the cheap default) or an
// ErrorKind plus a message for people. Code branches on the kind, never on
// the message. Result<T> holds either a T or a failed Status.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace folvane {

enum class ErrorKind {
  Ok,
  // No such file or directory, or a name the store refuses to map.
  NotFound,
  // The file system refused access (EACCES, EPERM).
  PermissionDenied,
  // The target exists, or a directory to be replaced is not empty.
  AlreadyExists,
  // Removal or rename of the served root itself.
  InvalidTarget,
  // A walk visitor's answer: do not descend into this collection.
  SkipMembers,
  // The lock table refused: a conflicting lock, or the lock is held.
  Locked,
  // The lock table has no lock by that token.
  NoSuchLock,
  // No condition of an If list names a lock that covers the path.
  ConfirmationFailed,
  // Malformed input from a client or the environment.
  InvalidInput,
  // Any other failure of a system call, passed on as it came.
  IoError,
  // A resource shared with other processes stayed busy past its timeout;
  // nothing was changed.
  Unavailable,
  // A broken promise inside the program.
  Internal,
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ErrorKind kind, std::string message, int sys_errno = 0)
      : kind_(kind), sys_errno_(sys_errno), message_(std::move(message)) {}

  static Status NotFound(std::string msg) {
    return Status(ErrorKind::NotFound, std::move(msg));
  }
  static Status InvalidInput(std::string msg) {
    return Status(ErrorKind::InvalidInput, std::move(msg));
  }
  static Status Internal(std::string msg) {
    return Status(ErrorKind::Internal, std::move(msg));
  }

  bool Ok() const { return kind_ == ErrorKind::Ok; }
  ErrorKind Kind() const { return kind_; }
  // The errno of the failed system call; 0 for the program's own refusals.
  int SysErrno() const { return sys_errno_; }
  // True when a system call failed (such errors name the call and its path).
  bool FromSystemCall() const { return sys_errno_ != 0; }
  const std::string& Message() const { return message_; }
  // Marks a status as deliberately dropped.
  void IgnoreError() const {}

 private:
  ErrorKind kind_ = ErrorKind::Ok;
  int sys_errno_ = 0;
  std::string message_;
};

// Turns errno into a Status in one place: "op path: description".
// ENOENT gives NotFound; EACCES and EPERM PermissionDenied; EEXIST and
// ENOTEMPTY AlreadyExists; everything else IoError.
Status ErrnoStatus(int err, std::string_view op, std::string_view path);
// The same for calls that name two paths (rename): "op old new: description".
Status ErrnoStatus2(int err, std::string_view op, std::string_view a,
                    std::string_view b);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status error) : error_(std::move(error)) {
    if (error_.Ok()) error_ = Status::Internal("Result made from an ok Status");
  }

  bool Ok() const { return value_.has_value(); }
  const Status& Error() const { return error_; }
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status error_;
};

}  // namespace folvane
