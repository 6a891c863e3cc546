/*
 * Drives a seekable reader that turns reads and seeks into ranged requests, and checks the two
 * helpers that work out its cursor and its range text. FakeObject stands in for the store:
 * opener() gives the reader a function that logs the range asked for and returns a Stream over the
 * same bytes. The tests then compare the bytes delivered with the logged starts, ends and closes.
 * The opener and the Streams hold a plain pointer to the FakeObject, so a test must declare the
 * object before the reader and let the reader go first.
 */
#include "storage/range_request_read_seek_closer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/object_store.h"

namespace tarnwick::storage {
namespace {

// A fake object of 100 bytes (0..99, or `size` bytes of i % 251) that records every
// ranged request: where it started and where it ended.
struct FakeObject {
  std::string data;
  // One request has the same index in requests and ends. Both are logged before failOpen is looked
  // at, so a refused open counts too.
  std::vector<int64_t> requests;
  std::vector<int64_t> ends;
  int closes = 0;
  bool failClose = false;
  bool failOpen = false;

  // Byte i holds i % 251, so in the default 100 bytes a value equals its offset and a test can
  // tell the position from the byte it read.
  explicit FakeObject(size_t size = 100) {
    for (size_t i = 0; i < size; ++i)
      data.push_back(static_cast<char>(i % 251));
  }

  class Stream final : public ReadCloser {
   public:
    Stream(FakeObject* o, int64_t pos, int64_t end) : o_(o), pos_(pos), end_(end) {}
    Result<size_t> read(char* buf, size_t n) override {
      // end_ is exclusive. A stream over 90 to 100 gives 10 bytes to a 64-byte read and 0 to the
      // next one, which means the end.
      size_t left = static_cast<size_t>(end_ - pos_);
      size_t k = std::min(n, left);
      std::copy_n(o_->data.data() + pos_, k, buf);
      pos_ += static_cast<int64_t>(k);
      return k;
    }
    Status close() override {
      ++o_->closes;
      if (o_->failClose) return Fail("close failed");
      return OkStatus();
    }

   private:
    FakeObject* o_;
    int64_t pos_;
    int64_t end_;
  };

  RangeRequestFunc opener() {
    return [this](int64_t pos, int64_t end) -> Result<std::unique_ptr<ReadCloser>> {
      requests.push_back(pos);
      ends.push_back(end);
      if (failOpen) return Fail("open failed");
      return std::unique_ptr<ReadCloser>(std::make_unique<Stream>(this, pos, end));
    };
  }
};

// wantKind decides how a row is read: null means the seek succeeds and want is the new cursor;
// otherwise want is not looked at.
struct CursorCase {
  const char* name;
  int64_t cursor;
  int64_t offset;
  Whence whence;
  int64_t want;               // when ok
  const ErrorKind* wantKind;  // when refused
};

// The length is 100 in each row. Base plus offset must land in 0..99; 100 itself passes only when
// the cursor is already there, so offset 100 from the start is accepted at cursor 100 and refused
// at cursor 5.
TEST(GetNewCursorTest, Table) {
  const CursorCase cases[] = {
      {"0 from the end is past the end", 0, 0, Whence::kEnd, 0, &kSeekPastEnd},
      {"-1 from the end is the last byte", 0, -1, Whence::kEnd, 99, nullptr},
      {"-5 from the start is negative", 10, -5, Whence::kStart, 0, &kSeekNegative},
      {"0 from the cursor stays", 42, 0, Whence::kCurrent, 42, nullptr},
      {"staying at the end is allowed", 100, 0, Whence::kCurrent, 100, nullptr},
      {"staying at the end from the start", 100, 100, Whence::kStart, 100, nullptr},
      {"to the length from elsewhere", 5, 100, Whence::kStart, 0, &kSeekPastEnd},
      {"forward from the cursor", 10, 15, Whence::kCurrent, 25, nullptr},
      {"backwards before the start", 10, -11, Whence::kCurrent, 0, &kSeekNegative},
      {"far before the end", 0, -101, Whence::kEnd, 0, &kSeekNegative},
  };
  for (const CursorCase& c : cases) {
    auto got = getNewCursor(c.cursor, 100, c.offset, c.whence);
    if (c.wantKind == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(isKind(got.error(), *c.wantKind)) << c.name << ": " << got.error().message();
    }
  }
  auto bad = getNewCursor(0, 100, 0, static_cast<Whence>(3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unrecognized whence: 3");
  auto neg = getNewCursor(0, 100, -5, Whence::kStart);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message(), "seek would result in a negative cursor position");
}

TEST(RangeReaderTest, NegativeOffsetReadsTheTail) {
  FakeObject obj;
  auto r = NewRangeRequestReadSeekCloser(obj.opener(), -10, 100);
  ASSERT_TRUE(r.ok());
  char buf[64];
  auto n = (*r)->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 10u);
  EXPECT_EQ(buf[0], 90);
  EXPECT_EQ(buf[9], 99);
  auto end = (*r)->read(buf, sizeof buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  // All 10 bytes were read, so the cursor is 100. That equals the length, yet a seek that stays
  // put is accepted and opens nothing: the request at 90 remains the only one.
  auto at = (*r)->seek(0, Whence::kCurrent);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 100);
  EXPECT_EQ(obj.requests, std::vector<int64_t>{90});
  EXPECT_TRUE((*r)->close().ok());
}

TEST(RangeReaderTest, SeekByZeroFromTheCursorAfterOpeningAtTheTail) {
  FakeObject obj;
  auto r = NewRangeRequestReadSeekCloser(obj.opener(), -10, 100);
  ASSERT_TRUE(r.ok());
  auto at = (*r)->seek(0, Whence::kCurrent);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 90);
  EXPECT_EQ(obj.requests.size(), 1u) << "a seek that does not move makes no request";
  EXPECT_TRUE((*r)->close().ok());
}

TEST(RangeReaderTest, EachMovingSeekClosesOnceAndOpensOnce) {
  FakeObject obj;
  auto r = NewRangeRequestReadSeekCloser(obj.opener(), 0, 100);
  ASSERT_TRUE(r.ok());
  auto& reader = **r;
  // The one-byte reads move the cursor too: -1 from the end gives 99, the read leaves 100, -50
  // from there gives 50, and the next read leaves 51.
  ASSERT_TRUE(reader.seek(-1, Whence::kEnd).ok());
  char c = 0;
  ASSERT_TRUE(reader.read(&c, 1).ok());
  EXPECT_EQ(c, 99);
  ASSERT_TRUE(reader.seek(-50, Whence::kCurrent).ok());
  ASSERT_TRUE(reader.read(&c, 1).ok());
  EXPECT_EQ(c, 50);
  EXPECT_EQ(obj.requests, (std::vector<int64_t>{0, 99, 50}));
  // The two seeks closed the streams opened at 0 and 99; the one opened at 50 stays open until the
  // final close.
  EXPECT_EQ(obj.closes, 2);

  auto refused = reader.seek(0, Whence::kEnd);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isKind(refused.error(), kSeekPastEnd));
  EXPECT_EQ(reader.cursor(), 51) << "a refused seek leaves the cursor";
  EXPECT_EQ(obj.requests.size(), 3u);
  EXPECT_TRUE(reader.close().ok());
  EXPECT_EQ(obj.closes, 3);
}

