/*
 * Checks how live properties of files and collections are read through a DirectoryStore in a
 * temporary directory. Thin wrappers call the Into functions with fresh lists, and Dump flattens
 * the resulting status groups into one string, so a test compares statuses, order and values at
 * once. Fixed modification times keep dates and ETags constant. Later tests call the Into
 * functions directly to check refilled lists, then look at open failures and at the table of known
 * names.
 */
#include "props/live_properties.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/socket_file.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using folvane::testing::TempDir;

// As nanoseconds this is 10^18, hex de0b6b3a7640000; followed by the size 5 of d/hello it gives
// the ETag de0b6b3a76400005 expected below.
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

// Renders each group as its status, its entries in list order and its error. DAV: names appear
// bare and others as {ns}local, so {}displayname is a name with no namespace. An empty value drops
// the equals sign, so an empty property looks like a missing one except for the status in front.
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

void SetTime(const TempDir& dir, std::string_view rel) {
  struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Abs(rel).c_str(), times, 0), 0);
}

class LivePropertiesTest : public ::testing::Test {
 protected:
  // The times are set after the writes, because creating d/hello also changes the modification
  // time of d.
  void SetUp() override {
    dir_.MakeDir("d");
    dir_.WriteFile("d/hello", "hello");
    dir_.WriteFile("a&b <\"c\">", "");
    dir_.WriteFile("page.html", "not html at all");
    SetTime(dir_, "d");
    SetTime(dir_, "d/hello");
  }

  // Declared before store_, which takes its path during construction, and destroyed after it.
  TempDir dir_;
  DirectoryStore store_{dir_.Path()};
};

TEST_F(LivePropertiesTest, NamedPropertiesOnAFile) {
  // Requested order is kept within each group and a repeated name is answered each time, hence
  // getetag twice. Names match by exact namespace and case, so GetEtag, {urn:x}getetag and
  // {}displayname go to 404. creationdate, lockdiscovery and getcontentlanguage go there too,
  // although IsLiveProperty accepts them. The empty resourcetype of a plain file is still a 200.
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

TEST_F(LivePropertiesTest, GroupShapes) {
  struct Case {
    std::vector<PropertyName> names;
    std::string dump;
  };
  // A group without entries is left out, as in the second case, which has no 200 group; with no
  // names at all one empty 200 group remains. A length of zero is a value, not a missing property.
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
  // The first four paths all resolve to the root, whose display name is empty, so the directory's
  // real name does not show. Values come back already escaped for XML: & turns into &amp; and a
  // double quote into &#34;.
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
  // The file has no extension, so its type can come from the content alone; the eight bytes are
  // the PNG signature.
  Result<std::vector<StatusGroup>> r = ReadProperties(
      store_, "/image",
      std::vector<PropertyName>{Dav("getcontenttype"), Dav("getcontenttype")});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Dump(*r),
            "200[ getcontenttype=image/png getcontenttype=image/png ]");
}

TEST_F(LivePropertiesTest, AllPropertiesAndNames) {
  // displayname is already in the full set and is not repeated. A collection has no getetag, so
  // both requests for it land in the 404 group, in the order asked.
  Result<std::vector<StatusGroup>> all = ReadAllProperties(
      store_, "/d",
      std::vector<PropertyName>{
          Dav("getetag"), Dav("displayname"), {"urn:x", "p"}, Dav("getetag")});
  ASSERT_TRUE(all.Ok());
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

  auto names = [&](std::string_view path) {
    Result<std::vector<PropertyName>> r = ListPropertyNames(store_, path);
    EXPECT_TRUE(r.Ok());
    std::string out;
    for (const PropertyName& n : *r) out += n.ns + n.local + " ";
    return out;
  };
  // A collection lacks getcontentlength, getcontenttype and getetag, so the four names match the
  // properties ReadAllProperties found for /d.
  EXPECT_EQ(names("/d"),
            "DAV:resourcetype DAV:displayname DAV:getlastmodified "
            "DAV:supportedlock ");
  EXPECT_EQ(names("/d/hello"),
            "DAV:resourcetype DAV:displayname DAV:getcontentlength "
            "DAV:getlastmodified DAV:getcontenttype DAV:getetag "
            "DAV:supportedlock ");
}

// The Into forms reuse what the list holds: nothing of an earlier resource
// may survive into the next one.
TEST_F(LivePropertiesTest, RefilledListsKeepNothingStale) {
  // One list goes through four fills: seven properties, then four, then a single 404 group where a
  // 200 group stood, then two groups. Leftover entries, values or statuses would show up in Dump.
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

TEST_F(LivePropertiesTest, OpenFailuresAreTheStoresErrors) {
  dir_.MakeLink("nowhere", "dangling");
  // A socket can be examined but not opened (ENXIO), also as root.
  folvane::testing::MakeSocketFile(dir_.Abs("sock"));

  std::vector<PropertyName> names = {Dav("getetag")};
  Result<std::vector<StatusGroup>> missing =
      ReadProperties(store_, "/no", names);
  EXPECT_EQ(missing.Error().Kind(), ErrorKind::NotFound);
  // The link itself exists, but opening follows it to a missing target, so the error comes from
  // the system call.
  Result<std::vector<StatusGroup>> dangling =
      ReadProperties(store_, "/dangling", names);
  EXPECT_EQ(dangling.Error().Kind(), ErrorKind::NotFound);
  EXPECT_TRUE(dangling.Error().FromSystemCall());
  // Listing names needs the file open as well, so a socket fails even though no value was asked
  // for.
  Result<std::vector<PropertyName>> socket_names =
      ListPropertyNames(store_, "/sock");
  EXPECT_FALSE(socket_names.Ok());
  EXPECT_TRUE(socket_names.Error().FromSystemCall());
  // The explicit length 4 keeps the NUL byte in the path. The store turns such a path down itself,
  // reporting NotFound without a system call behind it.
  Result<std::vector<StatusGroup>> refused =
      ReadAllProperties(store_, std::string("/a\0b", 4), {});
  EXPECT_EQ(refused.Error().Kind(), ErrorKind::NotFound);
  EXPECT_FALSE(refused.Error().FromSystemCall());
}

// Being live means being a known DAV: name, not having a value: creationdate counts although the
// reads above put it under 404. Both namespace and local name are compared with case.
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
      {{"DAV:", "quota"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.ns + c.name.local);
    EXPECT_EQ(IsLiveProperty(c.name), c.live);
  }
  // The seven properties a file reports plus creationdate, lockdiscovery and getcontentlanguage
  // make ten.
  EXPECT_EQ(LivePropertyTable::Entries().size(), 10u);
}

}  // namespace
}  // namespace folvane
