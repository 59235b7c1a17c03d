/*
 * Checks what the store reports as the DAV properties of a file or directory, against a real tree
 * on disk. Three wrappers call the Into functions with a new list and hand back either the list or
 * the failed status. Dump then flattens the status groups into one line, so that a single string
 * comparison covers group order, property order, values and errors. The fixture fixes the
 * modification times that end up in expected values, and the quota test mounts a small file system
 * of its own to get exact figures.
 */
#include "props/live_properties.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/scratch_mount.h"
#include "testing/socket_file.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using folvane::testing::TempDir;

constexpr int64_t kTime = 1000000000;  // Sun, 09 Sep 2001 01:46:40 GMT

// Fresh lists for each call, so that a case reads as one expression.
Result<std::vector<StatusGroup>> ReadProperties(
    DirectoryStore& store, std::string_view path,
    std::span<const PropertyName> names) {
  std::vector<StatusGroup> out;
  ExtensionLookup media_types;
  Status s = ReadPropertiesInto(store, media_types, path, names, out);
  if (!s.Ok()) return s;
  return out;
}

// Takes no media type lookup, unlike the two readers: only names are listed, so no content type
// has to be worked out.
Result<std::vector<PropertyName>> ListPropertyNames(DirectoryStore& store,
                                                    std::string_view path) {
  std::vector<PropertyName> out;
  Status s = ListPropertyNamesInto(store, path, out);
  if (!s.Ok()) return s;
  return out;
}

Result<std::vector<StatusGroup>> ReadAllProperties(
    DirectoryStore& store, std::string_view path,
    std::span<const PropertyName> include) {
  std::vector<StatusGroup> out;
  ExtensionLookup media_types;
  Status s = ReadAllPropertiesInto(store, media_types, path, include, out);
  if (!s.Ok()) return s;
  return out;
}

// Writes each group as its status, the properties in brackets, then the group's error. A file of
// length 0 gives "200[ getcontentlength=0 ]". The DAV namespace is left out, while an empty one
// shows as "{}". A property with an empty value prints as its bare name, just like a missing one,
// so only the status tells them apart. An expected string that ends in "]" also asserts that the
// last group carries no error.
std::string Dump(const std::vector<StatusGroup>& groups) {
  std::string out;
  for (const StatusGroup& g : groups) {
    out += std::to_string(g.status) + "[";
    for (const PropertyEntry& e : g.properties) {
      out += " ";
      if (e.name.ns != kDavNamespace) out += "{" + e.name.ns + "}";
      out += e.name.local;
      if (!e.value.empty()) out += "=" + e.value;
    }
    out += " ]" + g.error;
  }
  return out;
}

PropertyName Dav(std::string local) { return {"DAV:", std::move(local)}; }

// Sets access and modification time alike, with zero nanoseconds. The ASSERT needs a function
// returning void, and on failure it leaves only this helper, not the test that called it.
void SetTime(const TempDir& dir, std::string_view rel) {
  struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Abs(rel).c_str(), times, 0), 0);
}

class LivePropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("d");
    dir_.WriteFile("d/hello", "hello");
    dir_.WriteFile("a&b <\"c\">", "");
    dir_.WriteFile("page.html", "not html at all");
    // Creating d/hello changes the modification time of d, so the time of d can be fixed only
    // after the file exists. Setting the time of d/hello afterwards leaves d as it is.
    SetTime(dir_, "d");
    SetTime(dir_, "d/hello");
  }

  // Must stay declared before store_, whose initializer reads the directory's path; members are
  // built in order of declaration.
  TempDir dir_;
  DirectoryStore store_{dir_.Path()};
};

