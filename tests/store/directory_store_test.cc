/*
 * Checks how a store rooted at one directory maps request paths below that root and carries out
 * examine, open, list, create, remove and rename on them. Apart from the mapping table, each test
 * builds a small tree in its own temporary directory, acts through a DirectoryStore, and then
 * looks at the result directly on disk, so a wrong status and a wrong effect both show. Handles
 * from Open are driven as StoreFile objects for reading, writing, seeking and listing. The tests
 * share no state, but the umask and the working directory belong to the whole process, so helpers
 * restore the one and a child process changes the other.
 */
#include "store/directory_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using folvane::testing::TempDir;

// A directory lists its entries in no fixed order, so listings are compared as sets. A set hides
// duplicates, which is why the caller also compares the sizes.
std::set<std::string> AsSet(const std::vector<std::string>& v) {
  return std::set<std::string>(v.begin(), v.end());
}

// Uses lstat, so a link would report its own bits and not those of its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits. A failed call gives 0, which cannot
// match the nonzero modes expected here.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

mode_t CurrentUmask() {
  // The umask can be read only by setting it, so it is 0 for a moment and then put back. A file
  // created by another thread in between would get too many permission bits.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The mapping is worked out on the text of the paths, component by component. In
// "/x/../../etc/passwd" the first ".." cancels "x", the second finds nothing left to cancel and is
// dropped, and "etc/passwd" is then joined to the root.
TEST(DirectoryStoreTest, MapsBelowTheRoot) {
  struct Case {
    std::string root, path, mapped;
  };
  const Case cases[] = {
      {"/srv/dav", "/a/b/../c/.", "/srv/dav/a/c"},
      {"/srv/dav", "/../../x", "/srv/dav/x"},
      {"/srv/dav/", "//", "/srv/dav"},
      {"/srv/dav", "a/b", "/srv/dav/a/b"},
      {".", "/x", "x"},
      {"", "/x", "x"},
      {"dav", "/x/", "dav/x"},
      // Every spelling of the root maps to the cleaned root.
      {"/srv/dav", "", "/srv/dav"},
      {"/srv/dav", "/", "/srv/dav"},
      {"/srv/dav", "/.", "/srv/dav"},
      {"/srv/dav", "/a/..", "/srv/dav"},
      {"/srv/dav", "/../..", "/srv/dav"},
      {"", "/", "."},
      {"", "", "."},
      {"/", "/", "/"},
      {"/", "/x", "/x"},
      {"/srv//dav/.", "/x", "/srv/dav/x"},
      {"../r", "/x/..", "../r"},
      {"../r", "/x", "../r/x"},
      // Never above the root, whatever the spelling.
      {"/srv/dav", "/a//b/", "/srv/dav/a/b"},
      {"/srv/dav", "/x/../../etc/passwd", "/srv/dav/etc/passwd"},
      {"/srv/dav", "..", "/srv/dav"},
      {"/srv/dav", "../..//../x", "/srv/dav/x"},
      // Bytes that other systems treat specially are ordinary here.
      {"/srv/dav", "/a\\..\\b:%2f\xc3\xa9", "/srv/dav/a\\..\\b:%2f\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root=" + c.root + " path=" + c.path);
    // The root is cleaned too, so "/srv//dav/." and "/srv/dav/" both act as "/srv/dav". An empty
    // root cleans to ".", which disappears again when something is joined to it: "/x" maps to "x".
    DirectoryStore store(c.root);
    std::string mapped;
    ASSERT_TRUE(store.MapPath(c.path, &mapped));
    EXPECT_EQ(mapped, c.mapped);
  }
}

// The kernel would cut a name at its NUL byte, so "/a\0b" would reach the
// existing "a". The store must refuse before any system call: a NotFound
// here (while "a" exists) and no new entry show that it did.
TEST(DirectoryStoreTest, RefusesNulWithoutSystemCall) {
  TempDir dir;
  dir.WriteFile("a", "content");
  dir.MakeDir("d");
  DirectoryStore store(dir.Path());
  // The length is given because a string built from the literal alone would end at the NUL. The
  // four bytes are a slash, "a", the NUL and "b".
  const std::string bad("/a\0b", 4);
  const std::string bad_dir("/d\0x", 4);
  std::string mapped;
  EXPECT_FALSE(store.MapPath(bad, &mapped));

  Result<EntryInfo> info = store.Examine(bad);
  ASSERT_FALSE(info.Ok());
  EXPECT_EQ(info.Error().Kind(), ErrorKind::NotFound);
  // NotFound can also come from the kernel, so the kind alone would not show who refused. This
  // check pins the refusal to the store itself.
  EXPECT_FALSE(info.Error().FromSystemCall());

  Result<StoreFile> f = store.Open(bad, AccessMode::ReadOnly);
  ASSERT_FALSE(f.Ok());
  EXPECT_EQ(f.Error().Kind(), ErrorKind::NotFound);

  // Creation is where a cut name would leave a trace: the kernel would see "/new" and make that
  // file.
  Result<StoreFile> created =
      store.Open(std::string("/new\0x", 6), AccessMode::ReadWriteCreate, 0666);
  ASSERT_FALSE(created.Ok());
  EXPECT_EQ(created.Error().Kind(), ErrorKind::NotFound);
  EXPECT_FALSE(dir.Exists("new"));

  EXPECT_EQ(store.MakeCollection(std::string("/m\0x", 4), 0777).Kind(),
            ErrorKind::NotFound);
  EXPECT_FALSE(dir.Exists("m"));

  // RemoveTree answers Ok for a path that is merely missing, so NotFound here can come only from
  // the refusal of the name.
  EXPECT_EQ(store.RemoveTree(bad).Kind(), ErrorKind::NotFound);
  EXPECT_EQ(store.RemoveTree(bad_dir).Kind(), ErrorKind::NotFound);
  EXPECT_EQ(store.RenameEntry(bad, "/c").Kind(), ErrorKind::NotFound);
  // The new path is checked as well as the old one. If it were cut to "/d", the rename would fail
  // with AlreadyExists instead, since "d" is a directory.
  EXPECT_EQ(store.RenameEntry("/a", bad_dir).Kind(), ErrorKind::NotFound);
  EXPECT_EQ(dir.ReadFile("a"), "content");
  EXPECT_TRUE(dir.Exists("d"));
  EXPECT_FALSE(dir.Exists("c"));
}

TEST(DirectoryStoreTest, ProtectsTheRoot) {
  TempDir dir;
  dir.WriteFile("a", "x");
  // The trailing slash makes the root's given spelling differ from its cleaned form, so a guard
  // that compared a mapped path with the raw root string would miss.
  DirectoryStore store(dir.Path() + "/");
  // Each of these maps to the root, though only some look like it. The guard therefore has to work
  // on the mapped path and not on the request's text.
  for (std::string_view root : {"/", "", "/.", "/a/..", "/../..", "//"}) {
    SCOPED_TRACE(root);
    Status s = store.RemoveTree(root);
    EXPECT_EQ(s.Kind(), ErrorKind::InvalidTarget);
    EXPECT_FALSE(s.FromSystemCall());
    // The root is refused as source and as destination alike, with the same kind as for removal.
    EXPECT_EQ(store.RenameEntry(root, "/moved").Kind(),
              ErrorKind::InvalidTarget);
    EXPECT_EQ(store.RenameEntry("/a", root).Kind(), ErrorKind::InvalidTarget);
  }
  EXPECT_EQ(dir.ReadFile("a"), "x");
  EXPECT_FALSE(dir.Exists("moved"));

  // The other operations accept the root.
  EXPECT_EQ(store.MakeCollection("/", 0777).Kind(), ErrorKind::AlreadyExists);
  Result<EntryInfo> info = store.Examine("/");
  ASSERT_TRUE(info.Ok()) << info.Error().Message();
  EXPECT_TRUE(info->is_collection);
  // The root has no name within the store, so the last component of its real path is reported.
  EXPECT_EQ(info->name, dir.Path().substr(dir.Path().rfind('/') + 1));
  Result<StoreFile> f = store.Open("/", AccessMode::ReadOnly);
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  Result<std::vector<std::string>> names = f->ListEntries();
  ASSERT_TRUE(names.Ok());
  EXPECT_EQ(*names, std::vector<std::string>{"a"});
}

// The empty root means the working directory, which the test must change;
// a death-test child does that without moving the other tests.
int EmptyRootChecks(const std::string& cwd) {
  // Each check returns its own number, so the exit status of the child tells which one failed; 0
  // means that all of them held.
  if (::chdir(cwd.c_str()) != 0) return 1;
  DirectoryStore store("");
  if (store.RemoveTree("/").Kind() != ErrorKind::InvalidTarget) return 2;
  if (store.RemoveTree("/x/..").Kind() != ErrorKind::InvalidTarget) return 3;
  if (!store.MakeCollection("/x", 0755).Ok()) return 4;
  struct stat st;
  // A relative stat bypasses the store and shows that "/x" really landed in the working directory.
  if (::stat("x", &st) != 0 || !S_ISDIR(st.st_mode)) return 5;
  Result<EntryInfo> info = store.Examine("/x/");
  if (!info.Ok() || !info->is_collection || info->name != "x") return 6;
  // The removal has to run before the stat, and the short-circuit keeps that order: the stat is
  // made only after a successful removal, and must then fail.
  if (!store.RemoveTree("/x").Ok() || ::stat("x", &st) == 0) return 7;
  if (::stat(".", &st) != 0) return 8;  // the root itself still there
  return 0;
}

TEST(DirectoryStoreDeathTest, EmptyRootIsTheWorkingDirectory) {
  TempDir dir;
  // The statement runs in a child process, so its chdir ends with it. The empty pattern accepts
  // whatever the child prints to stderr.
  EXPECT_EXIT(std::_Exit(EmptyRootChecks(dir.Path())),
              ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(dir.Exists("x"));
}

TEST(DirectoryStoreTest, ExamineReportsTheEntry) {
  TempDir dir;
  dir.WriteFile("f.txt", "hello", 0640);
  ::chmod(dir.Abs("f.txt").c_str(), 04640);  // set-user bit is not reported
  // The first pair is the access time, the second the modification time. They differ so that a
  // mix-up would show, and the odd nanoseconds show that the fraction of a second is kept.
  const struct timespec times[2] = {{1, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Abs("f.txt").c_str(), times, 0), 0);
  dir.MakeDir("d", 0750);
  dir.MakeLink("d", "to_dir");
  dir.MakeLink("f.txt", "to_file");
  dir.MakeLink("missing", "dangling");
  DirectoryStore store(dir.Path());

  Result<EntryInfo> f = store.Examine("/f.txt");
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  EXPECT_EQ(f->name, "f.txt");
  EXPECT_EQ(f->size, 5);
  // The mode on disk is 04640, and only the lower nine bits come back.
  EXPECT_EQ(f->perm, 0640u);
  EXPECT_FALSE(f->is_collection);
  EXPECT_EQ(f->mtime_sec, 1700000000);
  EXPECT_EQ(f->mtime_nsec, 123456789);
  struct stat st;
  ASSERT_EQ(::stat(dir.Abs("f.txt").c_str(), &st), 0);
  EXPECT_EQ(f->dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(f->ino, static_cast<uint64_t>(st.st_ino));

  // A trailing slash on a file's path still names the file.
  Result<EntryInfo> slash = store.Examine("/f.txt/");
  ASSERT_TRUE(slash.Ok()) << slash.Error().Message();
  EXPECT_EQ(slash->size, 5);

  Result<EntryInfo> d = store.Examine("/d");
  ASSERT_TRUE(d.Ok());
  EXPECT_TRUE(d->is_collection);
  EXPECT_EQ(d->perm, 0750u);

  // Links are followed; the name stays the link's own.
  Result<EntryInfo> to_dir = store.Examine("/to_dir");
  ASSERT_TRUE(to_dir.Ok());
  EXPECT_TRUE(to_dir->is_collection);
  EXPECT_EQ(to_dir->name, "to_dir");
  // The same inode as for "/d" proves that the entry described is the link's target, even though
  // the name is the link's.
  EXPECT_EQ(to_dir->ino, d->ino);
  Result<EntryInfo> to_file = store.Examine("/to_file");
  ASSERT_TRUE(to_file.Ok());
  EXPECT_EQ(to_file->size, 5);
  EXPECT_EQ(to_file->mtime_nsec, 123456789);

  // The link itself exists, but following it leads nowhere, so the entry counts as absent.
  // MakeCollection sees the same link as an existing entry.
  Result<EntryInfo> dangling = store.Examine("/dangling");
  ASSERT_FALSE(dangling.Ok());
  EXPECT_EQ(dangling.Error().Kind(), ErrorKind::NotFound);

  // A system call's failure names the call and the mapped path.
  Result<EntryInfo> missing = store.Examine("/no/such");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Kind(), ErrorKind::NotFound);
  // The text is the call, the mapped path and the system's error string, so the path shown is the
  // one on disk and not the one requested.
  EXPECT_EQ(missing.Error().Message(),
            "stat " + dir.Abs("no/such") + ": No such file or directory");
}

TEST(DirectoryStoreTest, OpenModes) {
  TempDir dir;
  dir.WriteFile("f", "old content");
  dir.MakeDir("d");
  dir.MakeLink("d", "to_dir");
  DirectoryStore store(dir.Path());

  // ReadWriteCreate truncates an existing file and writes through.
  {
    Result<StoreFile> f = store.Open("/f", AccessMode::ReadWriteCreate, 0666);
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    // The new content is shorter than the old on purpose: without truncation, "new" written over
    // "old content" would leave "new content".
    ASSERT_TRUE(f->Write("new").Ok());
    ASSERT_TRUE(f->Close().Ok());
  }
  EXPECT_EQ(dir.ReadFile("f"), "new");

  // It creates an absent file with the bits less the umask.
  {
    Result<StoreFile> f = store.Open("/g", AccessMode::ReadWriteCreate, 0640);
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    ASSERT_TRUE(f->Close().Ok());
  }
  // The requested bits are an upper limit. With a umask of 077, for example, 0640 becomes 0600, so
  // the expected value is computed and not fixed.
  EXPECT_EQ(ModeOf(dir.Abs("g")), 0640 & ~CurrentUmask());

  // ReadWriteCreateKeep creates an absent file but never truncates one.
  for (const char* path : {"/f", "/h"}) {
    SCOPED_TRACE(path);
    // "/f" exists and must keep its content, while "/h" is absent and must appear, so the one mode
    // is tried on both sides of the choice.
    Result<StoreFile> f =
        store.Open(path, AccessMode::ReadWriteCreateKeep, 0666);
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    ASSERT_TRUE(f->Close().Ok());
  }
  EXPECT_EQ(dir.ReadFile("f"), "new");
  EXPECT_TRUE(dir.Exists("h"));

  struct Case {
    std::string path;
    AccessMode mode;
    bool ok;
    ErrorKind kind;  // when !ok; Internal stands for "not NotFound"
  };
  // A directory opens for reading, which listing depends on, but not in a mode that writes. For
  // those refusals the exact kind is left open; what matters is that an existing directory is not
  // reported as missing.
  const Case cases[] = {
      {"/f", AccessMode::ReadOnly, true, ErrorKind::Ok},
      {"/f", AccessMode::ReadWrite, true, ErrorKind::Ok},
      {"/d", AccessMode::ReadOnly, true, ErrorKind::Ok},
      {"/to_dir", AccessMode::ReadOnly, true, ErrorKind::Ok},
      {"/missing", AccessMode::ReadOnly, false, ErrorKind::NotFound},
      {"/missing", AccessMode::ReadWrite, false, ErrorKind::NotFound},
      {"/no/parent", AccessMode::ReadWriteCreate, false, ErrorKind::NotFound},
      {"/no/parent", AccessMode::ReadWriteCreateKeep, false,
       ErrorKind::NotFound},
      {"/d", AccessMode::ReadWriteCreateKeep, false, ErrorKind::Internal},
      {"/d", AccessMode::ReadWrite, false, ErrorKind::Internal},
      {"/d", AccessMode::ReadWriteCreate, false, ErrorKind::Internal},
      {"/", AccessMode::ReadWriteCreate, false, ErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(static_cast<int>(c.mode)));
    Result<StoreFile> f = store.Open(c.path, c.mode, 0666);
    // A mismatch ends the test here, so below this point f surely holds an error whenever c.ok is
    // false.
    ASSERT_EQ(f.Ok(), c.ok) << (f.Ok() ? "" : f.Error().Message());
    if (c.ok) continue;
    if (c.kind == ErrorKind::Internal) {
      EXPECT_NE(f.Error().Kind(), ErrorKind::NotFound);
      EXPECT_NE(f.Error().Kind(), ErrorKind::Ok);
    } else {
      EXPECT_EQ(f.Error().Kind(), c.kind);
    }
  }
  // A failed create must not leave missing parent directories behind.
  EXPECT_FALSE(dir.Exists("no"));
}

// A FIFO in the tree once made every reader (GET, PROPFIND's content type)
// wait forever for a writer; reading opens must return at once.
TEST(DirectoryStoreTest, ReadOnlyOpenOfAFifoDoesNotBlock) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Abs("fifo").c_str(), 0644), 0);
  DirectoryStore store(dir.Path());
  // A plain blocking open for reading waits until a writer appears, and there is none here. A
  // regression would therefore hang the test instead of failing it.
  Result<StoreFile> f = store.Open("/fifo", AccessMode::ReadOnly);
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  char buf[16];
  Result<size_t> n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n.Ok()) << n.Error().Message();
  EXPECT_EQ(*n, 0u);  // no writer: the end at once
  // A FIFO has no position, so a seek has to come back as an error even though the open succeeded.
  EXPECT_FALSE(f->Seek(0, SeekFrom::Start).Ok());
}

