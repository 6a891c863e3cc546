// Summaries read through the ranged reader that the cloud stores return: it refuses a seek
// to the very end of the object, and each move costs a request. Every recording must
// summarize exactly as from a file, with one request for the head, one for the tail and
// one for the summary (a bag: the head and the index), and no message data read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/range_request_read_seek_closer.h"
#include "summary/builders.h"
#include "summary/file_stream.h"
#include "summary/summarizer.h"
#include "summary/summary_json.h"

namespace tarnwick::summary {
namespace {

using namespace ::tarnwick::summary::testing;
namespace fs = std::filesystem;

// An object in memory behind the stores' ranged reader, recording where each request
// started and how many bytes the readers took.
class RangedObject {
 public:
  explicit RangedObject(std::string data) : data_(std::move(data)) {}

  std::unique_ptr<ReadSeekCloser> open() {
    auto r = storage::NewRangeRequestReadSeekCloser(
        [this](int64_t position, int64_t end) -> Result<std::unique_ptr<ReadCloser>> {
          requests.push_back(position);
          auto body = std::make_unique<Body>(*this, position, end);
          return std::unique_ptr<ReadCloser>(std::move(body));
        },
        0, static_cast<int64_t>(data_.size()));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::unique_ptr<ReadSeekCloser>(std::move(*r)) : nullptr;
  }

  std::vector<int64_t> requests;
  uint64_t bytesRead = 0;

 private:
  class Body final : public ReadCloser {
   public:
    Body(RangedObject& o, int64_t position, int64_t end)
        : o_(o), pos_(static_cast<size_t>(position)), end_(static_cast<size_t>(end)) {}
    Result<size_t> read(char* buf, size_t n) override {
      const size_t k = std::min(n, end_ - pos_);
      std::copy_n(o_.data_.data() + pos_, k, buf);
      pos_ += k;
      o_.bytesRead += k;
      return k;
    }
    Status close() override { return OkStatus(); }

   private:
    RangedObject& o_;
    size_t pos_;
    size_t end_;
  };

  std::string data_;
};

// The summary as JSON, or the error's text.
std::string outcome(const Result<Summary>& s) {
  if (!s.ok()) return "error: " + s.error().message();
  return nlohmann::json(summaryJSON(*s)).dump();
}

std::string ranged(const std::string& bytes) {
  RangedObject object(bytes);
  auto stream = object.open();
  return outcome(SummarizeInput(*stream));
}

std::string fromFile(const std::string& bytes) {
  BufReadSeekCloser stream(bytes);
  return outcome(SummarizeInput(stream));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

fs::path fixtures() {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  return root ? fs::path(root) / "tests/summary/fixtures" : fs::path(TARNWICK_SUMMARY_FIXTURES);
}

TEST(RangedSummaryTest, FixturesSummarizeAsFromAFileInThreeRequests) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fixtures())) {
    const fs::path p = entry.path();
    if (p.extension() != ".mcap" && p.extension() != ".bag") continue;
    SCOPED_TRACE(p.filename().string());
    const std::string bytes = readFile(p);
    auto file = FileStream::open(p.string());
    ASSERT_TRUE(file.ok()) << file.error().message();
    const std::string want = outcome(SummarizeInput(**file));

    RangedObject object(bytes);
    auto stream = object.open();
    auto summary = SummarizeInput(*stream);
    EXPECT_EQ(outcome(summary), want);
    ++checked;
    if (!summary.ok()) continue;
    ASSERT_FALSE(object.requests.empty());
    EXPECT_EQ(object.requests[0], 0) << "the head is read by the first request";
    if (p.extension() == ".bag") {
      // An index that follows the header at once is read by the first request.
      EXPECT_LE(object.requests.size(), 2u) << "the head, then the index";
    } else {
      ASSERT_EQ(object.requests.size(), 3u) << "the head, the tail, then the summary";
      EXPECT_EQ(object.requests[1], static_cast<int64_t>(bytes.size()) - 28);
    }
  }
  EXPECT_GE(checked, 10);
}

TEST(RangedSummaryTest, ReadsNoMessageData) {
  std::string data = mcapb::record(0x05, std::string(1 << 20, 'm'));
  std::string summary = mcapb::channel(1, 0, "/a", "json") + mcapb::statistics(1, 1, 2);
  RangedObject mcap(mcapb::file(data, summary));
  auto stream = mcap.open();
  ASSERT_TRUE(SummarizeInput(*stream).ok());
  EXPECT_LT(mcap.bytesRead, 2u * 4096u);
  EXPECT_EQ(mcap.requests.size(), 3u);

  std::string index = bagb::connection(1, "/a", "t", "d") + bagb::chunkInfo(1, 2, {{1, 1}});
  RangedObject bag(bagb::file(std::string(1 << 20, 'c'), index));
  auto bagStream = bag.open();
  ASSERT_TRUE(SummarizeInput(*bagStream).ok());
  EXPECT_LT(bag.bytesRead, 2u * 4096u);
  EXPECT_EQ(bag.requests.size(), 2u);
}

// Lengths and offsets that point outside the recording are held to the same bounds, with
// the same errors, as from a file.
TEST(RangedSummaryTest, HostileOffsetsMeetTheSameBounds) {
  const std::string stats = mcapb::statistics(1, 1, 2);
  const std::string good = mcapb::file("", mcapb::channel(1, 0, "/a", "json") + stats);
  auto withFooter = [&](uint64_t summaryStart) {
    return mcapb::kMagic + mcapb::header() +
           mcapb::record(0x02, mcapb::footerContent(summaryStart)) + mcapb::kMagic;
  };
  const std::string index = bagb::connection(1, "/a", "t", "d");
  auto bagIndexAt = [&](uint64_t indexPos) {
    return bagb::kMagic + bagb::bagHeader(indexPos, 0, 0) + index;
  };
  const std::string bagBytes = bagb::file("", index);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"summary start at the end", withFooter(withFooter(0).size())},
      {"summary start past the end", withFooter(1 << 30)},
      {"summary start beyond int64", withFooter(~uint64_t{0})},
      {"summary start inside the tail", withFooter(withFooter(0).size() - 10)},
      {"truncated summary", good.substr(0, good.size() - 40) + good.substr(good.size() - 28)},
      {"shorter than the tail", mcapb::kMagic + mcapb::header()},
      {"magic only", mcapb::kMagic},
      {"bag index at the end", bagIndexAt(bagIndexAt(0).size())},
      {"bag index past the end", bagIndexAt(1 << 30)},
      {"bag index beyond int64", bagIndexAt(~uint64_t{0})},
      {"bag cut inside its header", bagBytes.substr(0, 40)},
      {"bag record longer than the file", bagBytes.substr(0, bagBytes.size() - 3)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ranged(c.bytes), fromFile(c.bytes)) << c.name;
}

}  // namespace
}  // namespace tarnwick::summary