// Fourteen names go in and fourteen entries come out: eight found, six not. Each group keeps the
// order of the request, and the repeated getetag is answered twice. A name counts only if both
// namespace and case match, so {urn:x}getetag, GetEtag and the displayname without a namespace
// land in the 404 group.
TEST_F(LivePropertiesTest, NamedPropertiesOnAFile) {
  std::vector<PropertyName> names = {
      Dav("getetag"),
      {"urn:x", "getetag"},
      Dav("resourcetype"),
      Dav("creationdate"),
      Dav("getcontentlength"),
      Dav("getetag"),
      Dav("GetEtag"),
      Dav("lockdiscovery"),
      Dav("getcontentlanguage"),
      Dav("getlastmodified"),
      Dav("getcontenttype"),
      Dav("displayname"),
      Dav("supportedlock"),
      {"", "displayname"},
  };
  Result<std::vector<StatusGroup>> r =
      ReadProperties(store_, "/d/hello", names);
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  // The etag is the modification time in nanoseconds, in hex, followed by the size: 1000000000
  // seconds are 10^18 ns, or de0b6b3a7640000, and the 5 bytes of "hello" add the last digit.
  // Changing kTime or the content therefore changes this string. The quotes belong to the value.
  EXPECT_EQ(Dump(*r),
            "200[ getetag=\"de0b6b3a76400005\" resourcetype"
            " getcontentlength=5 getetag=\"de0b6b3a76400005\""
            " getlastmodified=Sun, 09 Sep 2001 01:46:40 GMT"
            " getcontenttype=text/plain; charset=utf-8 displayname=hello"
            " supportedlock=<D:lockentry xmlns:D=\"DAV:\"><D:lockscope>"
            "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
            "</D:lockentry> ]"
            "404[ {urn:x}getetag creationdate GetEtag lockdiscovery"
            " getcontentlanguage {}displayname ]");
}

TEST_F(LivePropertiesTest, FileOnlyPropertiesAreMissingOnACollection) {
  Result<std::vector<StatusGroup>> r = ReadProperties(
      store_, "/d",
      std::vector<PropertyName>{Dav("getcontentlength"), Dav("resourcetype"),
                                Dav("getcontenttype"), Dav("getetag")});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Dump(*r),
            "200[ resourcetype=<D:collection xmlns:D=\"DAV:\"/> ]"
            "404[ getcontentlength getcontenttype getetag ]");
}

// A group without properties is left out, with one exception: a request for no names at all still
// yields an empty 200 group. A length of 0 is a value like any other and does not make the
// property missing.
TEST_F(LivePropertiesTest, GroupShapes) {
  struct Case {
    std::vector<PropertyName> names;
    std::string dump;
  };
  const Case cases[] = {
      {{}, "200[ ]"},
      {{Dav("creationdate"), {"urn:x", "a"}}, "404[ creationdate {urn:x}a ]"},
      {{Dav("getcontentlength")}, "200[ getcontentlength=0 ]"},
  };
  for (const Case& c : cases) {
    Result<std::vector<StatusGroup>> r =
        ReadProperties(store_, "/a&b <\"c\">", c.names);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(Dump(*r), c.dump);
  }
}

TEST_F(LivePropertiesTest, DisplayName) {
  struct Case {
    std::string path, value;
  };
  // The first four paths all resolve to the root, which has an empty display name. "d/" shows that
  // neither a missing leading slash nor an extra trailing one matters. In the last case the value
  // comes back already escaped for XML, with the quote as &#34;.
  const Case cases[] = {
      {"/", ""},
      {"", ""},
      {"/d/..", ""},
      {"//./", ""},
      {"/d", "d"},
      {"d/", "d"},
      {"/a&b <\"c\">", "a&amp;b &lt;&#34;c&#34;&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::vector<StatusGroup>> r = ReadProperties(
        store_, c.path, std::vector<PropertyName>{Dav("displayname")});
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].properties.at(0).value, c.value);
  }
}

TEST_F(LivePropertiesTest, ContentType) {
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      // The registered extension wins over the content.
      {"/page.html", "text/html; charset=utf-8"},
      // Sniffed from empty content.
      {"/a&b <\"c\">", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::vector<StatusGroup>> r = ReadProperties(
        store_, c.path, std::vector<PropertyName>{Dav("getcontenttype")});
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ((*r)[0].properties.at(0).value, c.type);
  }
}

