#include "store/tree_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/temporary_name.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "util/unique_fd.h"

namespace folvane {
namespace {

using folvane::testing::TempDir;

mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// One line per entry below rel, sorted: "x/ 755" for a directory,
// "x 644 =content" for a file, "x -> target" for a link.
std::string Dump(const TempDir& dir, const std::string& rel) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  const fs::path top = dir.Abs(rel);
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string p = it->path().lexically_relative(top).string();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    char perm[8];
    std::snprintf(perm, sizeof perm, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      lines.push_back(p + " -> " + fs::read_symlink(it->path(), ec).string());
    } else if (S_ISDIR(st.st_mode)) {
      lines.push_back(p + "/ " + perm);
    } else {
      lines.push_back(p + " " + perm + " =" + dir.ReadFile(rel + "/" + p));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Names of a directory in the order readdir gives them.
std::vector<std::string> ListingOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::string MaskedPerm(mode_t perm) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", perm & ~CurrentUmask());
  return buf;
}

// A copy or move that must be refused with status, leaving its source.
struct Refusal {
  std::string source, destination;
  bool overwrite;
  int status;
};

// ---- CopyTree ----

// Copies are made under the umask; a known one lets a test compare a copy's
// bits with its source's.
class CopyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_umask_ = ::umask(022);
    dir_.MakeDir("src", 0750);
    dir_.WriteFile("src/a", "alpha", 0640);
    dir_.MakeDir("src/sub", 0700);
    dir_.WriteFile("src/sub/b", "beta", 0600);
    dir_.MakeDir("src/sub/empty", 0755);
    dir_.WriteFile("file", "content", 0640);
    dir_.WriteFile("other", "other", 0644);
  }
  void TearDown() override { ::umask(saved_umask_); }
  // Copies as each case says, Depth infinity, and expects its status and
  // src still to dump as src_dump.
  void ExpectRefused(std::span<const Refusal> cases,
                     const std::string& src_dump) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.source + " -> " + c.destination);
      TreeOutcome out = CopyTree(store_, c.source, c.destination, c.overwrite,
                                 Depth::Infinity);
      EXPECT_EQ(out.status, c.status) << out.error.Message();
      EXPECT_EQ(Dump(dir_, "src"), src_dump);
    }
  }
  mode_t saved_umask_ = 0;
  TempDir dir_;
  DirectoryStore store_{dir_.Path()};
};

TEST_F(CopyTreeTest, CopiesAWholeTree) {
  TreeOutcome out = CopyTree(store_, "/src", "/dst/", false, Depth::Infinity);
  EXPECT_EQ(out.status, 201) << out.error.Message();
  EXPECT_EQ(Dump(dir_, "dst"), Dump(dir_, "src"));
  EXPECT_EQ(Dump(dir_, "dst"), "a " + MaskedPerm(0640) + " =alpha\n" + "sub/ " +
                                   MaskedPerm(0700) + "\n" + "sub/b " +
                                   MaskedPerm(0600) + " =beta\n" +
                                   "sub/empty/ " + MaskedPerm(0755) + "\n");
}