TEST(RangeReaderTest, ConstructionErrorsPassThrough) {
  FakeObject obj;
  auto past = NewRangeRequestReadSeekCloser(obj.opener(), 100, 100);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(isKind(past.error(), kSeekPastEnd));
  auto before = NewRangeRequestReadSeekCloser(obj.opener(), -101, 100);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(isKind(before.error(), kSeekNegative));
  // The position is worked out before the opener is called, so an offset outside the object costs
  // no request.
  EXPECT_TRUE(obj.requests.empty());
  obj.failOpen = true;
  auto failed = NewRangeRequestReadSeekCloser(obj.opener(), 0, 100);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "open failed");
}

TEST(RangeReaderTest, FailedReopenLeavesTheReaderUnusable) {
  FakeObject obj;
  auto r = NewRangeRequestReadSeekCloser(obj.opener(), 0, 100);
  ASSERT_TRUE(r.ok());
  // The seek closes the old stream first and only then opens the new one. When that open fails
  // there is no stream left, so reads fail and a later close has nothing to close: closes stays at
  // 1.
  obj.failOpen = true;
  auto moved = (*r)->seek(10, Whence::kStart);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "open failed");
  char c;
  EXPECT_FALSE((*r)->read(&c, 1).ok());
  EXPECT_TRUE((*r)->close().ok()) << "the stream was already closed by the seek";
  EXPECT_EQ(obj.closes, 1);
}

TEST(RangeReaderTest, FailedCloseDuringSeekIsReturned) {
  FakeObject obj;
  auto r = NewRangeRequestReadSeekCloser(obj.opener(), 0, 100);
  ASSERT_TRUE(r.ok());
  obj.failClose = true;
  auto moved = (*r)->seek(10, Whence::kStart);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "close failed");
  EXPECT_EQ(obj.requests.size(), 1u) << "no new request after a failed close";
}

// The first request stops after kFirstRangeBytes: a reader that reads on gets the rest of
// the object with one more request; a seek opens the rest from its target.
TEST(RangeReaderTest, TheFirstRequestIsBoundedAndTheRestFollowsInOne) {
  // The size is no multiple of the first range, so the second request has an uneven length: it
  // covers kFirstRangeBytes up to the end, 2 * kFirstRangeBytes + 7 bytes.
  const size_t size = 3 * kFirstRangeBytes + 7;
  FakeObject obj(size);
  auto r = NewRangeRequestReadSeekCloser(obj.opener(), 0, static_cast<int64_t>(size));
  ASSERT_TRUE(r.ok());
  std::string got;
  char buf[10000];
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, obj.data);
  EXPECT_EQ(obj.requests, (std::vector<int64_t>{0, kFirstRangeBytes}));
  EXPECT_EQ(obj.ends, (std::vector<int64_t>{kFirstRangeBytes, static_cast<int64_t>(size)}));

  ASSERT_TRUE((*r)->seek(5, Whence::kStart).ok());
  EXPECT_EQ(obj.requests.back(), 5);
  EXPECT_EQ(obj.ends.back(), static_cast<int64_t>(size)) << "after a seek, the rest";
  EXPECT_TRUE((*r)->close().ok());

  FakeObject small;
  auto whole = NewRangeRequestReadSeekCloser(small.opener(), 0, 100);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(small.ends, std::vector<int64_t>{100}) << "a small object is one request";
  EXPECT_TRUE((*whole)->close().ok());
}

// The end passed in is exclusive while an HTTP range names its last byte, so 10 to 20 becomes
// 10-19. A range that reaches the object's end is left open, as in 90-, and the whole object needs
// no range at all.
TEST(ByteRangeTest, Table) {
  EXPECT_EQ(byteRange(0, 100, 100), "") << "the whole object, which also reads an empty one";
  EXPECT_EQ(byteRange(0, 0, 0), "");
  EXPECT_EQ(byteRange(90, 100, 100), "bytes=90-");
  EXPECT_EQ(byteRange(0, 64, 100), "bytes=0-63");
  EXPECT_EQ(byteRange(10, 20, 100), "bytes=10-19");
}

}  // namespace
}  // namespace tarnwick::storage