TEST_F(LivePropertiesTest, ContentTypeAskedTwiceIsTheSame) {
  // Sniffed types read the open handle; the second value must not be
  // sniffed from where the first read stopped.
  dir_.WriteFile("image", std::string("\x89PNG\r\n\x1a\n", 8));
  // The file is just the eight signature bytes. A second sniff starting at offset 8 would find
  // nothing and answer text/plain, as it does for the empty file in ContentType.
  Result<std::vector<StatusGroup>> r = ReadProperties(
      store_, "/image",
      std::vector<PropertyName>{Dav("getcontenttype"), Dav("getcontenttype")});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Dump(*r),
            "200[ getcontenttype=image/png getcontenttype=image/png ]");
}

TEST_F(LivePropertiesTest, AllPropertiesAndNames) {
  Result<std::vector<StatusGroup>> all = ReadAllProperties(
      store_, "/d",
      std::vector<PropertyName>{
          Dav("getetag"), Dav("displayname"), {"urn:x", "p"}, Dav("getetag")});
  ASSERT_TRUE(all.Ok());
  // The include list is worked through after the standard properties. displayname is already there
  // and is not repeated, while names the directory lacks go to the 404 group, where getetag
  // appears twice because it was asked for twice.
  EXPECT_EQ(Dump(*all),
            "200[ resourcetype=<D:collection xmlns:D=\"DAV:\"/> displayname=d"
            " getlastmodified=Sun, 09 Sep 2001 01:46:40 GMT"
            " supportedlock=<D:lockentry xmlns:D=\"DAV:\"><D:lockscope>"
            "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
            "</D:lockentry> ]"
            "404[ getetag {urn:x}p getetag ]");

  Result<std::vector<StatusGroup>> file =
      ReadAllProperties(store_, "/d/hello", {});
  ASSERT_TRUE(file.Ok());
  ASSERT_EQ(file->size(), 1u);
  std::string locals;
  for (const PropertyEntry& e : (*file)[0].properties)
    locals += e.name.local + " ";
  EXPECT_EQ(locals,
            "resourcetype displayname getcontentlength getlastmodified "
            "getcontenttype getetag supportedlock ");

  // Joins namespace and local name without a separator, since "DAV:" already ends in a colon.
  auto names = [&](std::string_view path) {
    Result<std::vector<PropertyName>> r = ListPropertyNames(store_, path);
    EXPECT_TRUE(r.Ok());
    std::string out;
    for (const PropertyName& n : *r) out += n.ns + n.local + " ";
    return out;
  };
  // The quota figures are present on a collection, though allprop leaves
  // them out.
  EXPECT_EQ(names("/d"),
            "DAV:resourcetype DAV:displayname DAV:getlastmodified "
            "DAV:supportedlock DAV:quota-available-bytes "
            "DAV:quota-used-bytes ");
  EXPECT_EQ(names("/d/hello"),
            "DAV:resourcetype DAV:displayname DAV:getcontentlength "
            "DAV:getlastmodified DAV:getcontenttype DAV:getetag "
            "DAV:supportedlock ");
}

// The Into forms reuse what the list holds: nothing of an earlier resource
// may survive into the next one.
TEST_F(LivePropertiesTest, RefilledListsKeepNothingStale) {
  // One list goes through four calls, each leaving a different shape: seven properties of a file,
  // four of a directory, a lone 404 group, then two groups again. Leftover entries would show
  // after a shrinking step, and leftover values after a growing one.
  std::vector<StatusGroup> groups;
  ExtensionLookup media_types;
  ASSERT_TRUE(
      ReadAllPropertiesInto(store_, media_types, "/d/hello", {}, groups).Ok());
  ASSERT_TRUE(
      ReadAllPropertiesInto(store_, media_types, "/d", {}, groups).Ok());
  Result<std::vector<StatusGroup>> fresh = ReadAllProperties(store_, "/d", {});
  EXPECT_EQ(Dump(groups), Dump(*fresh));
  std::vector<PropertyName> missing = {Dav("creationdate")};
  ASSERT_TRUE(
      ReadPropertiesInto(store_, media_types, "/d/hello", missing, groups)
          .Ok());
  EXPECT_EQ(Dump(groups), "404[ creationdate ]");
  std::vector<PropertyName> both = {Dav("getetag"), Dav("creationdate")};
  ASSERT_TRUE(
      ReadPropertiesInto(store_, media_types, "/d/hello", both, groups).Ok());
  EXPECT_EQ(Dump(groups),
            "200[ getetag=\"de0b6b3a76400005\" ]404[ creationdate ]");
}

