// Part planning of copies and uploads, byte ranges, tag rules and the synchronous pipe.
#include <gtest/gtest.h>

#include <thread>

#include "storage/s3/aws_store.h"
#include "storage/s3/pipe.h"
#include "storage/s3/s3_compatible_store.h"
#include "storage/s3/uploader.h"

namespace tarnwick::storage::s3 {
namespace {

// Checks pure arithmetic on object sizes, addresses and tags against worked figures, then runs a
// Pipe between two threads. The planning tests compare byte ranges, part sizes and buffer counts,
// with the turning points at 10,000 parts and 5 TiB among them. No service is contacted: the one
// client built here only computes presigned URLs. A successful write to the pipe needs a reader on
// another thread, because the write waits until its bytes are taken.
constexpr int64_t kMiB = 1024 * 1024;

// Ranges include both ends, as in an HTTP Range header, so each end is the next start minus one.
// The last part holds the remaining 50 MiB.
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

// Parts of 100 MiB would number 19,074, so the part size grows to 2000000000000 / 10000 + 1 =
// 200000001 bytes. The last part starts at 9999 * 200000001 = 1999800009999 and is slightly
// shorter.
TEST(BuildParts, HugeObjectsStayWithinTenThousandParts) {
  auto parts = buildParts(2000000000000LL, 100 * kMiB);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->size(), 10000u);
  EXPECT_EQ(parts->front().range, "bytes=0-200000000");
  EXPECT_EQ(parts->back().range, "bytes=1999800009999-1999999999999");
}

// An even division must not add an empty third part, and a part size of zero comes back as an
// error.
TEST(BuildParts, ExactMultipleAndRefusedSize) {
  auto parts = buildParts(10, 5);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].range, "bytes=5-9");
  auto refused = buildParts(10, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "part size must be positive");
}

// A size too big for 10,000 parts of 5 MiB raises the part size to the next whole MiB: 100 GB /
// 10000 is 10000000 bytes, about 9.54 MiB, so 10 MiB. Large parts then reduce the buffers, down to
// one at 1 TiB.
TEST(PlanParts, EverySizeUpToTheObjectLimitFitsInTenThousandParts) {
  constexpr int64_t kGB = 1000 * 1000 * 1000;
  constexpr int64_t kTiB = kMiB * kMiB;
  struct Case {
    int64_t size;
    int64_t partSize;
    int buffers;
  } cases[] = {
      {0, 5 * kMiB, 6},
      {1, 5 * kMiB, 6},
      {5 * kMiB, 5 * kMiB, 6},
      {10000 * 5 * kMiB, 5 * kMiB, 6},  // 52.4 GB: the most today's parts could carry
      {10000 * 5 * kMiB + 1, 6 * kMiB, 6},
      {100 * kGB, 10 * kMiB, 6},
      {500 * kGB, 48 * kMiB, 2},
      {kTiB, 105 * kMiB, 1},
      {5 * kTiB, 525 * kMiB, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto plan = planParts(c.size, {});
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->partSize, c.partSize);
    EXPECT_EQ(plan->buffers, c.buffers);
    EXPECT_EQ(plan->workers, std::min(5, plan->buffers));
    EXPECT_LE((c.size + plan->partSize - 1) / plan->partSize, kMaxParts);
    EXPECT_GE(plan->partSize, kMinPartSize);
    EXPECT_LE(plan->partSize, kMaxPartSize);
    // At least one buffer is needed, so a single part may exceed the budget, hence the max.
    EXPECT_LE(plan->buffers * plan->partSize, std::max(kUploadMemoryBudget, plan->partSize));
  }
}

TEST(PlanParts, UnknownSizeKeepsTheGivenPartSize) {
  auto plan = planParts(std::nullopt, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(*plan, (PartPlan{5 * kMiB, 6, 5, kMaxParts}));
  // With 64 MiB parts only two buffers are planned, and the workers come down to the same number.
  plan = planParts(std::nullopt, {64 * kMiB, 3});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(*plan, (PartPlan{64 * kMiB, 2, 2, kMaxParts}));
  // Below the service's minimum is raised to it; a bigger known size still grows it.
  plan = planParts(std::nullopt, {kMiB, 5});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->partSize, 5 * kMiB);
  // 20,000 parts of 8 MiB are twice the limit; 16 MiB gives exactly 10,000.
  plan = planParts(20000 * 8 * kMiB, {8 * kMiB, 5});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->partSize, 16 * kMiB);
}

TEST(PlanParts, SizesBeyondTheObjectLimitAreRefused) {
  constexpr int64_t kTiB = kMiB * kMiB;
  for (int64_t size : {5 * kTiB + 1, 6 * kTiB, int64_t{-1}}) {
    auto plan = planParts(size, {});
    ASSERT_FALSE(plan.ok()) << size;
  }
  EXPECT_EQ(planParts(5 * kTiB + 1, {}).error().message(),
            "an object of 5497558138881 bytes is larger than the 5497558138880 bytes a "
            "multipart upload can store");
}

// A TLS wildcard certificate covers a single host label, so a bucket name with dots in front of
// the service host would not match it.
TEST(AwsAddress, DottedBucketsGoInThePath) {
  struct Case {
    const char* bucket;
    const char* key;
    AwsAddress want;
  } cases[] = {
      {"recordings", "a/b.mcap", {"recordings.s3.eu-west-1.amazonaws.com", "/a/b.mcap"}},
      {"my-bucket", "x y", {"my-bucket.s3.eu-west-1.amazonaws.com", "/x%20y"}},
      {"logs.example.com",
       "a/b.mcap",
       {"s3.eu-west-1.amazonaws.com", "/logs.example.com/a/b.mcap"}},
      {"a.b", "", {"s3.eu-west-1.amazonaws.com", "/a.b"}},
      {"", "", {"s3.eu-west-1.amazonaws.com", "/"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(awsAddress("eu-west-1", c.bucket, c.key), c.want) << c.bucket << " " << c.key;
  }
}

TEST(AwsAddress, PresignedURLOfADottedBucketIsPathStyle) {
  S3ClientConfig config;
  config.region = "us-west-2";
  config.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
  S3Client client(config);
  auto url = client.presignGetObject("my.dotted.bucket", "k.mcap", std::chrono::minutes(5));
  ASSERT_TRUE(url.ok());
  // rfind from position 0 is a starts-with test; the query that follows changes with time and
  // signature.
  EXPECT_EQ(url->rfind("https://s3.us-west-2.amazonaws.com/my.dotted.bucket/k.mcap?", 0), 0u)
      << *url;
  url = client.presignGetObject("plain", "k.mcap", std::chrono::minutes(5));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->rfind("https://plain.s3.us-west-2.amazonaws.com/k.mcap?", 0), 0u) << *url;
}

TEST(Tags, RulesOfObjectTagging) {
  EXPECT_TRUE(
      validateTags({{"tarnwick_content_id", "0123abcd"}, {"Site", "x y+-=._:/@"}}, 10).ok());
  // Each case breaks one rule, for instance a key of 129 characters where 128 are allowed, or 11
  // tags against the limit of 10 passed in.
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
  // The reader fills got without a lock, so the string may be looked at only after the join.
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
  // The reader takes two of the six bytes and closes, so this write must end with the reader's
  // error instead of waiting for the other four to be taken.
  Status st = pipe.write("abcdef", 6);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "upload failed");
  reader.join();
  // The error stays with the pipe: a later write fails too, although no reader is left to wait
  // for.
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
