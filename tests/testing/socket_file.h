#pragma once
// A Unix socket bound at a path: a directory entry that stat accepts and
// open refuses (ENXIO) even for root, for tests of resources that exist but
// cannot be read.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace folvane::testing {

inline void MakeSocketFile(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path;
    return;
  }
  path.copy(addr.sun_path, path.size());
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) {
    ADD_FAILURE() << "socket failed";
    return;
  }
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind " << path << " failed";
  }
  ::close(sock);
}

}  // namespace folvane::testing
