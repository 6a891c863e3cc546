#include "util/utils.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/io.h"
#include "util/retry.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(UtilsTest, EnsureDir) {
  testing::TempDir dir;
  const fs::path& root = dir.path();
  EXPECT_TRUE(EnsureDir((root / "a/b/c").string()).ok());
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_TRUE(EnsureDir((root / "a/b").string()).ok()) << "existing directory";
  std::ofstream(root / "file") << "x";
  auto st = EnsureDir((root / "file").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "path exists but is not a directory");
}

TEST(UtilsTest, PathJoinAndClean) {
  struct Case {
    std::vector<std::string_view> parts;
    const char* want;
  } cases[] = {
      {{"/data", "run.mcap"}, "/data/run.mcap"},
      {{"", "a", "", "b"}, "a/b"},
      {{"/root/", "../etc//x/./y"}, "/etc/x/y"},
      {{"a", "../../b"}, "../b"},
      {{"/", ".."}, "/"},
      {{"", ""}, ""},
      {{"a/b", "c.mcap"}, "a/b/c.mcap"},  // clean already
      {{"/", "a"}, "/a"},
      {{"a/", "b/"}, "a/b"},
      {{"a", "./b"}, "a/b"},
      {{"..", "a"}, "../a"},
      {{"/a", "b/.."}, "/a"},
      {{".a", "..b", "..."}, ".a/..b/..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joinPath(c.parts), c.want);
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath("//"), "/");
  EXPECT_EQ(cleanPath("a//b"), "a/b");
  EXPECT_EQ(cleanPath("."), ".");
}

TEST(UtilsTest, SmallHelpers) {
  EXPECT_EQ(CommaJoinS({"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(CommaJoinS({}), "");
  EXPECT_EQ(HexMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  MD5Stream pieces;
  pieces.update("hello ");
  EXPECT_EQ(pieces.digest(), md5("hello ")) << "a digest midway leaves the stream going";
  pieces.update("world");
  EXPECT_EQ(pieces.digest(), md5("hello world"));
  EXPECT_EQ(Map(std::vector<int>{1, 2, 3}, [](int v) { return v * 2; }),
            (std::vector<int>{2, 4, 6}));
  re2::RE2 re("file:(?P<File>[^\\?]*).*$");
  auto groups = MatchGroups(re, "sqlite://file:/var/db.db?x=1");
  EXPECT_EQ(groups["File"], "/var/db.db");
  EXPECT_TRUE(MatchGroups(re, "nothing here").empty());
  std::string uuid = newUUIDv4();
  EXPECT_TRUE(
      RE2::FullMatch(uuid, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << uuid;
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*base64Decode("aGVsbG8="), "hello");
}

// Peers' numeric headers: anything but a whole decimal integer is refused, never thrown.
TEST(UtilsTest, ParseDecimalInt64) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"1073741824", 1073741824},
                                         {"-7", -7},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"", std::nullopt},
                                         {"-", std::nullopt},
                                         {"+5", std::nullopt},
                                         {" 5", std::nullopt},
                                         {"5 ", std::nullopt},
                                         {"12abc", std::nullopt},
                                         {"0x10", std::nullopt}}) {
    EXPECT_EQ(parseDecimalInt64(c.text), c.want) << c.text;
  }
}

TEST(UtilsTest, WithRetriesCountsAndGivesUpEarlyOnCancel) {
  int calls = 0;
  EXPECT_TRUE(WithRetries(Context::background(), 0, [&] {
                calls++;
                return Status(Fail("x"));
              }).ok());
  EXPECT_EQ(calls, 0);

  auto [ctx, cancel] = Context::background().withCancel();
  cancel();  // pauses end at once, so the test does not sleep
  calls = 0;
  auto st = WithRetries(ctx, 3, [&] { return Status(Fail(errorf("attempt %d", ++calls))); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(st.error().message(), "attempt 3");

  calls = 0;
  EXPECT_TRUE(
      WithRetries(ctx, 3, [&] { return ++calls < 2 ? Status(Fail("again")) : OkStatus(); }).ok());
  EXPECT_EQ(calls, 2);
}

TEST(BufReadSeekCloserTest, ReadsSeeksAndRefusesNegativeOffsets) {
  BufReadSeekCloser b("hello world");
  char buf[5];
  ASSERT_TRUE(readFull(b, buf, 5).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(*b.seek(-5, Whence::kEnd), 6);
  auto n = b.read(buf, 5);
  EXPECT_EQ(std::string(buf, *n), "world");
  EXPECT_EQ(*b.read(buf, 5), 0u);
  auto neg = b.seek(-1, Whence::kStart);
  ASSERT_FALSE(neg.ok());
  EXPECT_TRUE(isKind(neg.error(), kSeekNegative));
  EXPECT_TRUE(b.close().ok());
}

}  // namespace
}  // namespace tarnwick
