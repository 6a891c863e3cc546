// The upload stream that checks its source once its last byte has been read.
#include "controller/same_file.h"

#include <gtest/gtest.h>

#include "controller/errors.h"

namespace tarnwick::controller {
namespace {

struct Checked {
  explicit Checked(std::string data) : inner(data), size(static_cast<int64_t>(data.size())) {}
  BufReadSeekCloser inner;
  int64_t size;
  int checks = 0;
  bool changed = false;
  CheckedSource source{inner, size, [this]() -> Status {
                         ++checks;
                         if (changed) return Fail(Error("source changed", kRecordingChanged));
                         return OkStatus();
                       }};
  Result<size_t> read(size_t n) {
    std::string buf(n, '\0');
    return source.read(buf.data(), n);
  }
};

TEST(CheckedSourceTest, ChecksOnceTheLastByteIsReadAndOnEveryReadAfter) {
  Checked c("0123456789");
  ASSERT_EQ(*c.read(4), 4u);
  ASSERT_EQ(*c.read(4), 4u);
  EXPECT_EQ(c.checks, 0) << "nothing is checked before the end";
  ASSERT_EQ(*c.read(4), 2u);
  EXPECT_EQ(c.checks, 1) << "the read that reaches the end checks first";
  ASSERT_EQ(*c.read(4), 0u);
  EXPECT_EQ(c.checks, 2);
  // A part sent again after the end was reached is checked as well.
  ASSERT_EQ(*c.source.seek(2, Whence::kStart), 2);
  ASSERT_EQ(*c.read(2), 2u);
  EXPECT_EQ(c.checks, 3);
}

TEST(CheckedSourceTest, AChangedSourceGivesItsErrorInPlaceOfTheLastBytes) {
  Checked c("0123456789");
  ASSERT_EQ(*c.read(8), 8u);
  c.changed = true;
  auto last = c.read(8);
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(isKind(last.error(), kRecordingChanged));
}

TEST(CheckedSourceTest, AShortSourceIsCheckedAtItsEnd) {
  // The file shrank since it was opened: its end comes before the size.
  BufReadSeekCloser inner("0123");
  int checks = 0;
  CheckedSource source(inner, 10, [&] {
    ++checks;
    return OkStatus();
  });
  char buf[16];
  ASSERT_EQ(*source.read(buf, sizeof buf), 4u);
  EXPECT_EQ(checks, 0);
  ASSERT_EQ(*source.read(buf, sizeof buf), 0u);
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace tarnwick::controller
