// Part planning of copies, byte ranges, tag rules and the synchronous pipe.
#include <gtest/gtest.h>

#include <thread>

#include "storage/s3/aws_store.h"
#include "storage/s3/pipe.h"
#include "storage/s3/s3_compatible_store.h"

namespace tarnwick::storage::s3 {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

TEST(BuildParts, TwoHundredFiftyMiBInHundredMiBParts) {
  auto parts = buildParts(250 * kMiB, 100 * kMiB);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].number, 1);
  EXPECT_EQ((*parts)[0].range, "bytes=0-104857599");
  EXPECT_EQ((*parts)[1].range, "bytes=104857600-209715199");
  EXPECT_EQ((*parts)[2].number, 3);
  EXPECT_EQ((*parts)[2].range, "bytes=209715200-262143999");
}

TEST(BuildParts, HugeObjectsStayWithinTenThousandParts) {
  auto parts = buildParts(2000000000000LL, 100 * kMiB);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->size(), 10000u);
  EXPECT_EQ(parts->front().range, "bytes=0-200000000");
  EXPECT_EQ(parts->back().range, "bytes=1999800009999-1999999999999");
}

TEST(BuildParts, ExactMultipleAndRefusedSize) {
  auto parts = buildParts(10, 5);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].range, "bytes=5-9");
  auto refused = buildParts(10, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "part size must be positive");
}

TEST(ByteRange, FromPosition) {
  EXPECT_EQ(makeByteRange(0), "");
  EXPECT_EQ(makeByteRange(90), "bytes=90-");
  EXPECT_EQ(makeByteRange(-10), "bytes=-10-");
}

TEST(Tags, RulesOfObjectTagging) {
  EXPECT_TRUE(
      validateTags({{"tarnwick_content_id", "0123abcd"}, {"Site", "x y+-=._:/@"}}, 10).ok());
  struct Case {
    Tags tags;
    const char* want;
  } bad[] = {
      {{{"", "v"}}, "tag key \"\" is invalid"},
      {{{std::string(129, 'k'), "v"}}, "is invalid"},
      {{{"k", std::string(257, 'v')}}, "tag value of \"k\" is too long"},
      {{{"k", "a*b"}}, "contains an invalid character"},
      {Tags(11, {"k", "v"}), "tags cannot be more than 10"},
  };
  for (const Case& c : bad) {
    Status st = validateTags(c.tags, 10);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}

TEST(Pipe, WriteReturnsOnceTheReaderTookEverything) {
  Pipe pipe;
  std::string got;
  std::jthread reader([&] {
    char buf[3];
    for (;;) {
      auto n = pipe.read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) return;
      got.append(buf, *n);
    }
  });
  ASSERT_TRUE(pipe.write("hello ", 6).ok());
  ASSERT_TRUE(pipe.write("world", 5).ok());
  pipe.closeWrite();
  reader.join();
  EXPECT_EQ(got, "hello world");
}

TEST(Pipe, ReaderFailureReachesTheWriter) {
  Pipe pipe;
  std::jthread reader([&] {
    char buf[2];
    ASSERT_TRUE(pipe.read(buf, 2).ok());
    pipe.closeRead(Error("upload failed"));
  });
  Status st = pipe.write("abcdef", 6);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "upload failed");
  reader.join();
  Status later = pipe.write("x", 1);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "upload failed");
}

TEST(Pipe, WriterErrorReachesTheReader) {
  Pipe pipe;
  pipe.closeWrite(Error("writer dropped before close"));
  char buf[1];
  auto n = pipe.read(buf, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "writer dropped before close");
}

}  // namespace
}  // namespace tarnwick::storage::s3
