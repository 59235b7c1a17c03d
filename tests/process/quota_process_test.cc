// The free-space figures through the binary, on a tmpfs of a known size
// served whole: the exact multistatus a client that asks for them gets, and
// the names a propname request lists.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>

#include "testing/process_runner.h"
#include "testing/scratch_mount.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::RunFolvane;

// Each PROPFIND here runs the binary as a CGI request on a small mount holding one file, and its
// output is checked as text. The first request is compared byte for byte against figures the test
// takes itself from statvfs, so nothing may write to the mount between that call and the request.
// The later two requests look only for the property names.
testing::ProcessResult Propfind(const std::string& root, const std::string& uri,
                                const std::string& body) {
  std::map<std::string, std::string> env = CgiEnv("PROPFIND", uri, root);
  // Depth 1 brings the member file into the reply after the collection, which every check on the
  // file relies on.
  env["HTTP_DEPTH"] = "1";
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  return RunFolvane(env, body);
}

TEST(QuotaProcessTest, NamedFiguresOnCollectionsNotFoundOnFiles) {
  testing::ScratchMount mount(1 << 20);
  if (!mount.Mounted()) GTEST_SKIP() << mount.Reason();
  {
    UniqueFd fd(::open(mount.Abs("f").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd.Valid());
    const std::string data(8192, 'x');
    ASSERT_TRUE(WriteFully(fd.Get(), data.data(), data.size()));
  }
  struct statvfs fs;
  ASSERT_EQ(::statvfs(mount.Path().c_str(), &fs), 0);
  // Block counts are in f_frsize units. With 4096-byte units the 1 MiB mount has 256 blocks and
  // the file takes 2, so used is (256 - 254) * 4096 = 8192.
  const std::string avail = std::to_string(fs.f_bavail * fs.f_frsize);
  const std::string used =
      std::to_string((fs.f_blocks - fs.f_bfree) * fs.f_frsize);
  ASSERT_EQ(used, "8192");

  testing::ProcessResult r = Propfind(
      mount.Path(), "/dav/",
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
      "<D:quota-available-bytes/><D:quota-used-bytes/></D:prop></D:propfind>");
  // The file's response holds this propstat alone, with no empty 200 one beside it.
  const std::string missing =
      "<D:propstat><D:prop><D:quota-available-bytes></D:quota-available-bytes>"
      "<D:quota-used-bytes></D:quota-used-bytes></D:prop>"
      "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  EXPECT_EQ(r.out,
            "Status: 207 Multi-Status\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n\r\n"
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<D:multistatus xmlns:D=\"DAV:\">"
            "<D:response><D:href>/dav/</D:href><D:propstat><D:prop>"
            "<D:quota-available-bytes>" +
                avail +
                "</D:quota-available-bytes>"
                "<D:quota-used-bytes>" +
                used +
                "</D:quota-used-bytes></D:prop>"
                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                "</D:response>"
                "<D:response><D:href>/dav/f</D:href>" +
                missing + "</D:response></D:multistatus>");
  EXPECT_EQ(r.err, "");

  // propname lists them on the collection, not on the file; allprop on
  // neither.
  testing::ProcessResult names = Propfind(
      mount.Path(), "/dav/",
      "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><propname/></propfind>");
  // Starting at supportedlock and ending at the closing prop tag pins both names as the last two
  // listed.
  const std::string listed =
      "<D:supportedlock></D:supportedlock><D:quota-available-bytes>"
      "</D:quota-available-bytes><D:quota-used-bytes></D:quota-used-bytes>"
      "</D:prop>";
  const size_t file_at = names.out.find("<D:href>/dav/f</D:href>");
  ASSERT_NE(file_at, std::string::npos) << names.out;
  // A missing list fails here too, since npos is larger than any offset.
  EXPECT_LT(names.out.find(listed), file_at) << names.out;
  EXPECT_EQ(names.out.find("quota", file_at), std::string::npos) << names.out;
  testing::ProcessResult all = Propfind(
      mount.Path(), "/dav/",
      "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><allprop/></propfind>");
  // An error reply would also lack the word quota, so the status is checked first.
  EXPECT_EQ(all.out.rfind("Status: 207", 0), 0u);
  EXPECT_EQ(all.out.find("quota"), std::string::npos) << all.out;
}

}  // namespace
}  // namespace folvane
