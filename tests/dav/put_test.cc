// PUT through the handler: statuses, and what is on disk afterwards. Every
// case also checks the whole tree, so a temporary file left behind or a file
// created by a refused request shows up as an unexpected name.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "props/etag.h"
#include "testing/dav_harness.h"
#include "testing/socket_file.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using testing::DavHarness;
using testing::DavReply;
using testing::TempDir;

// Every path below root (directories with a trailing "/"), sorted.
std::set<std::string> TreeNames(const std::string& root,
                                const std::string& rel = "") {
  std::set<std::string> names;
  DIR* d = ::opendir((root + "/" + rel).c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names.insert(path + "/");
      std::set<std::string> below = TreeNames(root, path);
      names.insert(below.begin(), below.end());
    } else {
      names.insert(path);
    }
  }
  ::closedir(d);
  return names;
}

struct stat StatOf(const TempDir& dir, const char* rel) {
  struct stat st = {};
  EXPECT_EQ(::lstat(dir.Abs(rel).c_str(), &st), 0) << rel;
  return st;
}

void SetTime(const TempDir& dir, const char* rel, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Abs(rel).c_str(), ts, 0), 0);
}

std::string FieldOf(const std::string& out, const std::string& name) {
  size_t at = out.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  at += name.size() + 4;
  return out.substr(at, out.find("\r\n", at) - at);
}

// The fixture every case starts from.
void Populate(const TempDir& dir) {
  dir.WriteFile("old.txt", "old content", 0640);
  dir.MakeDir("docs");
  dir.WriteFile("docs/inner", "inner");
}

DavReply Put(DavHarness& dav, const std::string& path, std::string_view body,
             const std::map<std::string, std::string>& headers = {}) {
  return dav.Run(DavHarness::Request("PUT", path, headers), body);
}

TEST(PutTest, StatusesAndEffects) {
  struct Case {
    const char* url;
    const char* field;  // one request header field, or nullptr
    const char* value;
    int status;
    const char* file;     // the file to look at afterwards, or nullptr
    const char* content;  // what it holds; nullptr: it must not exist
  };
  const Case cases[] = {
      {"/dav/docs/new.txt", nullptr, "", 201, "docs/new.txt", "body"},
      {"/dav/old.txt", nullptr, "", 201, "old.txt", "body"},
      {"/dav/docs/slash.txt/", nullptr, "", 201, "docs/slash.txt", "body"},
      {"/dav/../../docs/up.txt", nullptr, "", 201, "docs/up.txt", "body"},
      {"/dav/nodir/x", nullptr, "", 409, "nodir", nullptr},
      {"/dav/docs", nullptr, "", 404, nullptr, nullptr},
      {"/dav", nullptr, "", 404, nullptr, nullptr},
      {"/dav/old.txt/x", nullptr, "", 404, "old.txt", "old content"},
      {"/elsewhere/old.txt", nullptr, "", 404, "old.txt", "old content"},
      {"/dav/old.txt", "Content-Range", "bytes 0-3/11", 400, "old.txt",
       "old content"},
      {"/dav/n", "Content-Range", "bytes 0-3/*", 400, "n", nullptr},
      {"/dav/old.txt", "If", "(<urn:x>)", 412, "old.txt", "old content"},
      {"/dav/n", "If", "(<urn:x>)", 412, "n", nullptr},
      {"/dav/old.txt", "If", "(<urn:x>", 400, "old.txt", "old content"},
      // A list whose path is empty holds nothing and lets the request on:
      // at the prefix it meets the root collection, tagged with the prefix
      // it lets the PUT of another path through.
      {"/dav", "If", "(<urn:x>)", 404, nullptr, nullptr},
      {"/dav/t", "If", "</dav> (<urn:x>)", 201, "t", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + (c.field ? c.field : "") + " " +
                 c.value);
    TempDir dir;
    Populate(dir);
    std::set<std::string> want = TreeNames(dir.Path());
    DavHarness dav(dir.Path(), "/dav");
    std::map<std::string, std::string> headers;
    if (c.field != nullptr) headers[c.field] = c.value;
    EXPECT_EQ(Put(dav, c.url, "body", headers).status, c.status);
    if (c.file != nullptr) {
      EXPECT_EQ(dir.Exists(c.file), c.content != nullptr);
      if (c.content != nullptr) {
        EXPECT_EQ(dir.ReadFile(c.file), c.content);
        want.insert(c.file);  // a new name, unless it was there before
      }
    }
    EXPECT_EQ(TreeNames(dir.Path()), want);
  }
}

TEST(PutTest, EmptyBodyMakesAnEmptyFile) {
  TempDir dir;
  Populate(dir);
  DavHarness dav(dir.Path(), "/dav");
  EXPECT_EQ(Put(dav, "/dav/empty", "").status, 201);
  EXPECT_EQ(Put(dav, "/dav/old.txt", "").status, 201);
  EXPECT_TRUE(dir.Exists("empty"));
  EXPECT_EQ(StatOf(dir, "empty").st_size, 0);
  EXPECT_EQ(StatOf(dir, "old.txt").st_size, 0);
}