TEST(DirectoryStoreTest, StoreFileOperations) {
  TempDir dir;
  dir.WriteFile("f", "0123456789");
  dir.MakeDir("d");
  for (const char* n : {"d/b", "d/a", "d/.hidden", "d/c d"})
    dir.WriteFile(n, "");
  dir.MakeDir("d/sub");
  DirectoryStore store(dir.Path());

  Result<StoreFile> f = store.Open("/f", AccessMode::ReadWrite);
  ASSERT_TRUE(f.Ok());
  // The buffer is smaller than the ten-byte file, so one read takes "0123" and leaves the position
  // at 4.
  char buf[4];
  Result<size_t> n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(std::string(buf, *n), "0123");
  // Two back from the end of ten bytes is position 8. The next read then returns just the two
  // bytes left, which is a short read and not an error; only the read after it gives 0.
  Result<int64_t> pos = f->Seek(-2, SeekFrom::End);
  ASSERT_TRUE(pos.Ok());
  EXPECT_EQ(*pos, 8);
  n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(std::string(buf, *n), "89");
  n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 0u);  // the end
  ASSERT_TRUE(f->Seek(1, SeekFrom::Start).Ok());
  // Writing two bytes at position 1 replaces "12" and moves on to 3. The file keeps its ten bytes,
  // as the size and the final content confirm.
  ASSERT_TRUE(f->Write("xy").Ok());
  pos = f->Seek(0, SeekFrom::Current);
  ASSERT_TRUE(pos.Ok());
  EXPECT_EQ(*pos, 3);
  EXPECT_FALSE(f->Seek(-1, SeekFrom::Start).Ok());
  // Listing works on directories alone; on a regular file's handle it fails.
  EXPECT_FALSE(f->ListEntries().Ok());
  Result<EntryInfo> info = f->Examine();
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(info->name, "f");
  EXPECT_EQ(info->size, 10);
  EXPECT_TRUE(f->Close().Ok());
  EXPECT_EQ(dir.ReadFile("f"), "0xy3456789");

  Result<StoreFile> d = store.Open("/d/", AccessMode::ReadOnly);
  ASSERT_TRUE(d.Ok());
  Result<std::vector<std::string>> names = d->ListEntries();
  ASSERT_TRUE(names.Ok()) << names.Error().Message();
  // Hidden names and the subdirectory are listed, but "." and ".." are left out.
  const std::set<std::string> want = {"a", "b", ".hidden", "c d", "sub"};
  EXPECT_EQ(AsSet(*names), want);
  EXPECT_EQ(names->size(), want.size());
  // A second listing of the same handle starts again from the top.
  Result<std::vector<std::string>> again = d->ListEntries();
  ASSERT_TRUE(again.Ok());
  // Compared as vectors, so the order has to repeat as well. A handle whose directory position was
  // not reset would give an empty list here.
  EXPECT_EQ(*again, *names);
  Result<EntryInfo> dinfo = d->Examine();
  ASSERT_TRUE(dinfo.Ok());
  EXPECT_TRUE(dinfo->is_collection);
  EXPECT_EQ(dinfo->name, "d");
}

