/*
 * Feeds in-memory and on-disk MCAP and ROS bag inputs to SummarizeInput and compares the resulting
 * Summary, or the exact error text, with what is expected. The mcapb and bagb builders assemble
 * inputs byte by byte, and BufReadSeekCloser or CountingStream presents them as streams, the
 * latter also refusing seeks or reads and counting the bytes read. The fixture tests walk folders
 * instead, so they end with a minimum count that keeps an empty folder from passing. The closing
 * test holds the direct text writers to the output of the JSON value route.
 */
#include "summary/summarizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "summary/builders.h"
#include "summary/file_stream.h"
#include "summary/summary_json.h"
#include "util/json_text.h"

namespace tarnwick::summary {
namespace {

using namespace ::tarnwick::summary::testing;
namespace fs = std::filesystem;

// Returns a placeholder on success, so an input that unexpectedly summarizes shows up as a plain
// text mismatch in the caller's comparison.
std::string errorOf(const std::string& bytes) {
  BufReadSeekCloser stream(bytes);
  auto s = SummarizeInput(stream);
  return s.ok() ? "<no error>" : s.error().message();
}

TEST(SummarizerTest, McapSummary) {
  // Channel 1 and channel 3 refer to schema 1, while channel 2 has schema ID 0, which stands for
  // no schema. The channels are deliberately not in topic order.
  std::string summary = mcapb::schema(1, "pkg.Msg", "protobuf", "\x0a\x01") +
                        mcapb::channel(1, 1, "/alpha", "protobuf") +
                        mcapb::channel(2, 0, "/Zeta", "json") +
                        mcapb::channel(3, 1, "/beta", "protobuf") + mcapb::statistics(7, 100, 200);
  BufReadSeekCloser stream(mcapb::file("", summary));
  auto s = SummarizeInput(stream);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->MessageStartTime, 100u);
  EXPECT_EQ(s->MessageEndTime, 200u);
  EXPECT_EQ(s->ChannelCount, 7u) << "the statistics' count, not the number of topics";
  ASSERT_EQ(s->Topics.size(), 3u);
  // Topics come out sorted by the bytes of their names: 'Z' (0x5a) sorts before 'a' (0x61), so
  // "/Zeta" leads although it is the second channel written. Its schema fields are empty because
  // its schema ID is 0.
  EXPECT_EQ(s->Topics[0], (Topic{"/Zeta", "json", "", "", ""}));
  EXPECT_EQ(s->Topics[1], (Topic{"/alpha", "protobuf", "protobuf", "pkg.Msg", "\x0a\x01"}));
  EXPECT_EQ(s->Topics[2].Name, "/beta");
}

TEST(SummarizerTest, BagSummary) {
  // "/b" is written before "/a", so the order checked below comes from sorting and not from the
  // index.
  std::string index = bagb::connection(3, "/b", "std_msgs/Int32", "int32 data") +
                      bagb::connection(1, "/a", "std_msgs/String", "string data") +
                      bagb::chunkInfo(5, 9, {{1, 1}, {3, 1}});
  BufReadSeekCloser stream(bagb::file("", index));
  auto s = SummarizeInput(stream);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The start and end times come from the chunk info record, as this bag holds no messages to take
  // them from.
  EXPECT_EQ(s->MessageStartTime, 5u);
  EXPECT_EQ(s->MessageEndTime, 9u);
  EXPECT_EQ(s->ChannelCount, 2u);
  ASSERT_EQ(s->Topics.size(), 2u);
  // The index gives the topic, type and definition; "ros1" and "ros1msg" appear nowhere in the
  // input and are supplied by the summarizer.
  EXPECT_EQ(s->Topics[0], (Topic{"/a", "ros1", "ros1msg", "std_msgs/String", "string data"}));
}

TEST(SummarizerTest, Errors) {
  // The channel names schema 7, and no schema record is written.
  const std::string missingSchema =
      mcapb::file("", mcapb::channel(1, 7, "/a", "json") + mcapb::statistics(1, 1, 2));
  std::string missingSchemaNoMagic = missingSchema;
  // Changing the last byte spoils the trailing magic and leaves the missing schema in place. The
  // two cases built from these strings thus fix which error wins when both apply: the trailing
  // magic one.
  missingSchemaNoMagic.back() = '\0';
  // Sixteen '0' digits are eight zero bytes in hex. The message shows 13 bytes, the length of the
  // bag magic: "abcde" gives 10 digits and the fill 16, making 26. The old bag case fills all 13
  // itself, so its "more" is not shown.
  std::string zeroFill(16, '0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", "", "failed to read magic: EOF"},
      {"five bytes", "abcde", "unrecognized magic bytes: 0x6162636465" + zeroFill},
      {"old bag", "#ROSBAG V1.2\nmore", "unrecognized magic bytes: 0x23524f534241472056312e320a"},
      {"missing schema", missingSchema,
       "MCAP contains a channel record with schema ID 7 but no corresponding schema record"},
      {"missing schema, no trailing magic", missingSchemaNoMagic, "invalid trailing magic bytes"},
      {"no statistics", mcapb::file("", mcapb::channel(1, 0, "/a", "json")),
       "input contains no statistics"},
      {"magic only", mcapb::kMagic,
       "failed to build reader: could not read MCAP header when opening reader: EOF"},
      {"magic and a bit", mcapb::kMagic + "\x01\x02", "invalid trailing magic bytes"},
      {"being written", mcapb::kMagic + mcapb::header() + mcapb::channel(1, 0, "/a", "json"),
       "invalid trailing magic bytes"},
      {"bag without index", bagb::kMagic + bagb::bagHeader(0, 0, 0),
       "failed to read bag info: unindexed bag"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
}

TEST(SummarizerTest, TrailingMagicErrorIsDistinguished) {
  // A header with nothing after it, so the input lacks the trailing magic.
  BufReadSeekCloser stream(mcapb::kMagic + mcapb::header());
  auto s = SummarizeInput(stream);
  ASSERT_FALSE(s.ok());
  // The kind has to survive wrap(), since callers add context to the message before they test for
  // it.
  EXPECT_TRUE(isKind(wrap("failed to summarize /x.mcap", s.error()), kInvalidTrailingMagic));
  // This input also fails, for want of statistics, but it ends properly, so it must not be taken
  // for the trailing magic kind.
  BufReadSeekCloser other(mcapb::file("", mcapb::channel(1, 0, "/a", "json")));
  auto noStats = SummarizeInput(other);
  ASSERT_FALSE(noStats.ok());
  EXPECT_FALSE(isKind(noStats.error(), kInvalidTrailingMagic));
}

// A stream whose seeks fail gives the seek's own error (the trailing-magic check meets it
// again after the summary reader did).
TEST(SummarizerTest, SeekFailures) {
  CountingStream stream(mcapb::file("", ""));
  stream.failSeeks = true;
  auto s = SummarizeInput(stream);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "seek refused");
}

// The first read asks for more than the magic; a read failure after the magic arrived is
// met, and reported, by the format reader as before.
TEST(SummarizerTest, ReadFailuresAroundTheMagic) {
  const std::string mcap = mcapb::file("", mcapb::statistics(1, 1, 2));
  const std::string bag = bagb::file("", bagb::connection(1, "/a", "t", "d"));
  struct Case {
    // Points at the strings above, which outlive the loop.
    const std::string* bytes;
    uint64_t failFrom;
    std::string want;
  };
  const std::string bagHeaderLength =
      "failed to read bag info: failed to read bag header: failed to read header length: read "
      "refused";
  // The offsets straddle the 13 bytes of the magic. Failing from 10 cuts into it, and failing from
  // 13 strikes just after it. In the bag a four-byte header length follows at 13 to 16, so 13 and
  // 15 fail on the length, while 17 lets the length (69) through and fails on the header itself.
  for (const Case& c : std::vector<Case>{
           {&mcap, 10, "failed to read magic: read refused"},
           {&mcap, 13, "read refused"},  // the trailing magic cannot be read either
           {&mcap, 15, "read refused"},
           {&bag, 10, "failed to read magic: read refused"},
           {&bag, 13, bagHeaderLength},
           {&bag, 15, bagHeaderLength},
           {&bag, 17,
            "failed to read bag info: failed to read bag header: failed to read "
            "header of length 69: read refused"},
       }) {
    CountingStream stream(*c.bytes);
    stream.failReadsFrom = c.failFrom;
    auto s = SummarizeInput(stream);
    ASSERT_FALSE(s.ok()) << c.failFrom;
    EXPECT_EQ(s.error().message(), c.want) << c.failFrom;
  }
}

TEST(SummarizerTest, ReadsNoMessageData) {
  // A megabyte of message data between the header and the summary is never read.
  std::string data = mcapb::record(0x05, std::string(1 << 20, 'm'));
  std::string summary = mcapb::channel(1, 0, "/a", "json") + mcapb::statistics(1, 1, 2);
  CountingStream mcap(mcapb::file(data, summary));
  ASSERT_TRUE(SummarizeInput(mcap).ok());
  // The limit is 8192 bytes against 1048576 bytes of message data, so reading even one percent of
  // the data would fail the test.
  EXPECT_LT(mcap.bytesRead, 2u * 4096u);

  std::string index = bagb::connection(1, "/a", "t", "d") + bagb::chunkInfo(1, 2, {{1, 1}});
  CountingStream bag(bagb::file(std::string(1 << 20, 'c'), index));
  ASSERT_TRUE(SummarizeInput(bag).ok());
  EXPECT_LT(bag.bytesRead, 2u * 4096u);
}

// Every fixture written by a real writer summarizes to what that writer's own reader
// reported, stored beside it by the fixture script.
TEST(SummarizerFixtureTest, MatchesWriterReaders) {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  // The environment variable takes precedence over the path compiled in, so the tests can run
  // against a source tree at another place.
  const fs::path dir =
      root ? fs::path(root) / "tests/summary/fixtures" : fs::path(TARNWICK_SUMMARY_FIXTURES);
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path p = entry.path();
    // Also skips the expectation files, whose extension is ".json": "a.mcap" has its expectation
    // in "a.mcap.expected.json".
    if (p.extension() != ".mcap" && p.extension() != ".bag") continue;
    SCOPED_TRACE(p.filename().string());
    std::ifstream in(p.string() + ".expected.json");
    ASSERT_TRUE(in.good()) << "no expectation beside the fixture";
    std::stringstream text;
    text << in.rdbuf();
    auto expected = parseJSON(text.str());
    ASSERT_TRUE(expected.ok()) << expected.error().message();

    auto stream = FileStream::open(p.string());
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    auto summary = SummarizeInput(**stream);
    // An expectation holds either "error", the exact message, or "summary", the JSON value.
    if (expected->contains("error")) {
      ASSERT_FALSE(summary.ok());
      EXPECT_EQ(summary.error().message(), (*expected)["error"].get<std::string>());
    } else {
      ASSERT_TRUE(summary.ok()) << summary.error().message();
      // Objects in nlohmann::json are sorted by key, so the comparison ignores the order in which
      // summaryJSON adds members.
      EXPECT_EQ(nlohmann::json(summaryJSON(*summary)), (*expected)["summary"]);
    }
    ++checked;
  }
  EXPECT_GE(checked, 13);
}

// The fuzz seeds and every input a fuzzer once crashed on run through without harm (the
// sanitizer build is what catches a regression here).
TEST(SummarizerFixtureTest, FuzzInputsRunClean) {
  const fs::path fixtures(TARNWICK_SUMMARY_FIXTURES);
  int ran = 0;
  for (const char* sub : {"fuzz/summary/seeds", "fuzz/summary/regressions"}) {
    // Three steps up from tests/summary/fixtures is the source root, so moving the fixtures
    // changes this count.
    const fs::path dir = fixtures.parent_path().parent_path().parent_path() / sub;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      BufReadSeekCloser stream(bytes.str());
      // Either outcome will do, because malformed inputs are expected to fail; the test is that
      // the call returns.
      auto s = SummarizeInput(stream);
      (void)s.ok();
      ++ran;
    }
  }
  EXPECT_GE(ran, 4);
}

}  // namespace
}  // namespace tarnwick::summary

