// What imports write into a local inbox, driven through the agent binary against the
// platform simulator: the names of the inbox objects when the platform hands out recording
// IDs that could bend them, the partial files of imports the agent died in, and (on a small
// loop-mounted file system of the test's own, root only) an inbox without room for a
// recording, and a sparse recording.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/resume_support.h"
#include "e2e/small_disk_fixture.h"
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

// The inbox lies under the storage root, on the small disk.
class InboxSpaceE2ETest : public SmallDiskE2ETest {
 protected:
  fs::path inbox() const { return dir_ / "recordings" / "inbox"; }
  size_t importAttempts(const std::string& id) {
    std::string log = agent_->err();
    size_t n = 0;
    const std::string line = "Importing recording " + id;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at)
      ++n;
    return n;
  }
};

// A recording larger than the inbox's free space (less the room kept for the recorders) is
// refused at once, before a byte is copied; the platform's next request for it waits.
TEST_F(InboxSpaceE2ETest, AnImportThatCannotFitFailsAtOnceAndBacksOff) {
  startSimulator();
  startAgent({true, "self-managed", {}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 14 * kMiB);
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  const int64_t freeBefore = disk_->freeBytes();
  ASSERT_LT(freeBefore, 14 * kMiB) << "the disk must be too small for a copy";
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "importFailed")) << simRecording(id).dump();
  json error = simRecording(id)["uploadError"];
  EXPECT_NE(error["message"].get<std::string>().find("not enough space in the inbox"),
            std::string::npos)
      << error.dump();
  EXPECT_EQ(error["retryable"], true) << "room may come back";
  EXPECT_GE(disk_->freeBytes(), freeBefore - 256 * 1024) << "nothing was copied";
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(inbox(), ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();

  // Asked again at once: the agent waits, however often the platform lists it.
  admin("/admin/request-import", {{"contentId", id}});
  const size_t polls = requestsTo("GET", "/internal/platform/v1/recordings");
  ASSERT_TRUE(
      eventually([&] { return requestsTo("GET", "/internal/platform/v1/recordings") >= polls + 3; },
                 kDeadline));
  EXPECT_EQ(importAttempts(id), 1u);
  EXPECT_EQ(simStatus(id), "syncRequested");
  EXPECT_NE(agent_->err().find("is not imported again for 30s"), std::string::npos);
  expectAgentHealthy();
}

// Writes a valid MCAP file of `hole` bytes and more, nearly all of it one hole: a private
// record of zeros between the channels and the summary.
void writeSparseMcap(const fs::path& path, int64_t hole) {
  auto le = [](uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  auto str = [&](const std::string& t) { return le(t.size(), 4) + t; };
  auto rec = [&](int op, const std::string& c) {
    return std::string(1, static_cast<char>(op)) + le(c.size(), 8) + c;
  };
  const std::string magic("\x89MCAP0\r\n", 8);
  const std::string schema =
      rec(0x03, le(1, 2) + str("test.Blob") + str("jsonschema") + str("{\"type\":\"object\"}"));
  const std::string channel =
      rec(0x04, le(1, 2) + le(1, 2) + str("/blob") + str("json") + le(0, 4));
  std::string head = magic + rec(0x01, str("") + str("sparse")) + schema + channel +
                     std::string(1, static_cast<char>(0x80)) + le(static_cast<uint64_t>(hole), 8);
  const uint64_t summaryStart = head.size() + static_cast<uint64_t>(hole) + 13;
  std::string tail = rec(0x0F, le(0, 4)) + schema + channel +
                     rec(0x0B, le(0, 8) + le(1, 2) + le(1, 4) + le(0, 4) + le(0, 4) + le(0, 4) +
                                   le(0, 8) + le(0, 8) + le(0, 4)) +
                     rec(0x02, le(summaryStart, 8) + le(0, 8) + le(0, 4)) + magic;
  std::ofstream out(path, std::ios::binary);
  out << head;
  out.seekp(static_cast<std::streamoff>(head.size() + static_cast<uint64_t>(hole)));
  out << tail;
}

// A recording of 1 GiB that takes a few KiB on disk is copied as sparse as it is.
TEST_F(InboxSpaceE2ETest, ASparseRecordingIsCopiedSparsely) {
  startSimulator();
  startAgent({true, "self-managed", {}});
  const fs::path file = dir_ / "recordings" / "sparse.mcap";
  writeSparseMcap(file, int64_t{1} << 30);
  struct stat src {};
  ASSERT_EQ(::stat(file.c_str(), &src), 0);
  ASSERT_LT(src.st_blocks * 512, 64 * 1024) << "the source is sparse";
  json body = {{"path", "sparse.mcap"}, {"deviceName", "robot-1"}};
  auto r = httplib::Client("127.0.0.1", apiPort_)
               .Post("/v1/recordings", body.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  std::string id = listing()[0]["contentId"];
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();

  const fs::path copy =
      inbox() / ("recordingId=" + simRecording(id).value("recordingId", "")) / "sparse.mcap";
  struct stat dst {};
  ASSERT_EQ(::stat(copy.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_size, src.st_size);
  EXPECT_LT(dst.st_blocks * 512, 256 * 1024) << "the copy is sparse too";
  std::ifstream a(file, std::ios::binary);
  std::ifstream b(copy, std::ios::binary);
  std::string headA(4096, '\0'), headB(4096, '\0');
  a.read(headA.data(), 4096);
  b.read(headB.data(), 4096);
  EXPECT_EQ(headA, headB);
  a.seekg(-4096, std::ios::end);
  b.seekg(-4096, std::ios::end);
  a.read(headA.data(), 4096);
  b.read(headB.data(), 4096);
  EXPECT_EQ(headA, headB);
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
