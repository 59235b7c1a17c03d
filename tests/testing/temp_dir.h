#pragma once
// A fresh directory for one test, removed with everything in it when the
// TempDir goes away. Helpers take paths relative to it and fail the current
// test (ADD_FAILURE) when the file system refuses, so a fixture that could
// not be built never passes for one that was.
//
// Modes given to WriteFile and MakeDir are set exactly, whatever the umask,
// so a test can state the bits its fixture has.
//
// Header-only and independent of the store: a test of the store must not
// rely on the store to build or clean up its own fixture.

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace folvane::testing {

// The whole content of the file at path; nothing when it cannot be opened.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = (base != nullptr && base[0] != '\0') ? base : "/tmp";
    tmpl += "/folvane-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    // nftw rather than a recursive iterator: it closes directories it is not
    // reading, so a tree 1000 levels deep does not need 1000 descriptors.
    // Directories are made searchable first so a test that took the
    // permission away cannot leave its tree behind.
    ::nftw(path_.c_str(), &MakeWritable, 16, FTW_PHYS);
    ::nftw(path_.c_str(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Abs(std::string_view rel) const {
    return path_ + "/" + std::string(rel);
  }

  void WriteFile(std::string_view rel, std::string_view content,
                 mode_t mode = 0644) const {
    std::string p = Abs(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
      ADD_FAILURE() << "open " << p << ": " << std::strerror(errno);
      return;
    }
    ::fchmod(fd, mode);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "write " << p << ": " << std::strerror(errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  void MakeDir(std::string_view rel, mode_t mode = 0755) const {
    std::string p = Abs(rel);
    if (::mkdir(p.c_str(), mode) != 0) {
      ADD_FAILURE() << "mkdir " << p << ": " << std::strerror(errno);
      return;
    }
    ::chmod(p.c_str(), mode);
  }

  void MakeLink(std::string_view target, std::string_view rel) const {
    std::string p = Abs(rel);
    if (::symlink(std::string(target).c_str(), p.c_str()) != 0) {
      ADD_FAILURE() << "symlink " << p << ": " << std::strerror(errno);
    }
  }

  // The whole content of a file; empty when it cannot be read.
  std::string ReadFile(std::string_view rel) const {
    return ReadWholeFile(Abs(rel)).value_or("");
  }

  // lstat: true when anything, a dangling link included, is at rel.
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(Abs(rel).c_str(), &st) == 0;
  }

 private:
  static int MakeWritable(const char* p, const struct stat* st, int type,
                          struct FTW*) {
    if (type == FTW_D || type == FTW_DNR)
      ::chmod(p, (st->st_mode & 07777) | 0700);
    return 0;
  }
  static int RemoveOne(const char* p, const struct stat*, int, struct FTW*) {
    ::remove(p);
    return 0;
  }

  std::string path_;
};

}  // namespace folvane::testing
