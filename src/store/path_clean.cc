// Lexical path work, with no file-system call: cleaning, joining, parents
// and the split of a path into directory and name, for every store file.

#include "store/path_clean.h"

namespace folvane {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where ".." may backtrack to: past the leading "/" or leading ".."s.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Drop the last element and its separator.
        size_t k = out.size();
        while (k > dotdot && out[k - 1] != '/') --k;
        if (k > dotdot) --k;  // the separator before it
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanResourcePath(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    std::string rooted;
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    return CleanPath(rooted);
  }
  return CleanPath(path);
}

std::string JoinPath(std::string_view parent, std::string_view name) {
  if (parent.empty()) {
    if (name.empty()) return "";
    return CleanPath(name);
  }
  std::string joined;
  joined.reserve(parent.size() + name.size() + 1);
  joined.append(parent).push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return path.substr(0, slash);
}

SplitName SplitLastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

bool IsAtOrBelow(std::string_view outer, std::string_view inner) {
  if (outer == "/") return true;
  if (inner.substr(0, outer.size()) != outer) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace folvane