TEST(PutTest, EtagIsTheOneGetReports) {
  TempDir dir;
  Populate(dir);
  DavHarness dav(dir.Path(), "/dav");
  for (const char* path : {"/dav/fresh.bin", "/dav/old.txt"}) {
    SCOPED_TRACE(path);
    DavReply put = Put(dav, path, std::string(70000, 'z'));
    ASSERT_EQ(put.status, 201);
    DavReply get = dav.Run(DavHarness::Request("GET", path));
    EXPECT_NE(FieldOf(put.out, "Etag"), "<none>");
    EXPECT_EQ(FieldOf(put.out, "Etag"), FieldOf(get.out, "Etag"));
    EXPECT_EQ(get.out.substr(get.out.find("\r\n\r\n") + 4),
              std::string(70000, 'z'));
  }
}

// The client announced more than it sent: whatever the target, it stays as
// it was, to the byte and the nanosecond, and no temporary file remains.
TEST(PutTest, BodyCutShortLeavesTheTargetAlone) {
  for (const char* target : {"old.txt", "link", "hard", "dangling", "new"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    Populate(dir);
    dir.MakeLink("old.txt", "link");
    dir.MakeLink("docs/missing", "dangling");
    ASSERT_EQ(::link(dir.Abs("old.txt").c_str(), dir.Abs("hard").c_str()), 0);
    SetTime(dir, "old.txt", 1704067200, 123456789);
    const std::set<std::string> before = TreeNames(dir.Path());
    struct stat old_st = StatOf(dir, "old.txt");

    DavHarness dav(dir.Path(), "/dav");
    RequestRecord request =
        DavHarness::Request("PUT", std::string("/dav/") + target);
    request.content_length = 100;
    EXPECT_EQ(dav.Run(request, "only ten b").status, 400);

    EXPECT_EQ(TreeNames(dir.Path()), before);
    EXPECT_EQ(dir.ReadFile("old.txt"), "old content");
    struct stat st = StatOf(dir, "old.txt");
    EXPECT_EQ(st.st_ino, old_st.st_ino);
    EXPECT_EQ(st.st_size, old_st.st_size);
    EXPECT_EQ(st.st_mtim.tv_sec, old_st.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, old_st.st_mtim.tv_nsec);
  }
}

TEST(PutTest, PermissionBits) {
  struct Case {
    const char* name;
    mode_t existing;  // 0: no file before
    mode_t umask;
    mode_t want;
  } cases[] = {
      // A replaced file keeps its bits exactly: the umask is not applied.
      {"replaced, private", 0600, 022, 0600},
      {"replaced, open to others", 0666, 027, 0666},
      {"replaced, executable", 0751, 077, 0751},
      // A new file gets 0666 less the umask.
      {"new, umask 022", 0, 022, 0644},
      {"new, umask 027", 0, 027, 0640},
      {"new, umask 0", 0, 0, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.existing != 0) dir.WriteFile("f", "before", c.existing);
    DavHarness dav(dir.Path(), "/dav");
    mode_t saved = ::umask(c.umask);
    DavReply r = Put(dav, "/dav/f", "after");
    ::umask(saved);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(dir.ReadFile("f"), "after");
    EXPECT_EQ(StatOf(dir, "f").st_mode & 07777, c.want);
  }
}

TEST(PutTest, SymbolicLinkStaysALink) {
  TempDir dir;
  dir.MakeDir("sub");
  dir.WriteFile("sub/target", "old target", 0604);
  dir.MakeLink("sub/target", "link");
  dir.MakeLink("sub/made-by-put", "dangling");
  DavHarness dav(dir.Path(), "/dav");

  DavReply r = Put(dav, "/dav/link", "through the link");
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(S_ISLNK(StatOf(dir, "link").st_mode));
  EXPECT_EQ(dir.ReadFile("sub/target"), "through the link");
  EXPECT_EQ(StatOf(dir, "sub/target").st_mode & 0777, 0604u);
  DavReply get = dav.Run(DavHarness::Request("GET", "/dav/link"));
  EXPECT_EQ(FieldOf(r.out, "Etag"), FieldOf(get.out, "Etag"));

  // Shorter content than before: the rest of the old content is gone.
  EXPECT_EQ(Put(dav, "/dav/link", "short").status, 201);
  EXPECT_EQ(dir.ReadFile("sub/target"), "short");

  // A dangling link gets its target made, as writing through it would.
  EXPECT_EQ(Put(dav, "/dav/dangling", "new target").status, 201);
  EXPECT_TRUE(S_ISLNK(StatOf(dir, "dangling").st_mode));
  EXPECT_EQ(dir.ReadFile("sub/made-by-put"), "new target");

  EXPECT_EQ(TreeNames(dir.Path()),
            (std::set<std::string>{"dangling", "link", "sub/",
                                   "sub/made-by-put", "sub/target"}));
}

TEST(PutTest, HardLinksShareTheNewContent) {
  TempDir dir;
  dir.WriteFile("a", "shared old", 0640);
  ASSERT_EQ(::link(dir.Abs("a").c_str(), dir.Abs("b").c_str()), 0);
  ino_t ino = StatOf(dir, "a").st_ino;
  DavHarness dav(dir.Path(), "/dav");
  EXPECT_EQ(Put(dav, "/dav/a", "shared new, and longer").status, 201);
  EXPECT_EQ(dir.ReadFile("b"), "shared new, and longer");
  EXPECT_EQ(StatOf(dir, "a").st_ino, ino);
  EXPECT_EQ(StatOf(dir, "b").st_nlink, 2u);
  EXPECT_EQ(TreeNames(dir.Path()), (std::set<std::string>{"a", "b"}));
}

// A FIFO nobody reads would block an open for writing forever; the request
// runs in a child with an alarm, so such a fault fails the test instead of
// hanging the suite.
TEST(PutTest, NonRegularTargetsAreRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Abs("fifo").c_str(), 0666), 0);
  testing::MakeSocketFile(dir.Abs("sock"));
  dir.MakeLink("/dev/null", "device");
  dir.MakeLink("fifo", "fifo-link");
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    DavHarness dav(dir.Path(), "/dav");
    for (const char* path :
         {"/dav/fifo", "/dav/sock", "/dav/device", "/dav/fifo-link"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Put(dav, path, "data").status, 404);
    }
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (SIGALRM is " << SIGALRM << ")";
  EXPECT_TRUE(S_ISFIFO(StatOf(dir, "fifo").st_mode));
  EXPECT_TRUE(S_ISLNK(StatOf(dir, "device").st_mode));
}

