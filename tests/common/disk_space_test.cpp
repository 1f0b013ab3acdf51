// SPDX-License-Identifier: MIT
// The free space the updater leaves on a file system. (How the actions keep
// to it is tested with them, in tests/actions/disk_space_test.cpp.)
#include "common/disk_space.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(DiskReserve, IsSixtyFourMebibytesOrOnePercent) {
  struct Case {
    uint64_t total, reserve;
  };
  for (Case c : std::vector<Case>{{0, 64 * kMiB},
                                  {72 * kMiB, 64 * kMiB},
                                  {6400 * kMiB, 64 * kMiB},
                                  {6500 * kMiB, 65 * kMiB},
                                  {100 * 1024 * kMiB, 1024 * kMiB}}) {
    EXPECT_EQ(disk_reserve({0, c.total}), c.reserve) << c.total;
  }
}

}  // namespace
