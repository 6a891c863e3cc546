// The free-disk floor end to end: the real agent binary against the platform simulator, its
// vardir and storage root on a small loop-mounted file system that a recorder fills. Below
// the floor the agent deletes the oldest recordings the platform has already imported,
// through the same report-then-delete path as retention, and never one that is not yet safe
// elsewhere; one WARN line per pass says what it deleted and what it could not free. The
// free space of both file systems is exported. Needs root for the mount; skipped elsewhere.
#include "e2e/small_disk_fixture.h"

namespace tarnwick::e2e {
namespace {

constexpr int64_t kFloor = 40000;
constexpr int64_t kFixtureBytes = 9660;  // zstd_chunks.mcap

class FloorE2ETest : public SmallDiskE2ETest {
 protected:
  std::string metrics() {
    auto r = httplib::Client("127.0.0.1", metricsPort_).Get("/metrics");
    return r && r->status == 200 ? r->body : "";
  }
  // The value of an unlabelled gauge in the exposition, or -1.
  double gauge(const std::string& name) {
    std::string text = metrics();
    size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + name.size() + 2));
  }
  int metricsPort_ = testing::freePort();
};

TEST_F(FloorE2ETest, BelowTheFloorTheOldestImportedRecordingsGoAndNoOtherOne) {
  startSimulator();
  startAgent({false,
              "hosted",
              {"--storage-min-free-bytes", std::to_string(kFloor), "--disable-prometheus=false",
               "--prometheus-port", std::to_string(metricsPort_)}});
  std::vector<std::string> imported, kept;
  for (int i = 0; i < 6; ++i) {
    std::string id = addRecording("run" + std::to_string(i) + ".mcap");
    (i % 2 == 0 ? imported : kept).push_back(id);
  }
  ASSERT_TRUE(awaitStatus(imported, "reported") && awaitStatus(kept, "reported"));
  for (const std::string& id : imported)
    admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus(imported, "imported"));
  ASSERT_TRUE(eventually([&] { return gauge("storage_root_free_bytes") > kFloor; }, kDeadline));
  EXPECT_GT(gauge("vardir_free_bytes"), kFloor);
  EXPECT_EQ(agent_->err().find("below the floor"), std::string::npos) << "the floor is met";

  // The recorder fills the disk: the three imported recordings go, the others stay.
  disk_->fill("filler");
  ASSERT_TRUE(awaitStatus(imported, "deleted"));
  ASSERT_TRUE(eventually([&] { return listing().size() == kept.size(); }, kDeadline));
  for (const std::string& id : kept)
    EXPECT_EQ(simStatus(id), "reported") << "not yet safe elsewhere: " << id;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(fs::exists(dir_ / "recordings" / ("run" + std::to_string(i) + ".mcap")), i % 2 == 1)
        << i;
  }
  std::string log = agent_->err();
  EXPECT_NE(log.find("bytes free, below the floor of 40000: deleting the 3 oldest imported "
                     "recordings (" +
                     std::to_string(3 * kFixtureBytes) + " bytes); "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("bytes cannot be freed: no other recording has been imported yet"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return gauge("storage_root_free_bytes") >= 0; }, kDeadline));
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
