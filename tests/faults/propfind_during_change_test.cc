// Collections removed and renamed while a PROPFIND walks them. The walk
// meets entries that vanish between listing and examining, collections
// that cannot be opened any more, and names that come back under another
// parent; the reply must still be one well-formed 207 body and the process
// must end normally.

#include <expat.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/process_runner.h"
#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::TempDir;

constexpr int kDirs = 12;
constexpr int kFilesPerDir = 40;
constexpr int kWalks = 24;
// The changer stops after this many rounds even if the walks hang.
constexpr int kMaxChangeRounds = 200000;

// Empty when text is well-formed XML; otherwise expat's complaint.
std::string XmlProblem(const std::string& text) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
  std::string problem;
  if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) ==
      XML_STATUS_ERROR) {
    problem = std::string(XML_ErrorString(XML_GetErrorCode(parser))) +
              " at byte " + std::to_string(XML_GetCurrentByteIndex(parser));
  }
  XML_ParserFree(parser);
  return problem;
}

void MakeBranch(const std::string& path) {
  ::mkdir(path.c_str(), 0755);
  ::mkdir((path + "/sub").c_str(), 0755);
  for (int j = 0; j < kFilesPerDir; ++j) {
    std::string f = path + (j % 2 ? "/sub/f" : "/f") + std::to_string(j);
    if (FILE* fp = std::fopen(f.c_str(), "w")) {
      std::fputs("content", fp);
      std::fclose(fp);
    }
  }
}

void RemoveBranch(const std::string& path) {
  for (int j = 0; j < kFilesPerDir; ++j) {
    std::string f = path + (j % 2 ? "/sub/f" : "/f") + std::to_string(j);
    ::unlink(f.c_str());
  }
  ::rmdir((path + "/sub").c_str());
  ::rmdir(path.c_str());
}

TEST(PropfindDuringChangeTest, ReplyStaysWellFormed) {
  TempDir dir;
  dir.MakeDir("t");
  for (int i = 0; i < kDirs; ++i)
    MakeBranch(dir.Abs("t/d" + std::to_string(i)));

  // Even branches are renamed away and back; odd ones removed and made
  // again; all the while the walks run.
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int round = 0; round < kMaxChangeRounds && !stop; ++round) {
      int i = round % kDirs;
      std::string d = dir.Abs("t/d" + std::to_string(i));
      if (i % 2 == 0) {
        std::string away = dir.Abs("t/moved" + std::to_string(i));
        ::rename(d.c_str(), away.c_str());
        ::rename(away.c_str(), d.c_str());
      } else {
        RemoveBranch(d);
        MakeBranch(d);
      }
    }
  });

  std::map<std::string, std::string> env =
      CgiEnv("PROPFIND", "/dav/t", dir.Path());
  env["HTTP_DEPTH"] = "infinity";
  int responses_seen = 0;
  for (int walk = 0; walk < kWalks; ++walk) {
    SCOPED_TRACE("walk " + std::to_string(walk));
    testing::ProcessResult r = testing::RunFolvane(env);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind("Status: 207 Multi-Status\r\n", 0), 0u)
        << r.out.substr(0, 300);
    std::string body = r.out.substr(r.out.find("\r\n\r\n") + 4);
    EXPECT_EQ(XmlProblem(body), "") << body.substr(0, 2000);
    for (size_t at = 0;
         (at = body.find("<D:response>", at)) != std::string::npos; ++at) {
      ++responses_seen;
    }
  }
  stop = true;
  changer.join();
  // The walks did see the tree (not only the start).
  EXPECT_GT(responses_seen, kWalks * 10);
}

}  // namespace
}  // namespace folvane
