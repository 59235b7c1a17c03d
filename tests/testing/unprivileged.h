#pragma once
// Runs part of a test as an unprivileged user. The test suite runs as root
// in CI, where every "permission denied" case would pass for the wrong
// reason (root reads and writes through any mode bits). RunUnprivileged
// forks, drops the child to uid and gid 65534 (the traditional "nobody")
// with no supplementary groups, runs the body there and fails the test when
// the child reports a failure. Assertions inside the body work as usual:
// the child prints them, and its exit status carries the verdict back.
//
// The body sees a copy of the test's memory: what it changes in variables
// stays in the child. The files it touches must be reachable by uid 65534
// (GiveTree hands a fixture over). When the suite already runs as another
// user, the body runs in the child without any change of identity.

#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace folvane::testing {

constexpr uid_t kUnprivilegedId = 65534;

// Gives root (and everything below it, links themselves not followed) to
// uid and gid 65534 when running as root; otherwise does nothing. The
// directories above root must be searchable by others: TempDir's are made
// so by the callers (chmod 0755 on its path).
inline void GiveTree(const std::string& root) {
  if (::geteuid() != 0) return;
  auto give = [](const char* path, const struct stat*, int, struct FTW*) {
    return ::lchown(path, kUnprivilegedId, kUnprivilegedId);
  };
  if (::nftw(root.c_str(), give, 16, FTW_PHYS) != 0) {
    ADD_FAILURE() << "lchown below " << root << ": " << std::strerror(errno);
  }
}

template <typename Body>
void RunUnprivileged(Body body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
          ::setuid(kUnprivilegedId) != 0) {
        std::fprintf(stderr, "dropping to uid %u: %s\n", kUnprivilegedId,
                     std::strerror(errno));
        ::_exit(3);
      }
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit: the parent's fixtures (temporary directories) must not be
    // torn down by the child's destructors.
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the unprivileged part failed (see its messages above), status "
      << status;
}

}  // namespace folvane::testing
