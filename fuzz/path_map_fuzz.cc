// Path cleaning and the mapping of resource paths below the root.
//
// Input: one byte choosing the root (the last choice reads the root from
// the first line), then the resource path. Checked: cleaning agrees with a
// plain element-by-element reference, is idempotent and leaves no empty, "." or
// (in a rooted path) ".." element; a mapped path never leaves the root and is
// the cleaned join of root and path; a NUL byte is refused.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "store/directory_store.h"
#include "store/path_clean.h"

namespace folvane {
namespace {

constexpr std::string_view kRoots[] = {
    "/srv/dav", "/srv/dav/", "/", "", ".", "dav", "./dav/../x/", "../up",
};

// Checks a cleaned path's elements; rooted paths may hold no "..", relative
// ones only at their start.
void CheckClean(std::string_view clean) {
  FuzzRequire(!clean.empty(), "cleaned path is empty");
  FuzzRequire(CleanPath(clean) == clean, "cleaning is not idempotent");
  if (clean == "/" || clean == ".") return;
  const bool rooted = clean[0] == '/';
  std::string_view rest = rooted ? clean.substr(1) : clean;
  bool leading = !rooted;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    FuzzRequire(!elem.empty(), "empty element in a cleaned path");
    FuzzRequire(elem != ".", "\".\" in a cleaned path");
    if (elem == "..") {
      FuzzRequire(leading, "\"..\" after a name in a cleaned path");
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

// Cleaning done the obvious way, element by element on a stack.
std::string ReferenceClean(std::string_view path) {
  const bool rooted = path.starts_with("/");
  std::vector<std::string_view> kept;
  size_t ups = 0;  // leading ".." of a relative path
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size()
                                                       : slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      kept.push_back(elem);
    } else if (!kept.empty()) {
      kept.pop_back();
    } else if (!rooted) {
      ++ups;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < ups; ++i) out.append(i == 0 ? ".." : "/..");
  for (std::string_view elem : kept) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(elem);
  }
  return out.empty() ? "." : out;
}

bool LiesWithin(std::string_view root, std::string_view mapped) {
  if (mapped == root) return true;
  std::string_view below;
  if (root == "/") {
    if (!mapped.starts_with("/")) return false;
    below = mapped.substr(1);
  } else if (root == ".") {
    below = mapped;
  } else {
    if (!mapped.starts_with(root) || mapped.size() <= root.size() ||
        mapped[root.size()] != '/') {
      return false;
    }
    below = mapped.substr(root.size() + 1);
  }
  // Below the root: names only, no way up and no second root.
  if (below.empty() || below[0] == '/') return false;
  std::string slashed = "/" + std::string(below) + "/";
  return slashed.find("/../") == std::string::npos &&
         slashed.find("/./") == std::string::npos &&
         slashed.find("//") == std::string::npos;
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  size_t choice = in.Byte() % (std::size(kRoots) + 1);
  std::string root(choice < std::size(kRoots) ? kRoots[choice] : in.Line());
  if (root.find('\0') != std::string::npos) return 0;  // no such setting
  std::string_view path = in.Rest();

  CheckClean(CleanPath(path));
  FuzzRequire(CleanPath(path) == ReferenceClean(path),
              "cleaning differs from the element-by-element rules");
  std::string resource = CleanResourcePath(path);
  CheckClean(resource);
  FuzzRequire(resource[0] == '/', "resource path not rooted");
  FuzzRequire(IsAtOrBelow(ParentPath(resource), resource),
              "a path does not lie below its parent");
  CheckClean(std::string(ParentPath(resource)));

  DirectoryStore store(root);
  std::string mapped;
  bool ok = store.MapPath(path, &mapped);
  if (path.find('\0') != std::string_view::npos) {
    FuzzRequire(!ok, "a path with a NUL byte was mapped");
    return 0;
  }
  FuzzRequire(ok, "a path without NUL was refused");
  const std::string& clean_root = store.CleanRoot();
  FuzzRequire(clean_root == CleanPath(root.empty() ? "." : root),
              "root not cleaned");
  FuzzRequire(LiesWithin(clean_root, mapped), "mapped path leaves the root");
  FuzzRequire(mapped == CleanPath(root + "/" + resource) ||
                  (root.empty() && mapped == CleanPath("./" + resource)),
              "mapped path is not the cleaned join");
  return 0;
}
