// The surface unit's own pieces that the files from other tools do not reach one by one: the
// Base64 coding of GIFTI arrays and the names that choose a format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "surface_io.h"

namespace {

using mzhost::SurfaceFormat;

struct Base64Case {
  const char* bytes;
  const char* text;
};
// The test vectors of RFC 4648, section 10.
const Base64Case kBase64[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};

TEST(SurfaceBase64, EncodesAndDecodesTheStandardVectors) {
  for (const Base64Case& c : kBase64) {
    const std::string bytes = c.bytes;
    EXPECT_EQ(
        mzhost::base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
        c.text)
        << c.bytes;
    std::vector<unsigned char> decoded;
    const std::string text = c.text;
    ASSERT_TRUE(mzhost::base64Decode(text.data(), text.size(), decoded)) << c.text;
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes) << c.text;
  }
}

TEST(SurfaceBase64, SkipsWhiteSpaceAndRefusesOtherText) {
  std::vector<unsigned char> out;
  const std::string wrapped = "  Zm9v\n  YmFy\r\n";
  ASSERT_TRUE(mzhost::base64Decode(wrapped.data(), wrapped.size(), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "foobar");
  for (const std::string bad : {"Zm9v*mFy", "Zm9vYg=a", "Zm9vY", "Zg==Zg=="})
    EXPECT_FALSE(mzhost::base64Decode(bad.data(), bad.size(), out)) << bad;
}

TEST(SurfaceFormats, ChosenByTheFileName) {
  const std::pair<const char*, SurfaceFormat> cases[] = {
      {"sub-01_task-rest_space-fsLR_den-91k_bold.dtseries.nii", SurfaceFormat::Cifti},
      {"mask.dscalar.nii", SurfaceFormat::Cifti},
      {"run.dtseries.nii.gz", SurfaceFormat::Cifti},
      {"sub-01_hemi-L_space-fsaverage5_bold.func.gii", SurfaceFormat::Gifti},
      {"lh.shape.gii", SurfaceFormat::Gifti},
      {"bold.nii.gz", SurfaceFormat::None},
      {"bold.nii", SurfaceFormat::None},
      {"run.gii.nii", SurfaceFormat::None}};
  for (const auto& [name, format] : cases)
    EXPECT_EQ(mzhost::surfaceFormatOfName(name), format) << name;
}

}  // namespace
