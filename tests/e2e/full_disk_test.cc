// Full disks end to end: the real agent binary against the platform simulator, with its
// vardir and storage root on one small loop-mounted ext4 file system that a "recorder"
// fills. The agent starts on a disk with no byte free, keeps answering liveness, refuses
// registrations it cannot store, and retention frees the disk: every expired recording is
// reported once or twice at most (never pass after pass) and really deleted, file and row.
// Needs root for the mount; skipped elsewhere.
#include <sys/stat.h>

#include "e2e/small_disk_fixture.h"

namespace tarnwick::e2e {
namespace {

class FullDiskE2ETest : public SmallDiskE2ETest {
 protected:
  // Fills the disk to its last byte.
  void fillDisk(const std::string& name) {
    disk_->fill(name);
    ASSERT_EQ(disk_->freeBytes(), 0);
  }
  httplib::Result post(const std::string& path) {
    json body = {{"path", path}};
    return httplib::Client("127.0.0.1", apiPort_)
        .Post("/v1/recordings", body.dump(), "application/json");
  }
  bool live() {
    auto r = httplib::Client("127.0.0.1", apiPort_).Get("/v1/liveness");
    return r && r->status == 200;
  }
  // How many deletion entries the platform received for each content ID.
  std::map<std::string, int> reportedDeletions() {
    std::map<std::string, int> out;
    json state = simState();
    for (const json& patch : state["patches"]) {
      if (!patch.contains("deletions")) continue;
      for (const json& d : patch["deletions"])
        ++out[d["contentId"].get<std::string>()];
    }
    return out;
  }
  std::vector<std::string> addRecordings(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(addRecording("run" + std::to_string(i) + ".mcap"));
    return ids;
  }
  // Retention frees the disk: every recording reported deleted, its file and row gone, and
  // none of them reported pass after pass.
  void expectRetentionFreesTheDisk(const std::vector<std::string>& ids) {
    admin("/admin/retention", {{"device", 1}});
    ASSERT_TRUE(awaitStatus(ids, "deleted"));
    ASSERT_TRUE(
        eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
    for (int i = 0; i < static_cast<int>(ids.size()); ++i)
      EXPECT_FALSE(fs::exists(dir_ / "recordings" / ("run" + std::to_string(i) + ".mcap")));
    EXPECT_GT(disk_->freeBytes(), 0);
    // A few passes more: nothing is reported again.
    size_t passes = requestsTo("GET", "/internal/platform/v1/device-info");
    ASSERT_TRUE(eventually(
        [&] { return requestsTo("GET", "/internal/platform/v1/device-info") >= passes + 3; },
        kDeadline));
    for (const auto& [id, count] : reportedDeletions())
      EXPECT_LE(count, 2) << "reported deleted pass after pass: " << id;
    EXPECT_EQ(reportedDeletions().size(), ids.size());
  }
};

TEST_F(FullDiskE2ETest, AnAgentStartedOnAFullDiskServesAndRetentionFreesTheDisk) {
  startSimulator();
  startAgent();
  std::vector<std::string> ids = addRecordings(10);
  ASSERT_TRUE(awaitStatus(ids, "reported"));
  fs::copy_file(fixture("zstd_chunks.mcap"), dir_ / "recordings" / "late.mcap");
  // The recorder fills the disk while the agent is down.
  agent_->stop(SIGKILL);
  fillDisk("filler");

  // Not one byte free: the agent starts, serves and stays up.
  startAgent();
  EXPECT_NE(agent_->err().find("released its reserve"), std::string::npos);
  // The recorder takes what the reserve gave back, too.
  fillDisk("filler2");
  auto refused = post("late.mcap");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500) << refused->body;
  EXPECT_TRUE(live());

  expectRetentionFreesTheDisk(ids);
  EXPECT_EQ(agent_->err().find("failed to collect garbage"), std::string::npos);
  // Once the recorder's own data is cleared away too, registrations work again.
  fs::remove_all(disk_->root() / "filler");
  fs::remove_all(disk_->root() / "filler2");
  auto accepted = post("late.mcap");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;
  EXPECT_TRUE(live());
  expectAgentHealthy();
}

TEST_F(FullDiskE2ETest, ADiskFilledWhileTheAgentRunsIsFreedThroughTheReserve) {
  startSimulator();
  startAgent();
  ASSERT_TRUE(fs::exists(dir_ / "var" / "controller.db-reserve"));
  std::vector<std::string> ids = addRecordings(10);
  ASSERT_TRUE(awaitStatus(ids, "reported"));
  fs::copy_file(fixture("zstd_chunks.mcap"), dir_ / "recordings" / "late.mcap");
  fillDisk("filler");
  auto refused = post("late.mcap");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500) << refused->body;
  EXPECT_TRUE(live());

  expectRetentionFreesTheDisk(ids);
  EXPECT_NE(agent_->err().find("released its reserve"), std::string::npos);
  // Once the recorder's data is gone too, the reserve is taken again for the next time.
  fs::remove_all(disk_->root() / "filler");
  ASSERT_TRUE(eventually(
      [&] {
        struct stat st {};
        return ::stat((dir_ / "var" / "controller.db-reserve").c_str(), &st) == 0 &&
               st.st_blocks * 512 >= 2 << 20;
      },
      kDeadline));
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