// When the resource cannot be opened, the whole call fails and there is no 404 group to inspect.
// FromSystemCall separates errors reported by the system from those the store raises itself.
TEST_F(LivePropertiesTest, OpenFailuresAreTheStoresErrors) {
  dir_.MakeLink("nowhere", "dangling");
  // A socket can be examined but not opened (ENXIO), also as root.
  folvane::testing::MakeSocketFile(dir_.Abs("sock"));

  std::vector<PropertyName> names = {Dav("getetag")};
  Result<std::vector<StatusGroup>> missing =
      ReadProperties(store_, "/no", names);
  EXPECT_EQ(missing.Error().Kind(), ErrorKind::NotFound);
  Result<std::vector<StatusGroup>> dangling =
      ReadProperties(store_, "/dangling", names);
  EXPECT_EQ(dangling.Error().Kind(), ErrorKind::NotFound);
  EXPECT_TRUE(dangling.Error().FromSystemCall());
  // Listing names needs the resource opened too, although no values are returned, so the socket
  // fails here as well.
  Result<std::vector<PropertyName>> socket_names =
      ListPropertyNames(store_, "/sock");
  EXPECT_FALSE(socket_names.Ok());
  EXPECT_TRUE(socket_names.Error().FromSystemCall());
  // The explicit length keeps the NUL inside the path; built from the bare literal, the string
  // would stop at "/a". The result is NotFound, but without a system call behind it.
  Result<std::vector<StatusGroup>> refused =
      ReadAllProperties(store_, std::string("/a\0b", 4), {});
  EXPECT_EQ(refused.Error().Kind(), ErrorKind::NotFound);
  EXPECT_FALSE(refused.Error().FromSystemCall());
}

