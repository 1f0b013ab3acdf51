// SPDX-License-Identifier: MIT
// The product policy of the archive check: which channels and versions an
// installation takes, on product information given directly and read from
// archives made byte by byte.
#include "updater/driver/checked_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_extractor.h"
#include "common/errors.h"
#include "tests/support/kab_builder.h"
#include "tests/support/test_support.h"

using test_formats::CreatorArchive;
using test_formats::PlainArchive;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct CheckCase {
  const char* accepted;
  const char* app_version;
  int result;
};

TEST(CheckProductInfo, AcceptsOnlyListedChannelsAndNoDowngrade) {
  TempDir dir;
  const std::string path = dir / "release.kab";
  WriteFile(path, CreatorArchive({{"a", "x"}}, "release", "1.9"));
  ArchiveExtractor extractor;
  EXPECT_EQ(CheckArchiveProduct(&extractor, "release", "1.0"), ERR_ARCHIVE_NOT_OPEN);
  ASSERT_EQ(extractor.OpenArchive(path.c_str()), OK);

  const std::string long_list = std::string(505, ' ') + ",release";  // cut inside "release"
  const std::string list_fits = std::string(503, ' ') + ",release";  // ends at 511
  const std::vector<CheckCase> cases = {
      {"beta, release", "1.0", OK},
      {"release", "1.9", OK},
      {"\trelease,,beta", "1.0", OK},
      {"releases", "1.0", ERR_CHANNEL_MISMATCH},
      {"Release", "1.0", ERR_CHANNEL_MISMATCH},
      {"", "1.0", OK},
      {nullptr, "1.0", OK},
      {"", "2.0", ERR_VERSION_DOWNGRADE},
      {"release", "1.9.1", ERR_VERSION_DOWNGRADE},
      {"release", "1.9b1", OK},
      {"beta", "2.0", ERR_CHANNEL_MISMATCH},
      {long_list.c_str(), "1.0", ERR_CHANNEL_MISMATCH},
      {list_fits.c_str(), "1.0", OK},
  };
  char channel[] = "release";
  char version[] = "1.9";
  const ProductInfo info = {channel, version};
  for (const CheckCase& c : cases) {
    const std::string what =
        std::string(c.accepted ? c.accepted : "(null)") + " / " + c.app_version;
    EXPECT_EQ(CheckArchiveProduct(&extractor, c.accepted, c.app_version), c.result) << what;
    EXPECT_EQ(CheckProductInfo(info, c.accepted, c.app_version), c.result) << what;
  }
}

// An installation that does not say its version accepts any version, even
// one that sorts below the empty string ("0a").
TEST(CheckProductInfo, EmptyApplicationVersionChecksNoVersion) {
  TempDir dir;
  const std::string path = dir / "pre.kab";
  WriteFile(path, CreatorArchive({{"a", "x"}}, "release", "0a"));
  ArchiveExtractor extractor;
  ASSERT_EQ(extractor.OpenArchive(path.c_str()), OK);
  EXPECT_EQ(CheckArchiveProduct(&extractor, "release", ""), OK);
  EXPECT_EQ(CheckArchiveProduct(&extractor, "beta", ""), ERR_CHANNEL_MISMATCH);
  EXPECT_EQ(CheckArchiveProduct(&extractor, "release", "0"), ERR_VERSION_DOWNGRADE);
}

TEST(CheckProductInfo, MissingProductInformationIsRefused) {
  TempDir dir;
  const std::string path = dir / "plain.kab";
  WriteFile(path, PlainArchive({{"a", "x"}}));
  ArchiveExtractor extractor;
  ASSERT_EQ(extractor.OpenArchive(path.c_str()), OK);
  EXPECT_EQ(CheckArchiveProduct(&extractor, "release", "1.0"), ERR_PRODUCT_INFO);

  // Information without one of its strings is refused even by a policy that
  // accepts everything, rather than read through a null pointer.
  char text[] = "1.0";
  for (const ProductInfo& info : {ProductInfo{nullptr, text}, ProductInfo{text, nullptr}}) {
    EXPECT_EQ(CheckProductInfo(info, nullptr, ""), ERR_PRODUCT_INFO);
  }
}

}  // namespace