namespace tarnwick::summary {
namespace {

// The summarize tool writes summaries without building JSON values: its text must be what
// dumpJSON writes for summaryJSON, whatever bytes the names hold.
TEST(SummaryJSONTest, AppendedMembersMatchTheJSONValue) {
  // Covers control characters, HTML characters, UTF-8 sequences of two to four bytes, line
  // separators, and malformed UTF-8: stray bytes, overlong forms, surrogates, values beyond the
  // Unicode range and sequences cut at the end. The text with a leading NUL needs its explicit
  // length, or it would be empty.
  const std::vector<std::string> texts = {
      "",
      "/imu",
      "quote\" backslash\\ slash/",
      std::string("\x00\x01\x1f\x7f tab\t nl\n cr\r bs\b ff\f", 26),
      "<b>&amp;</b>",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xe2\x80\xa9",
      "bad \xff\xfe lone \xc3 cut \xe2\x82 end",
      "over \xc0\xaf long \xed\xa0\x80 surrogate \xf4\x90\x80\x80 beyond",
      "\xe2\x82",
      "\xf0\x9f\x98",
  };
  Summary s;
  // Too large for a double to hold exactly, so a number written by way of floating point would
  // differ. The end time below is the largest 64-bit value, which a signed conversion would turn
  // into -1.
  s.MessageStartTime = 1700000000123456789ull;
  s.MessageEndTime = ~0ull;
  s.ChannelCount = 4294967295u;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // Puts each text in several positions. With "x" appended, a sequence cut at the end of the
    // text becomes one cut in the middle; the index wraps so that the last text is paired with the
    // first.
    s.Topics.push_back(Topic{t, texts[(i + 1) % texts.size()], t + "x", "n" + t, t});
  }
  for (const Summary& summary : {Summary{}, s}) {
    std::string members;
    appendSummaryMembers(members, summary);
    // appendSummaryMembers leaves out the enclosing braces, so they are added here. The default
    // Summary covers the case without topics.
    EXPECT_EQ("{" + members + "}", dumpJSON(summaryJSON(summary)));
  }
  for (const std::string& t : texts) {
    std::string text;
    appendJSONText(text, t);
    EXPECT_EQ(text, dumpJSON(nlohmann::ordered_json(t)));
  }
}

}  // namespace
}  // namespace tarnwick::summary