// Live means that the name is known, not that a resource has a value for it: creationdate,
// lockdiscovery and getcontentlanguage are live here, yet reading them from a file gives 404.
TEST(IsLivePropertyTest, ExactKeys) {
  struct Case {
    PropertyName name;
    bool live;
  };
  const Case cases[] = {
      {{"DAV:", "getetag"}, true},       {{"DAV:", "creationdate"}, true},
      {{"DAV:", "lockdiscovery"}, true}, {{"DAV:", "getcontentlanguage"}, true},
      {{"DAV:", "supportedlock"}, true}, {{"DAV:", "GetEtag"}, false},
      {{"dav:", "getetag"}, false},      {{"", "getetag"}, false},
      {{"DAV:", "quota"}, false},        {{"DAV:", "quota-used-bytes"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.ns + c.name.local);
    EXPECT_EQ(IsLiveProperty(c.name), c.live);
  }
  // Twelve matches the names used in these tests: seven listed for a file, two quota figures, and
  // the three that are known but answered with 404.
  EXPECT_EQ(LivePropertyTable::Entries().size(), 12u);
}

// The free-space figures of a tmpfs of a known size mounted inside the tree:
// exact there, since nothing else writes to it, and the collection above it
// reports its own file system's.
TEST(QuotaPropertiesTest, FiguresOfTheFileSystemThatHoldsTheCollection) {
  constexpr size_t kSize = 1 << 20;
  folvane::testing::ScratchMount mount(kSize);
  if (!mount.Mounted()) GTEST_SKIP() << mount.Reason();
  // The store is rooted one level above the mount, so a request for /mnt crosses from one file
  // system into another.
  const std::string tree = mount.Path().substr(0, mount.Path().rfind('/'));
  const std::string file(256 * 1024, 'x');
  {
    UniqueFd fd(::open(mount.Abs("f").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd.Valid());
    ASSERT_TRUE(WriteFully(fd.Get(), file.data(), file.size()));
  }
  ASSERT_EQ(::mkdir(mount.Abs("sub").c_str(), 0755), 0);
  struct statvfs fs;
  ASSERT_EQ(::statvfs(mount.Path().c_str(), &fs), 0);
  // Block counts are in units of f_frsize. With 4096-byte blocks, the file takes 64 of 256: 262144
  // bytes used and 786432 available, together the 1048576 of kSize.
  const uint64_t avail = fs.f_bavail * fs.f_frsize;
  const uint64_t used = (fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  // tmpfs keeps no blocks for root and counts the file's pages alone.
  EXPECT_EQ(used, file.size());
  EXPECT_EQ(avail + used, kSize);

  DirectoryStore store(tree);
  const std::vector<PropertyName> quota = {
      Dav("quota-used-bytes"), Dav("getetag"), Dav("quota-available-bytes")};
  const std::string figures =
      "200[ quota-used-bytes=" + std::to_string(used) +
      " quota-available-bytes=" + std::to_string(avail) + " ]404[ getetag ]";
  // The figures belong to the file system, not to the subtree: sub is empty, yet it reports the
  // same used bytes as the mount point.
  for (const char* path : {"/mnt", "/mnt/sub/"}) {
    SCOPED_TRACE(path);
    Result<std::vector<StatusGroup>> r = ReadProperties(store, path, quota);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(Dump(*r), figures);
  }
  // A file has no figures, as any name it does not know.
  Result<std::vector<StatusGroup>> on_file =
      ReadProperties(store, "/mnt/f", quota);
  ASSERT_TRUE(on_file.Ok());
  // The file does have an etag, which depends on when it was written, so the comparison starts
  // after the 200 group.
  EXPECT_EQ(Dump(*on_file).substr(Dump(*on_file).find("]404")),
            "]404[ quota-used-bytes quota-available-bytes ]");

  // The root of the tree lies on another file system: its own figures.
  Result<std::vector<StatusGroup>> root = ReadProperties(store, "/", quota);
  ASSERT_TRUE(root.Ok());
  struct statvfs outer;
  ASSERT_EQ(::statvfs(tree.c_str(), &outer), 0);
  // Guards the next checks: on a shared file system the root would rightly report the same
  // figures.
  ASSERT_NE(outer.f_fsid, fs.f_fsid);
  EXPECT_NE(Dump(*root), figures);
  // The trailing space makes the number match in full, so that 262144 is not found at the start of
  // a longer figure.
  EXPECT_EQ(Dump(*root).find("quota-used-bytes=" + std::to_string(used) + " "),
            std::string::npos);

  // allprop lists neither; named in its include, both are computed.
  Result<std::vector<StatusGroup>> all = ReadAllProperties(store, "/mnt", {});
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(Dump(*all).find("quota"), std::string::npos);
  Result<std::vector<StatusGroup>> included =
      ReadAllProperties(store, "/mnt", quota);
  ASSERT_TRUE(included.Ok());
  const std::string dump = Dump(*included);
  EXPECT_NE(dump.find(" supportedlock=<D:lockentry"), std::string::npos);
  // supportedlock comes last among the standard properties, so cutting at its end skips the
  // varying modification time and leaves just what the include list added.
  EXPECT_EQ(dump.substr(dump.find("</D:lockentry> ")),
            "</D:lockentry> quota-used-bytes=" + std::to_string(used) +
                " quota-available-bytes=" + std::to_string(avail) +
                " ]404[ getetag ]");
}

}  // namespace
}  // namespace folvane
