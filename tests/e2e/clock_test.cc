// Wrong clocks end to end: the real agent binary against the platform simulator. A forward
// jump of the agent's wall clock (libfaketime, its monotonic clocks left alone) deletes no
// fresh recording; files whose change time says 1970 or 2029 (set with debugfs on a small
// ext4 file system, as a robot without a real-time clock makes them) are kept for the whole
// retention period from when the agent first knew them, and then go.
#include <glob.h>

#include <cstdlib>
#include <fstream>

#include "e2e/small_disk_fixture.h"

namespace tarnwick::e2e {
namespace {

constexpr int64_t kThirtyDays = 30 * 24 * 3600;

// The path of the preloadable libfaketime, or empty when it is not installed.
std::string libfaketime() {
  glob_t g{};
  std::string found;
  if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  ::globfree(&g);
  return found;
}

class ClockE2ETest : public SyncE2ETest {
 protected:
  size_t gcPasses() { return requestsTo("GET", "/internal/platform/v1/device-info"); }
  void awaitPasses(size_t n) {
    size_t start = gcPasses();
    ASSERT_TRUE(eventually([&] { return gcPasses() >= start + n; }, kDeadline));
  }
  void expectAllKept(const std::vector<std::string>& ids) {
    for (const std::string& id : ids)
      EXPECT_EQ(simStatus(id), "reported") << id;
    EXPECT_EQ(listing().size(), ids.size());
  }
};

TEST_F(ClockE2ETest, AForwardJumpOfTheWallClockDeletesNoFreshRecording) {
  std::string lib = libfaketime();
  if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed (scripts/setup.sh installs it)";
  fs::path offset = dir_ / "clock-offset";
  std::ofstream(offset) << "+0\n";
  const char* asan = std::getenv("ASAN_OPTIONS");
  extraEnv_ = {
      {"LD_PRELOAD", lib},
      {"FAKETIME_TIMESTAMP_FILE", offset.string()},
      {"FAKETIME_NO_CACHE", "1"},
      // Only the wall clock jumps: the boot clock and the files' times stay true.
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
      {"NO_FAKE_STAT", "1"},
      // The sanitizer runtime need not come first in the list of preloaded libraries.
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
  };
  startSimulator();
  admin("/admin/retention", {{"device", kThirtyDays}});
  startAgent();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(addRecording("fresh" + std::to_string(i) + ".mcap"));
  ASSERT_TRUE(awaitStatus(ids, "reported"));

  std::ofstream(offset) << "+400d\n";
  auto r = httplib::Client("127.0.0.1", apiPort_).Get("/v1/liveness");
  ASSERT_TRUE(r && r->status == 200);
  awaitPasses(3);
  std::string log = agent_->err();
  EXPECT_NE(log.find("\"timestamp\":\"2028-"), std::string::npos) << "the clock did jump";
  expectAllKept(ids);

  std::ofstream(offset) << "+0\n";
  awaitPasses(2);
  expectAllKept(ids);
  // The agent's clock is right again: a short retention period expires them.
  admin("/admin/retention", {{"device", 2}});
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  ASSERT_TRUE(eventually([&] { return listing().empty(); }, kDeadline));
  expectAgentHealthy();
}

class FileClockE2ETest : public SmallDiskE2ETest {
 protected:
  size_t gcPasses() { return requestsTo("GET", "/internal/platform/v1/device-info"); }
};

TEST_F(FileClockE2ETest, FilesDatedBeforeTheClockWasSetOrInTheFutureWaitTheWholePeriod) {
  for (const char* name : {"made-in-1970.mcap", "made-in-2029.mcap"})
    fs::copy_file(fixture("zstd_chunks.mcap"), disk_->root() / "recordings" / name);
  ASSERT_TRUE(disk_->setChangeTimes(
      {{"recordings/made-in-1970.mcap", 10}, {"recordings/made-in-2029.mcap", 1861920000}}));
  startSimulator();
  admin("/admin/retention", {{"device", kThirtyDays}});
  startAgent();
  std::vector<std::string> ids;
  for (const char* name : {"made-in-1970.mcap", "made-in-2029.mcap"}) {
    json body = {{"path", name}};
    auto r = httplib::Client("127.0.0.1", apiPort_)
                 .Post("/v1/recordings", body.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  json rows = listing();
  ASSERT_EQ(rows.size(), 2u);
  for (const json& rec : rows)
    ids.push_back(rec["contentId"]);
  EXPECT_EQ(rows[0]["ctime"], "1970-01-01T00:00:10Z") << "the file's own time is what is listed";
  ASSERT_TRUE(awaitStatus(ids, "reported"));

  size_t start = gcPasses();
  ASSERT_TRUE(eventually([&] { return gcPasses() >= start + 3; }, kDeadline));
  for (const std::string& id : ids)
    EXPECT_EQ(simStatus(id), "reported") << "known for seconds, not thirty days: " << id;
  EXPECT_TRUE(fs::exists(dir_ / "recordings" / "made-in-1970.mcap"));

  // Known to the agent for longer than a short period, they go.
  admin("/admin/retention", {{"device", 2}});
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  ASSERT_TRUE(eventually([&] { return listing().empty(); }, kDeadline));
  // The listing drops them once they are marked; their files go in the sweep after that.
  EXPECT_TRUE(eventually(
      [&] {
        return !fs::exists(dir_ / "recordings" / "made-in-1970.mcap") &&
               !fs::exists(dir_ / "recordings" / "made-in-2029.mcap");
      },
      kDeadline));
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
