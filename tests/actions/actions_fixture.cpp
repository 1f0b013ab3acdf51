#include "tests/actions/actions_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "archive/archive_extractor.h"
#include "archive/bz2_file.h"
#include "archive/kab.h"
#include "common/errors.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/state/update_state.h"

using testing_support::WriteFile;

std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<char>(value >> (24 - 8 * i));
  return bytes;
}

uint32_t ReferenceCrc(const std::string& bytes) {
  // Bit by bit, so that it does not share a table with the code under test.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; bit++) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

std::string MakePatch(const std::string& source, const std::string& target) {
  size_t common = std::min(source.size(), target.size());
  std::string diff(common, '\0');
  for (size_t i = 0; i < common; i++) diff[i] = static_cast<char>(target[i] - source[i]);
  std::string extra = target.substr(common);
  std::string control = BigEndian32(common) + BigEndian32(extra.size()) + BigEndian32(0);

  return std::string("ZDELTA10") + BigEndian32(source.size()) + BigEndian32(ReferenceCrc(source)) +
         BigEndian32(target.size()) + BigEndian32(control.size()) + BigEndian32(diff.size()) +
         BigEndian32(extra.size()) + control + diff + extra;
}

void ActionsTest::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  saved_cwd_ = cwd;
  // Tests that drop to uid 65534 must reach both directories.
  chmod(install_.path().c_str(), 0777);
  chmod(updates_.path().c_str(), 0777);
  ASSERT_EQ(chdir(install_.path().c_str()), 0);
  update_dir_text_ = updates_.path();
  update_dir = update_dir_text_.c_str();
  os_update = false;
  update_succeeded = false;
  patch_counter = 0;
  ClearProgress();
}

void ActionsTest::TearDown() {
  update_archive.CloseArchive();
  ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
}

void ActionsTest::OpenArchiveWith(const std::vector<ArchiveItem>& items) {
  std::vector<std::string> data_paths;
  for (size_t i = 0; i < items.size(); i++) {
    std::string plain = scratch_ / ("plain" + std::to_string(i));
    std::string stored = scratch_ / ("stored" + std::to_string(i));
    WriteFile(plain, items[i].content);
    if (items[i].stored_raw) {
      WriteFile(stored, items[i].content);
    } else {
      ASSERT_EQ(bz2_compress_file(plain.c_str(), stored.c_str(), 9), 0);
    }
    data_paths.push_back(stored);
  }
  std::vector<KabBuildItem> build_items;
  for (size_t i = 0; i < items.size(); i++) {
    build_items.push_back({items[i].name.c_str(), data_paths[i].c_str(), items[i].mode});
  }
  char channel[] = "test";
  char version[] = "1.0";
  ProductInfo info{channel, version};
  std::string archive = updates_ / "update.kab";
  ASSERT_EQ(kab_build_items(archive.c_str(), static_cast<int>(build_items.size()),
                            build_items.data(), &info),
            0);
  ASSERT_EQ(update_archive.OpenArchive(archive.c_str()), OK);
}

int ActionsTest::RunManifest(const std::string& manifest) {
  std::vector<char> text(manifest.begin(), manifest.end());
  text.push_back('\0');
  ActionList list;
  int rv = ParseManifest(text.data(), &list);
  if (rv == OK) rv = list.Prepare();
  if (rv == OK) {
    rv = list.Execute();
    list.Finish(rv);
  }
  return rv;
}
