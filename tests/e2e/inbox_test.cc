// What imports write into a local inbox, driven through the agent binary against the
// platform simulator: the names of the inbox objects when the platform hands out recording
// IDs that could bend them, and the partial files of imports the agent died in.
#include <gtest/gtest.h>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "storage/local_file.h"

namespace tarnwick::e2e {
namespace {

class InboxE2ETest : public SyncE2ETest {
 protected:
  fs::path inbox() const { return dir_ / "recordings" / "inbox"; }

  // The partial files under the inbox, relative to it.
  std::vector<std::string> partialFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(inbox(), ec)) {
      if (storage::isPartialName(e.path().filename().string()))
        out.push_back(fs::relative(e.path(), inbox()).string());
    }
    return out;
  }

  // Every file under the inbox, relative to it, with its bytes.
  std::map<std::string, std::string> inboxFiles() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(inbox(), ec)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), inbox()).string()] = readFile(e.path());
    }
    return out;
  }
};

// A recording ID that would climb out of its "recordingId=" folder, or that a store would
// refuse, is never stored nor used in a name: the recording is imported under its path
// alone, and the inbox object of another recording stays as it was.
TEST_F(InboxE2ETest, RecordingIDsThatCouldBendObjectNamesAreNeverUsed) {
  startSimulator();
  const std::vector<std::string> hostile = {
      "../recordingId=rec-victim/a", "x/../../rt-victim3",  "a//b/./c", "..\\..\\x",
      std::string(4096, 'x'),        std::string("a\0b", 3)};
  std::vector<std::string> ids = {"rec-victim"};
  ids.insert(ids.end(), hostile.begin(), hostile.end());
  admin("/admin/recording-ids", {{"recordingIds", ids}});
  startAgent({true, "self-managed", {}});

  // The victim: a/x.mcap under its good ID.
  std::string victim = addRecording("a/x.mcap", "robot-1");
  ASSERT_TRUE(awaitStatus({victim}, "reported"));
  ASSERT_EQ(simRecording(victim)["recordingId"], "rec-victim");
  admin("/admin/request-import", {{"contentId", victim}});
  ASSERT_TRUE(awaitStatus({victim}, "imported"));
  const std::string victimObject = "recordingId=rec-victim/a/x.mcap";
  const std::string original = readFile(inbox() / victimObject);
  ASSERT_FALSE(original.empty());

  // Each hostile ID goes to a recording of its own (x.mcap, then h1.mcap, ...), one after
  // the other so that each gets the next queued ID.
  std::vector<std::string> contentIDs;
  std::vector<std::string> paths;
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::string path = i == 0 ? "x.mcap" : "h" + std::to_string(i) + ".mcap";
    std::string id = addRecording(path, "robot-1");
    ASSERT_TRUE(awaitStatus({id}, "reported")) << path;
    EXPECT_EQ(simRecording(id)["recordingId"], hostile[i]);
    contentIDs.push_back(id);
    paths.push_back(path);
  }
  // The victim's object is rewritten with other bytes, so that an import landing on it
  // would show.
  fs::resize_file(inbox() / victimObject, 10);
  const std::string marked = readFile(inbox() / victimObject);
  for (const std::string& id : contentIDs)
    admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus(contentIDs, "imported"));

  std::map<std::string, std::string> files = inboxFiles();
  for (const std::string& path : paths)
    EXPECT_EQ(files[path], readFile(fixture("zstd_chunks.mcap"))) << path << " under its path";
  EXPECT_EQ(files[victimObject], marked) << "no import landed on another recording's object";
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(name.starts_with(victimObject) || name.find("recordingId=") == std::string::npos)
        << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "rt-victim3"));
  EXPECT_FALSE(fs::exists(dir_ / "recordings" / "rt-victim3"));
  EXPECT_EQ(dbCount("select count(*) from recordings where recording_id is not null"), 1)
      << "only the good ID is stored";
  std::string log = agent_->err();
  size_t refusals = 0;
  for (size_t at = 0; (at = log.find("Not storing the recording ID", at)) != std::string::npos;
       ++at)
    ++refusals;
  EXPECT_EQ(refusals, hostile.size()) << "each refusal is logged once";
  expectAgentHealthy();
}

constexpr int64_t kMiB = 1024 * 1024;

// An import killed with SIGKILL leaves its partial file; the next start sweeps it before it
// serves, the import is made again, and a partial file that no import holds is swept by the
// collection pass while the agent runs (that of the running import stays).
TEST_F(InboxE2ETest, PartialFilesOfKilledImportsAreSwept) {
  startSimulator();
  startAgent({true, "self-managed", {"--upload-max-bytes-per-second", std::to_string(4 * kMiB)}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 12 * kMiB);
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/request-import", {{"contentId", id}});

  std::vector<std::string> left;
  ASSERT_TRUE(eventually(
      [&] {
        left = partialFiles();
        std::error_code ec;
        return left.size() == 1 && fs::file_size(inbox() / left[0], ec) >= 4 * kMiB;
      },
      kDeadline))
      << "no partial file of the running import";
  agent_->stop(SIGKILL);
  ASSERT_TRUE(fs::exists(inbox() / left[0])) << "the killed import left its partial file";

  startAgent(lastOptions_);
  EXPECT_FALSE(fs::exists(inbox() / left[0])) << "swept before the agent served";
  EXPECT_TRUE(agent_->err().find("Removed 1 partial files") != std::string::npos);

  // One nobody holds, dropped in while the agent runs and imports.
  fs::path stray = inbox() / "recordingId=x" / ".y.mcap.abcdefghij.localdisk-partial";
  fs::create_directories(stray.parent_path());
  std::ofstream(stray) << std::string(kMiB, 's');
  EXPECT_TRUE(eventually([&] { return !fs::exists(stray); }, kDeadline))
      << "the collection pass sweeps it";

  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();
  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/big/run.mcap";
  EXPECT_TRUE(readFile(inbox() / name) == readFile(dir_ / "recordings" / "big" / "run.mcap"))
      << "the import made again is the recording byte for byte";
  EXPECT_TRUE(partialFiles().empty());
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
