/*
 * Pins down how a media type string is checked and completed. ClassifyFileType refuses a malformed
 * string or says whether it still needs a charset, and RegisteredType takes that FileTypeForm with
 * the string to build the final value. The last test compares the character table both rest on
 * with the gateway's.
 */
#include "media/media_type.h"

#include <gtest/gtest.h>

#include "gateway/header_map.h"

namespace folvane {
namespace {

TEST(MediaTypeTest, ClassifyFileType) {
  // WithCharset is expected only for a lowercase text/ prefix with no charset parameter. Parameter
  // names match whole and in any case: CharSet counts, charsets does not.
  const struct {
    const char* type;
    FileTypeForm form;
  } cases[] = {
      {"image/png", FileTypeForm::AsWritten},
      {"text/plain", FileTypeForm::WithCharset},
      {"text/plain \t", FileTypeForm::WithCharset},
      {"text/x-patch; charset=latin1", FileTypeForm::AsWritten},
      {"text/x-set;charset=latin1", FileTypeForm::AsWritten},
      {"text/x-set; CharSet=\"utf-8\"", FileTypeForm::AsWritten},
      {"text/x-other; charsets=x", FileTypeForm::WithCharset},
      // The charset rule looks at the type as written.
      {" text/plain", FileTypeForm::AsWritten},
      {"TEXT/plain", FileTypeForm::AsWritten},
      {"a/b;", FileTypeForm::AsWritten},
      {"a/b ;; x=1 ;", FileTypeForm::AsWritten},
      {"a/b; x=\"q;\\\"\"", FileTypeForm::AsWritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ClassifyFileType(c.type), c.form);
  }
}

TEST(MediaTypeTest, ClassifyFileTypeRefusesMalformedTypes) {
  const char* cases[] = {
      "",        "notatype", "a/",        "/b",         "a/b c",
      "a//b",    "a/b; x",   "a/b; =1",   "a/b; x=",    "a/b; x=\"open",
      "a/b x=1", "a b/c",    "a/b;x=1 2", "\xC3\xA4/b",
  };
  for (const char* type : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ClassifyFileType(type), FileTypeForm::Invalid);
  }
}

TEST(MediaTypeTest, RegisteredType) {
  EXPECT_EQ(RegisteredType("text/plain", FileTypeForm::WithCharset),
            "text/plain; charset=utf-8");
  EXPECT_EQ(RegisteredType("text/x; charset=a", FileTypeForm::AsWritten),
            "text/x; charset=a");
}

// The grammar keeps its own table of token characters for speed; it must
// stay the set the gateway checks field names with.
TEST(MediaTypeTest, TokenCharactersAreTheGatewaysOwn) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(IsMediaTypeTokenChar(static_cast<unsigned char>(c)),
              IsTokenChar(static_cast<unsigned char>(c)))
        << "byte " << c;
  }
}

}  // namespace
}  // namespace folvane
