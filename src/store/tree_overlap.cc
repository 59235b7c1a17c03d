// Overlap of a copy's or move's two ends: lexical first, then through the
// file system, since /l/x, with /l a link to /d, lies inside /d as surely
// as /d/x does.

#include "store/tree_overlap.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "store/path_clean.h"

namespace folvane {
namespace {

// The file-system path with the links of its parents resolved, and of its
// last element too when follow_last is set (a copy reads through a link; a
// move, and the removal of a replaced destination, act on the link itself).
// nullopt when the path or its parent cannot be resolved.
std::optional<std::string> RealPathOf(const DirectoryStore& store,
                                      std::string_view path, bool follow_last) {
  std::string mapped;
  if (!store.MapPath(path, &mapped)) return std::nullopt;
  char buf[PATH_MAX];
  if (follow_last || mapped == store.CleanRoot()) {
    if (::realpath(mapped.c_str(), buf) != nullptr) return std::string(buf);
    if (mapped == store.CleanRoot()) return std::nullopt;
  }
  SplitName split = SplitLastElement(mapped);
  const std::string& parent = split.dir;
  const std::string& name = split.base;
  if (::realpath(parent.c_str(), buf) == nullptr) return std::nullopt;
  std::string real(buf);
  if (real != "/") real.push_back('/');
  return real + name;
}

// One overlap test on a pair of paths of the same kind (cleaned resource
// paths, or resolved file-system paths).
Status CheckPair(std::string_view src, std::string_view dst, bool overwrite) {
  if (src != dst && IsAtOrBelow(src, dst)) {
    return Status::InvalidInput("destination " + std::string(dst) +
                                " lies inside " + std::string(src));
  }
  if (overwrite && IsAtOrBelow(dst, src)) {
    return Status::InvalidInput("replacing " + std::string(dst) +
                                " would remove " + std::string(src));
  }
  return Status();
}

}  // namespace

Status CheckOverlap(const DirectoryStore& store, std::string_view source,
                    std::string_view destination, bool overwrite,
                    bool follow_source) {
  Status lexical = CheckPair(source, destination, overwrite);
  if (!lexical.Ok()) return lexical;
  std::optional<std::string> src = RealPathOf(store, source, follow_source);
  std::optional<std::string> dst = RealPathOf(store, destination, false);
  if (!src || !dst) return Status();
  return CheckPair(*src, *dst, overwrite);
}

}  // namespace folvane
