// The sync fixture with the agent's vardir and storage root on a small loop-mounted ext4 file
// system of the test's own (root only: the test is skipped elsewhere, saying why).
#pragma once

#include <memory>

#include "e2e/sync_fixture.h"
#include "testing/small_disk.h"

namespace tarnwick::e2e {

class SmallDiskE2ETest : public SyncE2ETest {
 protected:
  void SetUp() override {
    SyncE2ETest::SetUp();
    disk_ = std::make_unique<testing::SmallDisk>(dir_ / "disk", 24 << 20);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->skipReason();
    // The fixture's folders become links to folders on the small disk.
    for (const char* name : {"recordings", "var"}) {
      fs::remove_all(dir_ / name);
      fs::create_directories(disk_->root() / name);
      fs::create_directory_symlink(disk_->root() / name, dir_ / name);
    }
  }
  void TearDown() override {
    SyncE2ETest::TearDown();
    disk_.reset();
  }

  std::unique_ptr<testing::SmallDisk> disk_;
};

}  // namespace tarnwick::e2e
