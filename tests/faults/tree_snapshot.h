#pragma once
// The whole of a directory tree as one string, for "nothing changed" and
// "nothing left behind" checks: one line per entry, sorted, with its kind,
// permission bits and a digest of a file's content.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace folvane::testing {

inline std::string ReadWhole(const std::string& path) {
  return ReadWholeFile(path).value_or("(unreadable)");
}

inline void SnapshotInto(const std::string& root, const std::string& rel,
                         std::vector<std::string>& lines) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((root + rel).c_str()),
                                          &::closedir);
  if (!dir) return;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = rel + "/" + name;
    struct stat st;
    if (::lstat((root + child).c_str(), &st) != 0) continue;
    char perm[8];
    std::snprintf(perm, sizeof perm, "%04o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(child + "/ " + perm);
      SnapshotInto(root, child, lines);
    } else {
      std::string content = ReadWhole(root + child);
      lines.push_back(child + " " + perm + " " +
                      std::to_string(content.size()) + " " +
                      std::to_string(std::hash<std::string>{}(content)));
    }
  }
}

inline std::string Snapshot(const std::string& root) {
  std::vector<std::string> lines;
  SnapshotInto(root, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Names under root that a server's temporary or set-aside files carry.
inline std::vector<std::string> LeftoverTemporaries(const std::string& root) {
  std::vector<std::string> lines, found;
  SnapshotInto(root, "", lines);
  for (const std::string& l : lines) {
    if (l.find("/.folvane-") != std::string::npos) found.push_back(l);
  }
  return found;
}

}  // namespace folvane::testing
