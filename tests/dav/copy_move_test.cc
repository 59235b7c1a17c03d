// COPY and MOVE through the handler: the order of the checks, each
// method's reading of Depth and Overwrite, and the tree afterwards.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/dav_harness.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::TempDir;

constexpr char kHost[] = "example.com";

void DumpInto(const std::string& path, const std::string& rel,
              std::vector<std::string>& lines) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (dir == nullptr) return;
  while (struct dirent* ent = ::readdir(dir.get())) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = path + "/" + name;
    const std::string r = rel + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      lines.push_back(r + " -> " + std::string(target, n < 0 ? 0 : n));
    } else if (S_ISDIR(st.st_mode)) {
      lines.push_back(r + "/");
      DumpInto(full, r + "/", lines);
    } else {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      std::string content;
      int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[256];
      for (long n; fd >= 0 && (n = ReadRetry(fd, buf, sizeof buf)) > 0;) {
        content.append(buf, static_cast<size_t>(n));
      }
      if (fd >= 0) ::close(fd);
      lines.push_back(r + " " + mode + " " + content);
    }
  }
}

// Every entry below root, sorted: "path/" for a collection, "path -> target"
// for a link, "path 0644 content" for a file. Equal dumps: nothing touched.
// (An unreadable file shows without its content.)
std::string Dump(const std::string& root) {
  std::vector<std::string> lines;
  DumpInto(root, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

uint32_t Umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A small served tree and a harness over it, published under /dav:
//   a.txt "alpha", b.txt "bravo", c/in "in", c/sub/deep "deep", e/keep "keep"
class CopyMoveTest : public ::testing::Test {
 protected:
  CopyMoveTest() : dav_(dir_.Path(), "/dav") {
    dir_.WriteFile("a.txt", "alpha");
    dir_.WriteFile("b.txt", "bravo");
    dir_.MakeDir("c");
    dir_.WriteFile("c/in", "in");
    dir_.MakeDir("c/sub");
    dir_.WriteFile("c/sub/deep", "deep");
    dir_.MakeDir("e");
    dir_.WriteFile("e/keep", "keep");
  }

  // Sends method on path; a header given as nullptr is left out.
  testing::DavReply Send(const std::string& method, const std::string& path,
                         const std::map<std::string, const char*>& fields) {
    RequestRecord request = DavHarness::Request(method, path);
    request.host = kHost;
    for (const auto& [name, value] : fields) {
      if (value != nullptr) request.headers.Set(name, value);
    }
    testing::DavReply reply = dav_.Run(std::move(request));
    EXPECT_EQ(reply.warnings, "");
    return reply;
  }
  int StatusOf(const std::string& method, const std::string& path,
               const char* destination,
               std::map<std::string, const char*> fields = {}) {
    fields["Destination"] = destination;
    return Send(method, path, fields).status;
  }
  std::string Etag(const std::string& path) {
    std::string out = Send("GET", path, {}).out;
    size_t at = out.find("Etag: ");
    if (at == std::string::npos) return "<no etag>";
    return out.substr(at + 6, out.find("\r\n", at) - at - 6);
  }
  uint32_t Mode(const std::string& rel) {
    struct stat st;
    if (::stat(dir_.Abs(rel).c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
  }

  // A request that is answered with status and must leave the tree as it
  // was.
  struct Refusal {
    const char* method;
    const char* path;
    const char* destination;
    int status = 403;
  };
  // Sends each case with fields added and expects its status and, after
  // it, the tree still to dump as tree.
  void ExpectRefused(std::span<const Refusal> cases, const std::string& tree,
                     const std::map<std::string, const char*>& fields = {}) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " -> " +
                   c.destination);
      EXPECT_EQ(StatusOf(c.method, c.path, c.destination, fields), c.status);
      EXPECT_EQ(Dump(dir_.Path()), tree);
    }
  }

  TempDir dir_;
  DavHarness dav_;
};

TEST(CopyMoveDestinationTest, Forms) {
  struct Case {
    const char* path;
    const char* destination;
    const char* overwrite;
    int status;
  };
  const Case cases[] = {
      {"/dav/a.txt", nullptr, nullptr, 400},
      {"/dav/a.txt", "", nullptr, 400},         // empty counts as absent
      {"/other/a.txt", nullptr, nullptr, 400},  // Destination comes first
      {"/dav/a.txt", "http://example.com/dav/new", nullptr, 201},
      {"/dav/a.txt", "https://example.com/dav/new", nullptr, 201},
      {"/dav/a.txt", "/dav/new", nullptr, 201},
      {"/dav/a.txt", "/dav/n%65w", nullptr, 201},
      {"/dav/a.txt", "http://example.com:80/dav/new", nullptr, 502},
      {"/dav/a.txt", "http://Example.com/dav/new", nullptr, 502},
      {"/dav/a.txt", "http://elsewhere.example/dav/new", nullptr, 502},
      {"/dav/a.txt", "/dav/%zz", nullptr, 400},
      {"/dav/a.txt", "http://exa mple.com/dav/new", nullptr, 400},
      {"/dav/a.txt", "/other/new", nullptr, 404},
      {"/dav/a.txt", "http://example.com", nullptr, 404},
      {"/other/a.txt", "/dav/new", nullptr, 404},
      {"/dav/a.txt", "/dav", nullptr, 502},
      {"/dav/a.txt", "http://example.com/dav", nullptr, 502},
      // Host before either prefix.
      {"/dav/a.txt", "http://elsewhere.example/other/x", nullptr, 502},
      {"/other/a.txt", "http://elsewhere.example/dav/new", nullptr, 502},
      {"/dav/a.txt", "/dav/", "F", 412},  // the root collection
      {"/dav/a.txt", "/dav/", "T", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " -> " +
                 (c.destination ? c.destination : "(none)"));
    TempDir dir;
    dir.WriteFile("a.txt", "alpha");
    DavHarness dav(dir.Path(), "/dav");
    RequestRecord request = DavHarness::Request("COPY", c.path);
    request.host = kHost;
    if (c.destination) request.headers.Set("Destination", c.destination);
    if (c.overwrite) request.headers.Set("Overwrite", c.overwrite);
    EXPECT_EQ(dav.Run(request).status, c.status);
    EXPECT_EQ(dir.ReadFile("new"), c.status == 201 ? "alpha" : "");
    EXPECT_EQ(dir.ReadFile("a.txt"), "alpha");
  }
}

// Without a host of its own, the request takes a bare-path Destination only.
TEST_F(CopyMoveTest, RequestWithoutHost) {
  RequestRecord request = DavHarness::Request("MOVE", "/dav/a.txt");
  request.headers.Set("Destination", "http://example.com/dav/new");
  EXPECT_EQ(dav_.Run(request).status, 502);
  request.headers.Set("Destination", "/dav/new");
  EXPECT_EQ(dav_.Run(request).status, 201);
  EXPECT_EQ(dir_.ReadFile("new"), "alpha");
}

// With no prefix, an empty destination path is the only one naming nothing.
TEST(CopyMoveNoPrefixTest, EmptyDestinationPath) {
  TempDir dir;
  dir.WriteFile("a.txt", "alpha");
  DavHarness dav(dir.Path(), "");
  RequestRecord request = DavHarness::Request("COPY", "/a.txt");
  request.host = kHost;
  request.headers.Set("Destination", "http://example.com");
  EXPECT_EQ(dav.Run(request).status, 502);
  request.headers.Set("Destination", "/");
  request.headers.Set("Overwrite", "F");
  EXPECT_EQ(dav.Run(request).status, 412);
  request.headers.Set("Destination", "b.txt");  // a relative reference
  EXPECT_EQ(dav.Run(request).status, 201);
  EXPECT_EQ(dir.ReadFile("b.txt"), "alpha");
}

// a.txt onto the existing b.txt (or the free new.txt), each method reading
// Depth and Overwrite by its own rules, with case.
TEST(CopyMoveFieldsTest, DepthAndOverwrite) {
  struct Case {
    const char* method;
    const char* depth;
    const char* overwrite;
    const char* destination;
    int status;
  };
  const Case cases[] = {
      {"COPY", nullptr, nullptr, "/dav/b.txt", 204},
      {"COPY", "0", nullptr, "/dav/b.txt", 204},
      {"COPY", "infinity", nullptr, "/dav/b.txt", 204},
      {"COPY", "1", nullptr, "/dav/b.txt", 400},
      {"COPY", "Infinity", nullptr, "/dav/b.txt", 400},
      {"COPY", " 0", nullptr, "/dav/b.txt", 400},
      {"COPY", "1", "F", "/dav/b.txt", 400},  // Depth before the destination
      {"COPY", nullptr, "F", "/dav/b.txt", 412},
      {"COPY", nullptr, "T", "/dav/b.txt", 204},
      {"COPY", nullptr, "f", "/dav/b.txt", 204},
      {"COPY", nullptr, "no", "/dav/b.txt", 204},
      {"COPY", nullptr, "F", "/dav/new.txt", 201},
      {"MOVE", nullptr, nullptr, "/dav/b.txt", 204},
      {"MOVE", "infinity", nullptr, "/dav/b.txt", 204},
      {"MOVE", "0", nullptr, "/dav/b.txt", 400},
      {"MOVE", "1", nullptr, "/dav/b.txt", 400},
      {"MOVE", "Infinity", nullptr, "/dav/b.txt", 400},
      {"MOVE", nullptr, "T", "/dav/b.txt", 204},
      {"MOVE", nullptr, "F", "/dav/b.txt", 412},
      {"MOVE", nullptr, "t", "/dav/b.txt", 412},
      {"MOVE", nullptr, "yes", "/dav/b.txt", 412},
      {"MOVE", nullptr, "F", "/dav/new.txt", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " Depth " + (c.depth ? c.depth : "-") +
                 " Overwrite " + (c.overwrite ? c.overwrite : "-") + " to " +
                 c.destination);
    TempDir dir;
    dir.WriteFile("a.txt", "alpha");
    dir.WriteFile("b.txt", "bravo");
    DavHarness dav(dir.Path(), "/dav");
    RequestRecord request = DavHarness::Request(c.method, "/dav/a.txt");
    request.host = kHost;
    request.headers.Set("Destination", c.destination);
    if (c.depth) request.headers.Set("Depth", c.depth);
    if (c.overwrite) request.headers.Set("Overwrite", c.overwrite);
    testing::DavReply reply = dav.Run(request);
    EXPECT_EQ(reply.status, c.status);
    const bool done = c.status == 201 || c.status == 204;
    const bool moved = done && std::string(c.method) == "MOVE";
    EXPECT_EQ(dir.ReadFile("a.txt"), moved ? "" : "alpha");
    EXPECT_EQ(dir.ReadFile("b.txt"), c.status == 204 ? "alpha" : "bravo");
    EXPECT_EQ(dir.ReadFile("new.txt"), c.status == 201 ? "alpha" : "");
  }
}

TEST_F(CopyMoveTest, RepliesAreStatusOnly) {
  RequestRecord request = DavHarness::Request("COPY", "/dav/a.txt");
  request.host = kHost;
  request.headers.Set("Destination", "/dav/new");
  EXPECT_EQ(dav_.Run(request).out,
            "Status: 201 Created\r\n"
            "Content-Length: 7\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "Created");
  EXPECT_EQ(dav_.Run(request).out,
            "Status: 204 No Content\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST_F(CopyMoveTest, CollectionAtDepthZeroAndInfinity) {
  ASSERT_EQ(::chmod(dir_.Abs("c").c_str(), 0750), 0);
  EXPECT_EQ(StatusOf("COPY", "/dav/c", "/dav/c0", {{"Depth", "0"}}), 201);
  EXPECT_EQ(Dump(dir_.Abs("c0")), "");
  EXPECT_EQ(Mode("c0"), 0750u & ~Umask());
  // Over an existing file: replaced by the empty collection.
  EXPECT_EQ(StatusOf("COPY", "/dav/c/", "/dav/b.txt", {{"Depth", "0"}}), 204);
  EXPECT_EQ(Dump(dir_.Abs("b.txt")), "");

  EXPECT_EQ(StatusOf("COPY", "/dav/c", "/dav/ci"), 201);
  EXPECT_EQ(Dump(dir_.Abs("ci")), Dump(dir_.Abs("c")));
}

TEST_F(CopyMoveTest, CopyGetsNewTagAndSourceBitsMoveKeepsTag) {
  dir_.WriteFile("old.txt", "old words", 0640);
  struct timespec ts[2] = {{1704067200, 5}, {1704067200, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs("old.txt").c_str(), ts, 0), 0);
  const std::string tag = Etag("/dav/old.txt");

  EXPECT_EQ(StatusOf("COPY", "/dav/old.txt", "/dav/copy.txt"), 201);
  EXPECT_EQ(dir_.ReadFile("copy.txt"), "old words");
  EXPECT_NE(Etag("/dav/copy.txt"), tag);
  EXPECT_EQ(Mode("copy.txt"), 0640u & ~Umask());

  EXPECT_EQ(StatusOf("MOVE", "/dav/old.txt", "/dav/e/moved.txt"), 201);
  EXPECT_EQ(Etag("/dav/e/moved.txt"), tag);
  EXPECT_EQ(Mode("e/moved.txt"), 0640u);
  EXPECT_FALSE(dir_.Exists("old.txt"));
}

TEST_F(CopyMoveTest, MissingParentsAndSources) {
  const Refusal cases[] = {
      {"COPY", "/dav/a.txt", "/dav/none/x", 409},
      {"COPY", "/dav/c", "/dav/none/x", 403},
      {"MOVE", "/dav/a.txt", "/dav/none/x", 403},
      {"MOVE", "/dav/c", "/dav/none/x", 403},
      {"COPY", "/dav/missing", "/dav/x", 404},
      {"MOVE", "/dav/missing", "/dav/x", 403},
  };
  ExpectRefused(cases, Dump(dir_.Path()));
}

// The same resource: MOVE compares byte for byte (so a spelling of the same
// path meets the temporary locks, 423), COPY after cleaning.
TEST_F(CopyMoveTest, DestinationIsTheSource) {
  const Refusal cases[] = {
      {"COPY", "/dav/c", "/dav/c/", 403},
      {"COPY", "/dav/c", "/dav/c", 403},
      {"COPY", "/dav/a.txt", "/dav//e/../a.txt", 403},
      {"COPY", "/dav/c/", "http://example.com/dav/./c", 403},
      {"MOVE", "/dav/a.txt", "/dav/a.txt", 403},
      {"MOVE", "/dav/c", "/dav/c/", 423},
      {"MOVE", "/dav/a.txt", "/dav//a.txt", 423},
  };
  ExpectRefused(cases, Dump(dir_.Path()), {{"Overwrite", "T"}});
}

// The If header is judged before Depth and Overwrite, and no lock of an
// earlier request survives to satisfy it.
TEST_F(CopyMoveTest, IfHeader) {
  struct Case {
    const char* method;
    const char* if_value;
    const char* depth;
    int status;
  };
  const Case cases[] = {
      {"COPY", "(<urn:a>)", nullptr, 412},
      {"MOVE", "(Not <urn:a>)", nullptr, 412},
      {"MOVE", "([\"some-tag\"])", nullptr, 412},
      {"COPY", "(<urn:a>)", "1", 412},
      {"MOVE", "(<urn:a>)", "0", 412},
      {"COPY", "  ", nullptr, 400},
      {"MOVE", "(<urn:a>", nullptr, 400},
      {"COPY", "<http://example.com/other/x> (<urn:a>)", nullptr, 404},
      {"MOVE", "<http://elsewhere.example/dav/a.txt> (<urn:a>)", nullptr, 412},
  };
  const std::string before = Dump(dir_.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " If: " + c.if_value);
    EXPECT_EQ(StatusOf(c.method, "/dav/a.txt", "/dav/b.txt",
                       {{"If", c.if_value}, {"Depth", c.depth}}),
              c.status);
    EXPECT_EQ(Dump(dir_.Path()), before);
  }
}

// COPY locks only its destination, MOVE both ends: a lock held on the
// source hinders only the MOVE, one on the destination both.
TEST_F(CopyMoveTest, LockedPaths) {
  Result<LockToken> source_lock = dav_.Locks().CreateLock(
      DavHarness::FixedClock(), "/a.txt", -1, "", true, false);
  ASSERT_TRUE(source_lock.Ok());
  EXPECT_EQ(StatusOf("COPY", "/dav/a.txt", "/dav/new"), 201);
  EXPECT_EQ(StatusOf("MOVE", "/dav/a.txt", "/dav/new2"), 423);
  EXPECT_EQ(StatusOf("COPY", "/dav/b.txt", "/dav/a.txt"), 423);
  EXPECT_EQ(StatusOf("MOVE", "/dav/b.txt", "/dav/a.txt"), 423);
  EXPECT_EQ(dir_.ReadFile("a.txt"), "alpha");
  EXPECT_EQ(dir_.ReadFile("b.txt"), "bravo");
  // The temporary locks of the requests above are gone again.
  ASSERT_TRUE(
      dav_.Locks().RemoveLock(DavHarness::FixedClock(), *source_lock).Ok());
  EXPECT_EQ(StatusOf("MOVE", "/dav/new", "/dav/a.txt"), 204);
}

// Requests that, carried out naively, would remove the source along with
// the destination or copy a tree into itself: refused, nothing touched.
TEST_F(CopyMoveTest, NeverLosesTheSource) {
  dir_.MakeLink("c", "l");  // /l/in is /c/in seen through a link
  const Refusal cases[] = {
      {"COPY", "/dav/c/in", "/dav/c"},      {"MOVE", "/dav/c/in", "/dav/c"},
      {"COPY", "/dav/c/sub/deep", "/dav/"}, {"MOVE", "/dav/c/in", "/dav/"},
      {"COPY", "/dav/c", "/dav/c/sub/x"},   {"MOVE", "/dav/c", "/dav/c/new"},
      {"COPY", "/dav/l/in", "/dav/c"},      {"MOVE", "/dav/l/in", "/dav/c"},
      {"COPY", "/dav/l", "/dav/c/x"},       {"COPY", "/dav/l/", "/dav/l/sub/x"},
  };
  ExpectRefused(cases, Dump(dir_.Path()), {{"Overwrite", "T"}});
}

// A MOVE with overwrite whose rename fails puts the old destination back.
TEST_F(CopyMoveTest, FailedMoveKeepsTheDestination) {
  const std::string before = Dump(dir_.Path());
  EXPECT_EQ(StatusOf("MOVE", "/dav/missing", "/dav/b.txt"), 403);
  EXPECT_EQ(StatusOf("MOVE", "/dav/missing", "/dav/e"), 403);
  EXPECT_EQ(StatusOf("MOVE", "/dav/c", "/dav/a.txt/x"), 403);
  EXPECT_EQ(Dump(dir_.Path()), before);
}

// Refusals that come from the mode bits, as a user they apply to.
TEST_F(CopyMoveTest, PermissionDenied) {
  dir_.MakeDir("ro");
  dir_.WriteFile("ro/f", "frozen");
  dir_.WriteFile("secret", "s", 0000);
  dir_.MakeDir("e/locked");
  dir_.WriteFile("e/locked/stuck", "stuck");
  ASSERT_EQ(::chmod(dir_.Abs("ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.Abs("e/locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  testing::RunUnprivileged([&] {
    // The old destination is set aside, the rename out of ro fails, and
    // it comes back whole.
    const std::string before = Dump(dir_.Path());
    EXPECT_EQ(StatusOf("MOVE", "/dav/ro/f", "/dav/b.txt"), 403);
    EXPECT_EQ(Dump(dir_.Path()), before);
    // The rename of c succeeds but the old e cannot be removed: the move is
    // undone. What the removal took before it stopped (e/keep) stays
    // removed, as with a DELETE that stops part-way.
    EXPECT_EQ(StatusOf("MOVE", "/dav/c", "/dav/e"), 403);
    std::string without_keep = before;
    without_keep.erase(without_keep.find("e/keep 0644 keep\n"), 17);
    EXPECT_EQ(Dump(dir_.Path()), without_keep);

    const Refusal copies[] = {
        {"COPY", "/dav/secret", "/dav/x", 500},
        {"COPY", "/dav/a.txt", "/dav/ro/x", 403},
        {"COPY", "/dav/c", "/dav/ro/x", 403},
        {"COPY", "/dav/c", "/dav/e", 403},  // e/locked cannot be removed
    };
    ExpectRefused(copies, without_keep);
  });
}

}  // namespace
}  // namespace folvane