TEST(DirectoryStoreTest, MakeCollection) {
  TempDir dir;
  dir.WriteFile("f", "");
  dir.MakeDir("d");
  dir.MakeLink("nowhere", "dangling");
  DirectoryStore store(dir.Path());

  ASSERT_TRUE(store.MakeCollection("/new", 0750).Ok());
  EXPECT_EQ(ModeOf(dir.Abs("new")), 0750 & ~CurrentUmask());
  // The leading slash may be missing and a trailing one may be present; both spellings still name
  // the new directory inside "d".
  ASSERT_TRUE(store.MakeCollection("d/inner/", 0777).Ok());
  EXPECT_TRUE(dir.Exists("d/inner"));

  struct Case {
    std::string path;
    ErrorKind kind;
  };
  // Anything already at the path blocks creation, be it a file, a directory or a link to nowhere.
  // A missing parent is NotFound and is not created on the way.
  const Case cases[] = {
      {"/new", ErrorKind::AlreadyExists},
      {"/f", ErrorKind::AlreadyExists},
      {"/d", ErrorKind::AlreadyExists},
      {"/dangling", ErrorKind::AlreadyExists},
      {"/", ErrorKind::AlreadyExists},
      {"/missing/x", ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(store.MakeCollection(c.path, 0777).Kind(), c.kind);
  }
  EXPECT_FALSE(dir.Exists("missing"));
}

TEST(DirectoryStoreTest, RemoveTree) {
  TempDir dir;
  DirectoryStore store(dir.Path());

  // A missing path counts as removed.
  EXPECT_TRUE(store.RemoveTree("/missing").Ok());
  EXPECT_TRUE(store.RemoveTree("/missing/below").Ok());

  // A deep and wide tree goes as a whole; recursion would follow the depth.
  std::string rel = "deep";
  dir.MakeDir(rel);
  // The path grows by two characters a level, from 4 to 2404, which still leaves room below the
  // usual Linux limit of 4096 for a whole path. Many more levels would break the set-up, not the
  // removal. Files are placed at levels 0, 100 and so on up to 1100.
  for (int i = 0; i < 1200; ++i) {
    rel += "/d";
    dir.MakeDir(rel);
    if (i % 100 == 0) dir.WriteFile(rel + "/file", "x");
  }
  for (int i = 0; i < 50; ++i) dir.WriteFile("deep/w" + std::to_string(i), "");
  // If the tree had not been built, the check that it is gone would pass without proving anything,
  // so an earlier failure stops the test.
  ASSERT_FALSE(::testing::Test::HasFailure());
  Status s = store.RemoveTree("/deep");
  EXPECT_TRUE(s.Ok()) << s.Message();
  EXPECT_FALSE(dir.Exists("deep"));

  // A link goes, never its target, even when the link leads to a directory.
  dir.MakeDir("target");
  dir.WriteFile("target/keep", "k");
  dir.MakeLink("target", "link");
  dir.MakeDir("holder");
  // This link is met inside the tree being removed, while the first one is itself the path given.
  // Its text is relative to "holder", so it does reach the target.
  dir.MakeLink("../target", "holder/link");
  EXPECT_TRUE(store.RemoveTree("/link").Ok());
  EXPECT_TRUE(store.RemoveTree("/holder").Ok());
  EXPECT_FALSE(dir.Exists("link"));
  EXPECT_FALSE(dir.Exists("holder"));
  EXPECT_EQ(dir.ReadFile("target/keep"), "k");

  dir.WriteFile("plain", "");
  dir.MakeDir("empty");
  EXPECT_TRUE(store.RemoveTree("/plain").Ok());
  EXPECT_TRUE(store.RemoveTree("/empty/").Ok());
  EXPECT_FALSE(dir.Exists("plain"));
  EXPECT_FALSE(dir.Exists("empty"));
}

// Run as uid 65534: root ignores directory permissions, so no entry could
// be made unremovable.
TEST(DirectoryStoreTest, RemoveTreeGoesOnPastFailures) {
  TempDir dir;
  dir.MakeDir("t");
  dir.WriteFile("t/a", "");
  dir.MakeDir("t/locked");
  dir.WriteFile("t/locked/stuck", "");
  dir.WriteFile("t/z", "");
  // The unprivileged user must be able to pass through the temporary directory to reach the tree
  // at all.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  testing::GiveTree(dir.Path());
  // Mode 0555 lets the directory be listed and entered, but removing an entry needs write
  // permission on the directory that holds it. So "stuck" is found and cannot be unlinked.
  ASSERT_EQ(::chmod(dir.Abs("t/locked").c_str(), 0555), 0);
  testing::RunUnprivileged([&] {
    DirectoryStore store(dir.Path());
    Status s = store.RemoveTree("/t");
    EXPECT_EQ(s.Kind(), ErrorKind::PermissionDenied) << s.Message();
    // Neither "t/locked" nor "t" can go while "stuck" remains, yet the message names "stuck": the
    // failure at the root of the others is the one reported.
    EXPECT_EQ(s.Message(),
              "unlink " + dir.Abs("t/locked/stuck") + ": Permission denied");
    // The siblings are gone whatever order the directory was read in, so the walk did not stop at
    // the failure.
    EXPECT_FALSE(dir.Exists("t/a"));
    EXPECT_FALSE(dir.Exists("t/z"));
    EXPECT_TRUE(dir.Exists("t/locked/stuck"));
  });
}

TEST(DirectoryStoreTest, RenameEntry) {
  TempDir dir;
  dir.WriteFile("a", "A");
  dir.WriteFile("b", "B");
  dir.MakeDir("d");
  dir.MakeDir("e");
  dir.MakeLink("a", "link");
  DirectoryStore store(dir.Path());

  // A file at the new path is replaced.
  ASSERT_TRUE(store.RenameEntry("/a", "/b").Ok());
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_EQ(dir.ReadFile("b"), "A");

  // A directory at the new path is never replaced, empty or not.
  EXPECT_EQ(store.RenameEntry("/b", "/d").Kind(), ErrorKind::AlreadyExists);
  // Both are empty directories at this point, a case in which the plain rename system call would
  // replace the target. The refusal has to come from the store's own rule.
  EXPECT_EQ(store.RenameEntry("/e", "/d").Kind(), ErrorKind::AlreadyExists);
  EXPECT_TRUE(dir.Exists("e"));
  EXPECT_EQ(dir.ReadFile("b"), "A");
  // ... unless both paths name the same directory.
  EXPECT_TRUE(store.RenameEntry("/d", "/d/.").Ok());
  EXPECT_TRUE(dir.Exists("d"));

  EXPECT_EQ(store.RenameEntry("/b", "/missing/b").Kind(), ErrorKind::NotFound);
  EXPECT_EQ(store.RenameEntry("/missing", "/c").Kind(), ErrorKind::NotFound);
  EXPECT_EQ(dir.ReadFile("b"), "A");

  // A link moves as a link (it now dangles: "a" is gone).
  ASSERT_TRUE(store.RenameEntry("/link", "/d/link").Ok());
  // readlink adds no terminating NUL. The zeroed array and the length one short of its size keep
  // the text a proper string.
  char target[16] = {};
  ASSERT_GT(::readlink(dir.Abs("d/link").c_str(), target, sizeof target - 1),
            0);
  EXPECT_STREQ(target, "a");

  ASSERT_TRUE(store.RenameEntry("/e", "/d/e").Ok());
  EXPECT_TRUE(dir.Exists("d/e"));
}

// A MOVE without overwrite, and a restore of a set-aside destination, must
// not replace what another request put at the new path after the look.
TEST(DirectoryStoreTest, RenameEntryWithoutReplacing) {
  TempDir dir;
  dir.WriteFile("a", "A");
  dir.WriteFile("b", "B");
  dir.MakeDir("d");
  dir.MakeDir("empty");
  dir.MakeLink("nowhere", "dangling");
  DirectoryStore store(dir.Path());
  // These are a file, an empty directory and a link to nowhere. The link matters because a look
  // that follows links would take its path for free.
  for (const char* taken : {"/b", "/empty", "/dangling"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(store.RenameEntry("/a", taken, RenameMode::NoReplace).Kind(),
              ErrorKind::AlreadyExists);
    // A directory is tried as the source too, since moving one onto an empty directory is
    // something the system would otherwise allow.
    EXPECT_EQ(store.RenameEntry("/d", taken, RenameMode::NoReplace).Kind(),
              ErrorKind::AlreadyExists);
  }
  // A refused rename leaves source and destination both as they were.
  EXPECT_EQ(dir.ReadFile("a"), "A");
  EXPECT_EQ(dir.ReadFile("b"), "B");
  EXPECT_TRUE(dir.Exists("empty"));
  // With a free new path the mode makes no difference, for a file or for a directory.
  ASSERT_TRUE(store.RenameEntry("/a", "/c", RenameMode::NoReplace).Ok());
  ASSERT_TRUE(store.RenameEntry("/d", "/d2", RenameMode::NoReplace).Ok());
  EXPECT_EQ(dir.ReadFile("c"), "A");
  EXPECT_TRUE(dir.Exists("d2"));
  EXPECT_FALSE(dir.Exists("a"));
}

}  // namespace
}  // namespace folvane
