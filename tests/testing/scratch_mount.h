#pragma once
// A small tmpfs of its own for one test: a file system that can be filled
// to the last byte or turned read-only without touching anything else on
// the machine. It is mounted on a fresh directory inside a TempDir and
// unmounted when the ScratchMount goes away, on every way out of the test
// (a lazy detach if something still holds it, so the directory can go).
//
// Mounting needs root (the suite's normal case, and CI's). Where the
// system refuses, Mounted() is false and Reason() says why, for the test
// to skip with.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testing/temp_dir.h"

namespace folvane::testing {

class ScratchMount {
 public:
  // size_bytes: the file system's capacity (tmpfs rounds it to pages).
  explicit ScratchMount(size_t size_bytes) : path_(dir_.Abs("mnt")) {
    if (::mkdir(path_.c_str(), 0755) != 0) {
      reason_ = "mkdir " + path_ + ": " + std::strerror(errno);
      return;
    }
    std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (::mount("folvane-scratch", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
      reason_ = "mount tmpfs on " + path_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (!mounted_) return;
    if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Path() const { return path_; }
  std::string Abs(std::string_view rel) const {
    return path_ + "/" + std::string(rel);
  }

  // Makes the mounted file system read-only (or writable again).
  bool SetReadOnly(bool read_only) {
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV;
    if (read_only) flags |= MS_RDONLY;
    if (::mount("folvane-scratch", path_.c_str(), "tmpfs", flags, nullptr) !=
        0) {
      ADD_FAILURE() << "remount " << path_ << ": " << std::strerror(errno);
      return false;
    }
    return true;
  }

  // Bytes that an unprivileged writer could still add.
  int64_t FreeBytes() const {
    struct statvfs vfs;
    if (::statvfs(path_.c_str(), &vfs) != 0) return -1;
    return static_cast<int64_t>(vfs.f_bavail) *
           static_cast<int64_t>(vfs.f_frsize);
  }

 private:
  TempDir dir_;  // declared first: destroyed after the unmount
  std::string path_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace folvane::testing
