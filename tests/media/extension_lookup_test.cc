#include "media/extension_lookup.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace folvane {
namespace {

using testing::TempDir;

class ExtensionLookupRenewTest : public ::testing::Test {
 protected:
  ExtensionLookupRenewTest()
      : lookup_(MediaTypeFiles{.glob_files = {dir_.Abs("globs2")},
                               .type_files = {dir_.Abs("mime.types")}}) {
    dir_.WriteFile("mime.types", "a/types qq\n");
  }
  TempDir dir_;
  ExtensionLookup lookup_;
};

// Within one life of the object an answer stays what the files said when it
// was first given, as it does for the whole of a one-request process; only
// a renewal reads the files again, whichever strategy had been reached.
TEST_F(ExtensionLookupRenewTest, AnswersStayUntilRenewed) {
  EXPECT_EQ(lookup_.Lookup(".qq"), "a/types");
  dir_.WriteFile("mime.types", "a/later qq\n");
  EXPECT_EQ(lookup_.Lookup(".qq"), "a/types");
  lookup_.Renew();
  EXPECT_EQ(lookup_.Lookup(".qq"), "a/later");

  for (const char* ext : {".a", ".b", ".c", ".d", ".e", ".f", ".g", ".h"}) {
    lookup_.Lookup(ext);
  }
  ASSERT_TRUE(lookup_.Indexed());
  dir_.WriteFile("mime.types", "a/indexed qq\n");
  EXPECT_EQ(lookup_.Lookup(".qq"), "a/later");
  lookup_.Renew();
  EXPECT_FALSE(lookup_.Indexed());
  EXPECT_EQ(lookup_.Lookup(".qq"), "a/indexed");
}

// What was looked up before the first check may predate it, so the first
// check renews; later ones renew only on a change.
TEST_F(ExtensionLookupRenewTest, FirstCheckRenewsEarlierAnswers) {
  EXPECT_EQ(lookup_.Lookup(".qq"), "a/types");
  dir_.WriteFile("mime.types", "a/later qq\n");
  EXPECT_TRUE(lookup_.RenewIfFilesChanged());
  EXPECT_EQ(lookup_.Lookup(".qq"), "a/later");
  EXPECT_FALSE(lookup_.RenewIfFilesChanged());
}

TEST_F(ExtensionLookupRenewTest, RenewsWhenAFileChanges) {
  struct Step {
    const char* what;
    std::function<void(TempDir&)> change;
    bool renewed;
    const char* type;
  };
  const Step steps[] = {
      {"first check, nothing looked up", [](TempDir&) {}, false, "a/types"},
      {"nothing changed", [](TempDir&) {}, false, "a/types"},
      {"types file rewritten",
       [](TempDir& d) { d.WriteFile("mime.types", "a/types2 qq\n"); }, true,
       "a/types2"},
      {"glob file appears, ahead of the types files",
       [](TempDir& d) { d.WriteFile("globs2", "50:a/glob:*.qq\n"); }, true,
       "a/glob"},
      {"glob file replaced by one of the same size",
       [](TempDir& d) {
         d.WriteFile("globs2.new", "50:a/blob:*.qq\n");
         ASSERT_EQ(
             ::rename(d.Abs("globs2.new").c_str(), d.Abs("globs2").c_str()), 0);
       },
       true, "a/blob"},
      {"glob file removed",
       [](TempDir& d) { ASSERT_EQ(::unlink(d.Abs("globs2").c_str()), 0); },
       true, "a/types2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(dir_);
    EXPECT_EQ(lookup_.RenewIfFilesChanged(), step.renewed);
    EXPECT_EQ(lookup_.Lookup(".qq"), step.type);
  }
}

}  // namespace
}  // namespace folvane