TEST(PutTest, IfMatchAndIfNoneMatch) {
  // ComputeETag of the fixture file: 11 bytes at 2024-01-01 00:00:00.123456789.
  const std::string tag = "\"17a6101708c0cd15b\"";
  struct Case {
    const char* path;
    const char* field;
    std::string value;
    int status;
  } cases[] = {
      {"/dav/old.txt", "If-Match", tag, 201},
      {"/dav/old.txt", "If-Match", "\"other\", " + tag, 201},
      {"/dav/old.txt", "If-Match", "*", 201},
      {"/dav/old.txt", "If-Match", "\"other\"", 412},
      {"/dav/old.txt", "If-Match", "W/" + tag, 412},     // strong comparison
      {"/dav/old.txt", "If-Match", "bad, " + tag, 412},  // the scan ends
      {"/dav/old.txt", "If-Match", "", 201},  // empty counts as absent
      {"/dav/new", "If-Match", "*", 412},     // nothing there to match
      {"/dav/new", "If-Match", tag, 412},
      {"/dav/old.txt", "If-None-Match", "*", 412},
      {"/dav/old.txt", "If-None-Match", tag, 412},
      {"/dav/old.txt", "If-None-Match", "W/" + tag, 412},  // weak comparison
      {"/dav/old.txt", "If-None-Match", "\"other\"", 201},
      {"/dav/new", "If-None-Match", "*", 201},  // create only
      {"/dav/new", "If-None-Match", tag, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.field + ": " + c.value);
    TempDir dir;
    dir.WriteFile("old.txt", "old content");
    SetTime(dir, "old.txt", 1704067200, 123456789);
    DavHarness dav(dir.Path(), "/dav");
    EXPECT_EQ(Put(dav, c.path, "put", {{c.field, c.value}}).status, c.status);
    const bool wrote = c.status == 201;
    const bool new_file = std::string(c.path) == "/dav/new";
    EXPECT_EQ(dir.ReadFile("old.txt"),
              wrote && !new_file ? "put" : "old content");
    EXPECT_EQ(dir.Exists("new"), wrote && new_file);
    EXPECT_EQ(TreeNames(dir.Path()).size(), wrote && new_file ? 2u : 1u);
  }
}

// Under root every mode bit would be passed over, so these run as an
// unprivileged user.
TEST(PutTest, PermissionDenied) {
  TempDir dir;
  dir.WriteFile("readonly", "keep me", 0444);
  dir.MakeDir("closed");
  dir.WriteFile("closed/writable", "old", 0644);
  ::chmod(dir.Abs("closed").c_str(), 0555);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  testing::GiveTree(dir.Path());
  const std::set<std::string> before = TreeNames(dir.Path());
  testing::RunUnprivileged([&] {
    DavHarness dav(dir.Path(), "/dav");
    // The directory would allow a rename over it, the file refuses writes.
    EXPECT_EQ(Put(dav, "/dav/readonly", "x").status, 404);
    EXPECT_EQ(dir.ReadFile("readonly"), "keep me");
    // A directory that takes no new name.
    EXPECT_EQ(Put(dav, "/dav/closed/new", "x").status, 404);
    // ...but its writable file can still be replaced.
    EXPECT_EQ(Put(dav, "/dav/closed/writable", "replaced").status, 201);
    EXPECT_EQ(dir.ReadFile("closed/writable"), "replaced");
    EXPECT_EQ(TreeNames(dir.Path()), before);
  });
}

}  // namespace
}  // namespace folvane