TEST_F(CopyTreeTest, DepthZeroMakesAnEmptyCollection) {
  TreeOutcome out = CopyTree(store_, "/src", "/dst", false, Depth::Zero);
  EXPECT_EQ(out.status, 201) << out.error.Message();
  EXPECT_EQ(Dump(dir_, "dst"), "");
  struct stat st;
  ASSERT_EQ(::stat(dir_.Abs("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750 & ~CurrentUmask());

  // Onto a file, with overwrite: 204 and the file is gone.
  out = CopyTree(store_, "/src", "/other", true, Depth::Zero);
  EXPECT_EQ(out.status, 204) << out.error.Message();
  ASSERT_EQ(::stat(dir_.Abs("other").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(CopyTreeTest, FileKeepsOnlyTheNinePermissionBits) {
  ::chmod(dir_.Abs("file").c_str(), 07640);
  TreeOutcome out = CopyTree(store_, "/file", "/copy", false, Depth::Infinity);
  EXPECT_EQ(out.status, 201) << out.error.Message();
  EXPECT_EQ(dir_.ReadFile("copy"), "content");
  struct stat st;
  ASSERT_EQ(::stat(dir_.Abs("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640 & ~CurrentUmask());
}

TEST_F(CopyTreeTest, OverwriteGives204AndNewGives201) {
  struct Case {
    std::string name, source, destination;
    bool overwrite;
    int status;
    std::string dump;  // of the destination's parent "t" afterwards
  };
  const Case cases[] = {
      {"new file", "/file", "/t/x", false, 201,
       "d/ 755\nd/in 644 =in\nf 644 =old\nx " + MaskedPerm(0640) +
           " =content\n"},
      {"file onto file", "/file", "/t/f", true, 204,
       "d/ 755\nd/in 644 =in\nf " + MaskedPerm(0640) + " =content\n"},
      {"file onto collection", "/file", "/t/d", true, 204,
       "d " + MaskedPerm(0640) + " =content\nf 644 =old\n"},
      {"collection onto file", "/src", "/t/f", true, 204,
       "d/ 755\nd/in 644 =in\nf/ " + MaskedPerm(0750) + "\nf/a " +
           MaskedPerm(0640) + " =alpha\nf/sub/ " + MaskedPerm(0700) +
           "\nf/sub/b " + MaskedPerm(0600) + " =beta\nf/sub/empty/ " +
           MaskedPerm(0755) + "\n"},
      {"no overwrite", "/file", "/t/f", false, 412,
       "d/ 755\nd/in 644 =in\nf 644 =old\n"},
      {"no overwrite onto collection", "/src", "/t/d", false, 412,
       "d/ 755\nd/in 644 =in\nf 644 =old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.MakeDir("t", 0755);
    dir_.WriteFile("t/f", "old", 0644);
    dir_.MakeDir("t/d", 0755);
    dir_.WriteFile("t/d/in", "in", 0644);
    TreeOutcome out =
        CopyTree(store_, c.source, c.destination, c.overwrite, Depth::Infinity);
    EXPECT_EQ(out.status, c.status) << out.error.Message();
    EXPECT_EQ(out.error.Ok(), c.status < 300);
    EXPECT_EQ(Dump(dir_, "t"), c.dump);
    ASSERT_TRUE(store_.RemoveTree("/t").Ok());
  }
}

TEST_F(CopyTreeTest, Failures) {
  dir_.MakeLink("nowhere", "src_dangling");
  dir_.MakeLink("loop", "loop");
  // Regression: a link to a device was copied by reading it to its end, so
  // /dev/zero filled the disk; a FIFO would have waited for a writer.
  dir_.MakeLink("/dev/zero", "src_device");
  ASSERT_EQ(::mkfifo(dir_.Abs("src_fifo").c_str(), 0600), 0);
  struct Case {
    std::string name, source, destination;
    bool overwrite;
    int status;
  };
  const Case cases[] = {
      {"source missing", "/missing", "/x", false, 404},
      {"source a dangling link", "/src_dangling", "/x", false, 404},
      {"source below a file", "/file/x", "/x", false, 500},
      {"source a link loop", "/loop", "/x", false, 500},
      {"source a device", "/src_device", "/x", false, 500},
      {"source a FIFO", "/src_fifo", "/x", false, 500},
      {"destination below a file", "/file", "/other/x", false, 403},
      {"destination exists", "/file", "/other", false, 412},
      {"collection, parent missing", "/src", "/missing/x", false, 403},
      {"file, parent missing", "/file", "/missing/x", false, 409},
      {"root as destination", "/file", "/", false, 412},
      {"a copy has no depth 1", "/file", "/x", false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Depth depth =
        c.name == "a copy has no depth 1" ? Depth::One : Depth::Infinity;
    TreeOutcome out =
        CopyTree(store_, c.source, c.destination, c.overwrite, depth);
    EXPECT_EQ(out.status, c.status) << out.error.Message();
    EXPECT_FALSE(out.error.Ok());
  }
  EXPECT_FALSE(dir_.Exists("x"));
  EXPECT_FALSE(dir_.Exists("missing"));
  EXPECT_EQ(dir_.ReadFile("other"), "other");
}

TEST_F(CopyTreeTest, PermissionFailures) {
  dir_.MakeDir("unlistable", 0755);
  dir_.WriteFile("unlistable/m", "");
  ::chmod(dir_.Abs("unlistable").c_str(), 0311);
  dir_.MakeDir("locked", 0755);
  dir_.WriteFile("locked/f", "keep");
  ::chmod(dir_.Abs("locked").c_str(), 0555);
  dir_.WriteFile("secret", "s", 0200);
  // Root ignores the mode bits: the refusals are met as another user.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  testing::RunUnprivileged([&] {
    // Opening a collection needs the read bit already, so this is a source
    // that cannot be opened (500), not a listing refused (403).
    EXPECT_EQ(
        CopyTree(store_, "/unlistable", "/x", false, Depth::Infinity).status,
        500);
    EXPECT_EQ(CopyTree(store_, "/secret", "/y", false, Depth::Infinity).status,
              500);
    EXPECT_EQ(
        CopyTree(store_, "/file", "/locked/g", false, Depth::Infinity).status,
        403);
    EXPECT_EQ(
        CopyTree(store_, "/file", "/locked/f", true, Depth::Infinity).status,
        403);
    EXPECT_EQ(dir_.ReadFile("locked/f"), "keep");
    EXPECT_FALSE(dir_.Exists("x"));
    EXPECT_FALSE(dir_.Exists("y"));
    // The same copy into a writable collection succeeds: the refusals above
    // came from the mode bits.
    ASSERT_EQ(::chmod(dir_.Abs("locked").c_str(), 0755), 0);
    EXPECT_EQ(
        CopyTree(store_, "/file", "/locked/g", false, Depth::Infinity).status,
        201);
  });
}

// A member that cannot be read ends the copy with its status; members listed
// before it stay copied, those after it are never reached.
TEST_F(CopyTreeTest, StopsAtTheFirstFailingMember) {
  dir_.MakeDir("mixed");
  for (const char* n : {"m1", "m2", "m3", "m4", "m5"}) {
    dir_.WriteFile(std::string("mixed/") + n, n);
  }
  // Open succeeds, read fails with EIO: a stand-in for a failing disk.
  dir_.MakeLink("/proc/self/mem", "mixed/bad");
  TreeOutcome out = CopyTree(store_, "/mixed", "/out", false, Depth::Infinity);
  EXPECT_EQ(out.status, 500);
  EXPECT_TRUE(out.error.FromSystemCall()) << out.error.Message();

  bool before = true;
  for (const std::string& n : ListingOrder(dir_.Abs("mixed"))) {
    SCOPED_TRACE(n);
    if (n == "bad") {
      before = false;
      continue;
    }
    EXPECT_EQ(dir_.Exists("out/" + n), before);
    if (before) {
      EXPECT_EQ(dir_.ReadFile("out/" + n), n);
    }
  }
}

TEST_F(CopyTreeTest, FollowsLinks) {
  dir_.MakeDir("l");
  dir_.MakeLink("../file", "l/to_file");
  dir_.MakeLink("../src/sub", "l/to_dir");
  TreeOutcome out = CopyTree(store_, "/l", "/copied", false, Depth::Infinity);
  EXPECT_EQ(out.status, 201) << out.error.Message();
  EXPECT_EQ(Dump(dir_, "copied"),
            "to_dir/ " + MaskedPerm(0700) + "\nto_dir/b " + MaskedPerm(0600) +
                " =beta\nto_dir/empty/ " + MaskedPerm(0755) + "\nto_file " +
                MaskedPerm(0640) + " =content\n");
}

TEST_F(CopyTreeTest, CopyGetsANewModificationTime) {
  const struct timespec times[2] = {{1, 0}, {1000000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs("file").c_str(), times, 0), 0);
  ASSERT_EQ(CopyTree(store_, "/file", "/copy", false, Depth::Zero).status, 201);
  Result<EntryInfo> copy = store_.Examine("/copy");
  ASSERT_TRUE(copy.Ok());
  EXPECT_NE(copy->mtime_sec, 1000000000);
}

// The refusals that keep the source: paths are compared cleaned and by
// whole segments, so "/src" and "/srcx" do not overlap.
TEST_F(CopyTreeTest, NeverLosesTheSource) {
  const std::string before = Dump(dir_, "src");
  const Refusal cases[] = {
      {"/src", "/src/sub/inside", false, 403},
      {"/src", "/src/sub", true, 403},
      {"src/", "/src//sub/../sub/new", false, 403},
      {"/src", "/src", true, 403},
      {"/src", "/src/.", false, 412},
      {"/src/sub", "/src", true, 403},
      {"/src/sub/b", "/", true, 403},
      {"/src/sub/b", "/src/sub/..", true, 403},
      {"/src/sub", "/src", false, 412},
      {"/", "/anything", false, 403},
  };
  ExpectRefused(cases, before);
  EXPECT_FALSE(dir_.Exists("anything"));

  // Segment comparison: a sibling that shares a prefix is no overlap.
  TreeOutcome out = CopyTree(store_, "/src", "/srcx", true, Depth::Infinity);
  EXPECT_EQ(out.status, 201) << out.error.Message();
  EXPECT_EQ(Dump(dir_, "srcx"), before);
  out = CopyTree(store_, "/srcx", "/src", true, Depth::Infinity);
  EXPECT_EQ(out.status, 204) << out.error.Message();
  EXPECT_EQ(Dump(dir_, "src"), before);
}

// The overlap refusal also sees through links: /l/x, with /l a link to
// /src, lies inside /src. Comparing the paths as written once let a COPY
// with overwrite of /l/a onto /src remove its own source.
TEST_F(CopyTreeTest, NeverLosesTheSourceThroughALink) {
  dir_.MakeLink("src", "l");
  const std::string before = Dump(dir_, "src");
  const Refusal cases[] = {
      {"/l/a", "/src", true, 403},         // the destination holds the source
      {"/src", "/l/sub/new", false, 403},  // a copy into itself
      {"/l", "/src/sub/new", false, 403},  // the link's target, into itself
  };
  ExpectRefused(cases, before);
  // Replacing the link itself removes the link, not its target: allowed.
  TreeOutcome out = CopyTree(store_, "/src/a", "/l", true, Depth::Infinity);
  EXPECT_EQ(out.status, 204) << out.error.Message();
  EXPECT_EQ(Dump(dir_, "src"), before);
  EXPECT_EQ(dir_.ReadFile("l"), "alpha");
}

// Entries down to 999 levels below the source are copied; one 1000 levels
// below ends the copy with 500, and what was copied stays. Both limits show
// in one copy: dir999 must arrive, at1000 must not.
TEST(CopyTreeNestingTest, StopsAtAThousandLevels) {
  TempDir dir;
  std::string rel = "s";  // level 0
  dir.MakeDir(rel);
  for (int level = 1; level <= 998; ++level) {
    rel += "/d";
    dir.MakeDir(rel);
  }
  dir.MakeDir(rel + "/dir999");
  dir.WriteFile(rel + "/dir999/at1000", "x");
  ASSERT_FALSE(::testing::Test::HasFailure());
  DirectoryStore store(dir.Path());

  TreeOutcome out = CopyTree(store, "/s", "/cut", false, Depth::Infinity);
  EXPECT_EQ(out.status, 500);
  EXPECT_FALSE(out.error.Ok());
  const std::string cut = "cut" + rel.substr(1);
  EXPECT_TRUE(dir.Exists(cut + "/dir999"));
  EXPECT_FALSE(dir.Exists(cut + "/dir999/at1000"));
}

// ---- MoveTree ----

void BuildMoveFixture(const TempDir& dir) {
  dir.WriteFile("a", "A", 0640);
  dir.WriteFile("b", "B");
  dir.MakeDir("d");
  dir.WriteFile("d/in", "in");
  dir.MakeDir("e");
  dir.WriteFile("e/keep", "keep");
}

class MoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { BuildMoveFixture(dir_); }
  TempDir dir_;
  DirectoryStore store_{dir_.Path()};
};

TEST(MoveTreeStatusTest, Statuses) {
  struct Case {
    std::string name, source, destination;
    bool overwrite;
    int status;
    std::string dump;  // of the whole tree afterwards
  };
  const std::string untouched =
      "a 640 =A\nb 644 =B\nd/ 755\nd/in 644 =in\n"
      "e/ 755\ne/keep 644 =keep\n";
  const Case cases[] = {
      {"onto a free path", "/a", "/c", false, 201,
       "b 644 =B\nc 640 =A\nd/ 755\nd/in 644 =in\ne/ 755\ne/keep 644 =keep\n"},
      {"onto a file with overwrite", "/a", "/b", true, 204,
       "b 640 =A\nd/ 755\nd/in 644 =in\ne/ 755\ne/keep 644 =keep\n"},
      {"onto a file without overwrite", "/a", "/b", false, 412, untouched},
      {"collection onto collection", "/d", "/e", true, 204,
       "a 640 =A\nb 644 =B\ne/ 755\ne/in 644 =in\n"},
      {"file onto collection", "/a", "/e", true, 204,
       "b 644 =B\nd/ 755\nd/in 644 =in\ne 640 =A\n"},
      {"into a collection", "/a", "/d/a", false, 201,
       "b 644 =B\nd/ 755\nd/a 640 =A\nd/in 644 =in\ne/ 755\ne/keep 644 "
       "=keep\n"},
      {"missing source", "/missing", "/c", false, 403, untouched},
      {"missing parent", "/a", "/missing/c", false, 403, untouched},
      {"destination below a file", "/a", "/b/c", true, 403, untouched},
      {"root as source", "/", "/c", false, 403, untouched},
      {"root as destination", "/a", "/", false, 412, untouched},
      {"root as destination, overwrite", "/a", "/", true, 403, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    BuildMoveFixture(t);
    DirectoryStore store(t.Path());
    TreeOutcome out = MoveTree(store, c.source, c.destination, c.overwrite);
    EXPECT_EQ(out.status, c.status) << out.error.Message();
    EXPECT_EQ(out.error.Ok(), c.status < 300);
    EXPECT_EQ(Dump(t, "."), c.dump);
  }
}

TEST_F(MoveTreeTest, KeepsTheResourceAsItWas) {
  const struct timespec times[2] = {{1, 0}, {1000000000, 777}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Abs("a").c_str(), times, 0), 0);
  Result<EntryInfo> before = store_.Examine("/a");
  ASSERT_TRUE(before.Ok());
  ASSERT_EQ(MoveTree(store_, "/a", "/moved", false).status, 201);
  Result<EntryInfo> after = store_.Examine("/moved");
  ASSERT_TRUE(after.Ok());
  EXPECT_EQ(after->mtime_sec, before->mtime_sec);
  EXPECT_EQ(after->mtime_nsec, 777);
  EXPECT_EQ(after->ino, before->ino);

  dir_.MakeLink("d", "link");
  ASSERT_EQ(MoveTree(store_, "/link", "/e/link", false).status, 201);
  struct stat st;
  ASSERT_EQ(::lstat(dir_.Abs("e/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// With overwrite the old destination goes only once the source is in its
// place: a failing rename leaves it where it was, and no aside name stays.
TEST_F(MoveTreeTest, FailedRenameKeepsTheDestination) {
  const std::string before = Dump(dir_, ".");
  TreeOutcome out = MoveTree(store_, "/missing", "/e", true);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.error.Kind(), ErrorKind::NotFound) << out.error.Message();
  EXPECT_EQ(Dump(dir_, "."), before);

  out = MoveTree(store_, "/d", "/a/x", true);  // below a file
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(Dump(dir_, "."), before);
}

// A rename the system refuses (across file systems) after the destination
// was set aside.
TEST_F(MoveTreeTest, CrossDeviceRenameKeepsBothEnds) {
  struct stat here, shm;
  if (::stat(dir_.Path().c_str(), &here) != 0 ||
      ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temp dir";
  }
  char tmpl[] = "/dev/shm/folvane-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  dir_.MakeLink(other, "shm");
  dir_.WriteFile("shm/old", "old");
  const std::string before = Dump(dir_, ".") + Dump(dir_, "shm");
  TreeOutcome out = MoveTree(store_, "/d", "/shm/old", true);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.error.SysErrno(), EXDEV) << out.error.Message();
  EXPECT_EQ(Dump(dir_, ".") + Dump(dir_, "shm"), before);
  ASSERT_TRUE(store_.RemoveTree("/shm/old").Ok());
  ::rmdir(other.c_str());
}

TEST_F(MoveTreeTest, UnremovableDestinationIsPutBack) {
  dir_.MakeDir("e/locked");
  dir_.WriteFile("e/locked/stuck", "s");
  ::chmod(dir_.Abs("e/locked").c_str(), 0555);
  // Root ignores the mode bits: the refusal is met as another user.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  testing::GiveTree(dir_.Path());
  testing::RunUnprivileged([&] {
    TreeOutcome out = MoveTree(store_, "/d", "/e", true);
    EXPECT_EQ(out.status, 403);
    EXPECT_EQ(dir_.ReadFile("d/in"), "in");
    EXPECT_EQ(dir_.ReadFile("e/locked/stuck"), "s");
    EXPECT_EQ(ListingOrder(dir_.Path()).size(), 4u);  // a, b, d, e: no aside
  });
}

// A file moved over a file replaces it in one step: no other name ever
// appears in the folder (a file set aside would), so a reader at the
// destination finds the old file or the new one, never neither.
TEST_F(MoveTreeTest, FileOverFileIsOneRename) {
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.Valid());
  ASSERT_GE(
      ::inotify_add_watch(watch.Get(), dir_.Path().c_str(),
                          IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
      0);
  TreeOutcome out = MoveTree(store_, "/a", "/b", true);
  EXPECT_EQ(out.status, 204) << out.error.Message();
  EXPECT_EQ(dir_.ReadFile("b"), "A");
  EXPECT_FALSE(dir_.Exists("a"));
  std::set<std::string> named;
  alignas(struct inotify_event) char buf[4096];
  ssize_t n = ::read(watch.Get(), buf, sizeof buf);
  for (ssize_t at = 0; at < n;) {
    const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
    if (ev->len > 0) named.insert(ev->name);
    at += static_cast<ssize_t>(sizeof *ev + ev->len);
  }
  EXPECT_EQ(named, (std::set<std::string>{"a", "b"}));
}

// A move acts on a link itself, so moving a link into the collection it
// points to is no overlap.
TEST_F(MoveTreeTest, MovesALinkIntoItsTarget) {
  dir_.MakeLink("d", "link");
  TreeOutcome out = MoveTree(store_, "/link", "/d/link", false);
  EXPECT_EQ(out.status, 201) << out.error.Message();
  EXPECT_FALSE(dir_.Exists("link"));
  EXPECT_TRUE(dir_.Exists("d/link"));
}

TEST_F(MoveTreeTest, NeverLosesTheSource) {
  const std::string before = Dump(dir_, ".");
  const Refusal cases[] = {
      {"/d", "/d/x", false, 403},     {"/d", "/d/in", true, 403},
      {"/d/in", "/d", true, 403},     {"/d/in", "/d", false, 412},
      {"/d", "/d/", true, 403},       {"/d/in", "/", true, 403},
      {"d/./in", "/d/..", true, 403},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    EXPECT_EQ(MoveTree(store_, c.source, c.destination, c.overwrite).status,
              c.status);
    EXPECT_EQ(Dump(dir_, "."), before);
  }
  // "/d" and "/dx" share a prefix but no segment.
  EXPECT_EQ(MoveTree(store_, "/d", "/dx", false).status, 201);
  EXPECT_EQ(MoveTree(store_, "/e", "/dx/e", false).status, 201);
  EXPECT_EQ(dir_.ReadFile("dx/e/keep"), "keep");
}

// ---- WalkTree ----

// Records each call as "path" ("path/" for a collection), "path !" with no
// EntryInfo, and " failed" when a failure was given.
struct Recorder {
  std::vector<std::string> visits;
  // Answer for a visit whose recorded form matches (default continue).
  std::function<Status(const std::string&)> answer = [](const std::string&) {
    return Status();
  };

  WalkVisitor Visitor() {
    return [this](std::string_view path, const EntryInfo* info,
                  const Status* failure) {
      std::string v(path);
      if (info == nullptr) {
        v += " !";
      } else if (info->is_collection) {
        v += "/";
      }
      if (failure != nullptr) v += " failed";
      visits.push_back(v);
      return answer(v);
    };
  }
  std::multiset<std::string> Set() const {
    return std::multiset<std::string>(visits.begin(), visits.end());
  }
};

class WalkTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("w");
    dir_.WriteFile("w/a", "");
    dir_.MakeDir("w/c");
    dir_.WriteFile("w/c/x", "");
    dir_.MakeDir("w/c/y");
    dir_.WriteFile("w/c/y/z", "");
    dir_.MakeDir("w/e");
  }
  Status Walk(Depth depth, std::string_view start, Recorder& rec) {
    Result<EntryInfo> info = store_.Examine(start);
    EXPECT_TRUE(info.Ok());
    if (!info.Ok()) return info.Error();
    return WalkTree(store_, depth, start, *info, rec.Visitor());
  }
  TempDir dir_;
  DirectoryStore store_{dir_.Path()};
};

TEST_F(WalkTreeTest, Depths) {
  using Set = std::multiset<std::string>;
  struct Case {
    Depth depth;
    Set want;
  };
  const Case cases[] = {
      {Depth::Zero, {"/w/"}},
      {Depth::One, {"/w/", "/w/a", "/w/c/", "/w/e/"}},
      {Depth::Infinity,
       {"/w/", "/w/a", "/w/c/", "/w/c/x", "/w/c/y/", "/w/c/y/z", "/w/e/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.depth));
    Recorder rec;
    ASSERT_TRUE(Walk(c.depth, "/w", rec).Ok());
    EXPECT_EQ(rec.Set(), c.want);
    EXPECT_EQ(rec.visits.front(), "/w/");
  }
}

// Depth first in listing order: each collection's members follow it as one
// block, and direct members come in the order readdir gives, unsorted.
TEST_F(WalkTreeTest, OrderFollowsTheListing) {
  Recorder rec;
  ASSERT_TRUE(Walk(Depth::Infinity, "/w", rec).Ok());
  const auto& v = rec.visits;
  auto c = std::find(v.begin(), v.end(), "/w/c/");
  ASSERT_NE(c, v.end());
  EXPECT_EQ(std::count_if(
                c + 1, c + 4,
                [](const std::string& s) { return s.rfind("/w/c/", 0) == 0; }),
            3);

  TempDir flat;
  for (int i = 0; i < 40; ++i) {
    // Built with snprintf: g++ 12 at -O2 warns falsely (-Wrestrict) on
    // "n" + std::to_string(i).
    char name[16];
    std::snprintf(name, sizeof name, "n%d", i);
    flat.WriteFile(name, "");
  }
  DirectoryStore store(flat.Path());
  Result<EntryInfo> root = store.Examine("/");
  ASSERT_TRUE(root.Ok());
  Recorder flat_rec;
  ASSERT_TRUE(WalkTree(store, Depth::One, "/", *root, flat_rec.Visitor()).Ok());
  std::vector<std::string> want = {"//"};  // the start exactly as given
  for (const std::string& n : ListingOrder(flat.Path()))
    want.push_back("/" + n);
  EXPECT_EQ(flat_rec.visits, want);
}

TEST_F(WalkTreeTest, MemberPathsAreJoinedAndCleaned) {
  Recorder rec;
  ASSERT_TRUE(Walk(Depth::One, "w//c/", rec).Ok());
  EXPECT_EQ(rec.Set(),
            (std::multiset<std::string>{"w//c//", "w/c/x", "w/c/y/"}));
  // An empty start contributes nothing: members are bare names.
  Recorder bare;
  ASSERT_TRUE(Walk(Depth::One, "", bare).Ok());
  EXPECT_EQ(bare.Set(), (std::multiset<std::string>{"/", "w/"}));
}

TEST_F(WalkTreeTest, SkipMembers) {
  // On a collection: its members are not visited, the walk goes on.
  Recorder rec;
  rec.answer = [](const std::string& v) {
    return v == "/w/c/" ? Status(ErrorKind::SkipMembers, "skip") : Status();
  };
  ASSERT_TRUE(Walk(Depth::Infinity, "/w", rec).Ok());
  EXPECT_EQ(rec.Set(),
            (std::multiset<std::string>{"/w/", "/w/a", "/w/c/", "/w/e/"}));

  // On a file: the rest of its collection is skipped, its parent goes on.
  Recorder file_rec;
  file_rec.answer = [](const std::string& v) {
    return v.rfind("/w/c/", 0) == 0 && v.back() != '/'
               ? Status(ErrorKind::SkipMembers, "skip")
               : Status();
  };
  ASSERT_TRUE(Walk(Depth::Infinity, "/w", file_rec).Ok());
  const auto& v = file_rec.visits;
  auto skipped = std::find_if(v.begin(), v.end(), [](const std::string& s) {
    return s.rfind("/w/c/", 0) == 0 && s.back() != '/';
  });
  ASSERT_NE(skipped, v.end());
  for (auto it = skipped + 1; it != v.end(); ++it) {
    EXPECT_NE(it->rfind("/w/c/", 0), 0u) << *it << " after " << *skipped;
  }
  std::multiset<std::string> s = file_rec.Set();
  EXPECT_EQ(s.count("/w/a") + s.count("/w/e/") + s.count("/w/c/"), 3u);

  // On a file directly in the start: the walk ends with SkipMembers.
  Recorder top_rec;
  top_rec.answer = [](const std::string& v) {
    return v == "/w/a" ? Status(ErrorKind::SkipMembers, "skip") : Status();
  };
  Status result = Walk(Depth::Infinity, "/w", top_rec);
  EXPECT_EQ(result.Kind(), ErrorKind::SkipMembers);
  EXPECT_EQ(top_rec.visits.back(), "/w/a");

  // On a file as the start: SkipMembers is the result.
  Recorder start_rec;
  start_rec.answer = [](const std::string&) {
    return Status(ErrorKind::SkipMembers, "skip");
  };
  EXPECT_EQ(Walk(Depth::Infinity, "/w/a", start_rec).Kind(),
            ErrorKind::SkipMembers);
  // On a collection as the start: success, nothing below.
  Recorder coll_rec;
  coll_rec.answer = start_rec.answer;
  EXPECT_TRUE(Walk(Depth::Infinity, "/w", coll_rec).Ok());
  EXPECT_EQ(coll_rec.visits, std::vector<std::string>{"/w/"});
}

TEST_F(WalkTreeTest, AnErrorStopsTheWalk) {
  Recorder rec;
  rec.answer = [](const std::string& v) {
    return v == "/w/c/y/z" ? Status(ErrorKind::IoError, "stop") : Status();
  };
  Status result = Walk(Depth::Infinity, "/w", rec);
  EXPECT_EQ(result.Kind(), ErrorKind::IoError);
  EXPECT_EQ(result.Message(), "stop");
  EXPECT_EQ(rec.visits.back(), "/w/c/y/z");
}

TEST_F(WalkTreeTest, FailuresReachTheVisitor) {
  // A member that cannot be examined (vanished, dangling) comes with no
  // EntryInfo; continue and SkipMembers go on, other answers end the walk.
  dir_.MakeLink("gone", "w/e/dangling");
  dir_.WriteFile("w/e/after", "");
  Recorder rec;
  ASSERT_TRUE(Walk(Depth::Infinity, "/w/e", rec).Ok());
  EXPECT_EQ(rec.Set(), (std::multiset<std::string>{
                           "/w/e/", "/w/e/dangling ! failed", "/w/e/after"}));

  Recorder stop;
  stop.answer = [](const std::string& v) {
    return v.find('!') != std::string::npos ? Status(ErrorKind::Internal, "x")
                                            : Status();
  };
  EXPECT_EQ(Walk(Depth::Infinity, "/w/e", stop).Kind(), ErrorKind::Internal);
  EXPECT_EQ(stop.visits.back(), "/w/e/dangling ! failed");

  // A collection that cannot be opened or listed is given again with the
  // failure. Root lists anything, so the caller's EntryInfo claims a
  // collection where a file is (listing fails) or where nothing is.
  for (std::string_view path : {"/w/a", "/w/none"}) {
    SCOPED_TRACE(path);
    EntryInfo claimed;
    claimed.is_collection = true;
    for (ErrorKind kind : {ErrorKind::Ok, ErrorKind::SkipMembers}) {
      Recorder r;
      r.answer = [kind](const std::string& v) {
        return v.find("failed") != std::string::npos ? Status(kind, "")
                                                     : Status();
      };
      EXPECT_TRUE(
          WalkTree(store_, Depth::One, path, claimed, r.Visitor()).Ok());
      EXPECT_EQ(r.visits,
                (std::vector<std::string>{std::string(path) + "/",
                                          std::string(path) + "/ failed"}));
    }
    Recorder r;
    r.answer = [](const std::string& v) {
      return v.find("failed") != std::string::npos
                 ? Status(ErrorKind::IoError, "stop")
                 : Status();
    };
    EXPECT_EQ(WalkTree(store_, Depth::One, path, claimed, r.Visitor()).Kind(),
              ErrorKind::IoError);
  }
}

// Links are followed, but a collection already on the path from the start
// is visited without its members: without that, "up" below would be walked
// again at every level until the path grew too long.
TEST_F(WalkTreeTest, LinksBackToAnAncestorStayBounded) {
  dir_.MakeLink("..", "w/c/up");
  dir_.MakeLink(".", "w/c/y/self");
  dir_.MakeLink("../../c", "w/c/y/back");
  Recorder rec;
  ASSERT_TRUE(Walk(Depth::Infinity, "/w", rec).Ok());
  EXPECT_EQ(rec.Set(),
            (std::multiset<std::string>{
                "/w/", "/w/a", "/w/c/", "/w/c/x", "/w/c/up/", "/w/c/y/",
                "/w/c/y/z", "/w/c/y/self/", "/w/c/y/back/", "/w/e/"}));
}

// A collection reached by two ways that are not ancestors of each other is
// visited on both, but its members only under the first one met (which one
// depends on the listing order).
TEST_F(WalkTreeTest, SecondWayToACollectionHasNoMembers) {
  dir_.MakeLink("../c/y", "w/e/side");
  Recorder rec;
  ASSERT_TRUE(Walk(Depth::Infinity, "/w", rec).Ok());
  std::multiset<std::string> s = rec.Set();
  EXPECT_EQ(s.count("/w/c/y/") + s.count("/w/e/side/"), 2u);
  EXPECT_EQ(s.count("/w/c/y/z") + s.count("/w/e/side/z"), 1u);
  EXPECT_EQ(rec.visits.size(), 8u);
}

// Regression: each level held two links to the next, and the walk, which
// refused only collections on its current path, doubled at every level
// (2^13 - 1 collection visits here). Each collection's members are now
// walked once: the start, two links per level, the one file at the bottom.
TEST(WalkTreeLinksTest, TwoLinksPerLevelStayLinear) {
  constexpr int kLevels = 12;
  TempDir dir;
  for (int i = 0; i <= kLevels; ++i) dir.MakeDir("l" + std::to_string(i));
  for (int i = 0; i < kLevels; ++i) {
    const std::string next = "../l" + std::to_string(i + 1);
    dir.MakeLink(next, "l" + std::to_string(i) + "/a");
    dir.MakeLink(next, "l" + std::to_string(i) + "/b");
  }
  dir.WriteFile("l" + std::to_string(kLevels) + "/f", "");
  DirectoryStore store(dir.Path());
  Result<EntryInfo> start = store.Examine("/l0");
  ASSERT_TRUE(start.Ok());
  Recorder rec;
  ASSERT_TRUE(
      WalkTree(store, Depth::Infinity, "/l0", *start, rec.Visitor()).Ok());
  EXPECT_EQ(rec.visits.size(), size_t{1 + 2 * kLevels + 1});
  // Visits by segments below the start: two links at each level, then the
  // file.
  std::vector<int> per_level(kLevels + 2, 0);
  for (const std::string& v : rec.visits) {
    size_t level =
        std::count(v.begin(), v.end(), '/') - 1 - (v.back() == '/' ? 1 : 0);
    ASSERT_LT(level, per_level.size()) << v;
    ++per_level[level];
  }
  std::vector<int> want(kLevels + 2, 2);
  want.front() = 1;
  want.back() = 1;
  EXPECT_EQ(per_level, want);
}

// A MOVE over a collection sets the old destination aside; should another
// request take the name before the source is renamed there, the source must
// not replace that request's file, and the old destination must not be put
// back over it either; the old destination is then removed at once (a
// resident worker never ends, so a later sweep would never find it stale).
// Such a move used to answer 403 with the old destination under a hidden
// name that nothing would ever remove or show.
// A spinning thread plays the other request; the rounds are bounded and
// the race is won in some of them, not necessarily in all.
TEST(TreeOpsTest, MoveNeverRestoresOverAnotherRequestsFile) {
  TempDir dir;
  DirectoryStore store(dir.Path());
  int taken_rounds = 0;
  for (int round = 0; round < 200 && taken_rounds < 3; ++round) {
    dir.MakeDir("src");
    dir.MakeDir("dst");
    dir.WriteFile("dst/old", "old");
    std::atomic<bool> stop = false, took = false;
    const std::string target = dir.Abs("dst");
    std::thread other([&] {
      while (!stop.load()) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
          ::close(fd);
          took = true;
          return;
        }
      }
    });
    TreeOutcome outcome = MoveTree(store, "/src", "/dst", true);
    stop = true;
    other.join();
    std::vector<std::string> asides;
    for (const std::string& n : testing::Names(dir.Path())) {
      if (IsTemporaryName(n)) asides.push_back(n);
    }
    if (took) {
      ++taken_rounds;
      SCOPED_TRACE(outcome.error.Message());
      // Refused, as a move another change got in the way of: the other
      // request's file stays; the source stays; the old destination,
      // replaced as far as the other request's client knows, is gone and
      // leaves no set-aside name behind.
      EXPECT_EQ(outcome.status, 403);
      struct stat st;
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(dir.Exists("src"));
      EXPECT_TRUE(asides.empty());
    } else {
      EXPECT_EQ(outcome.status, 204) << outcome.error.Message();
      EXPECT_TRUE(asides.empty());
    }
    for (const std::string& n : testing::Names(dir.Path())) {
      if (n != "." && n != "..") std::filesystem::remove_all(dir.Abs(n));
    }
  }
  std::printf("move race: the name was taken in %d rounds\n", taken_rounds);
}

}  // namespace
}  // namespace folvane
