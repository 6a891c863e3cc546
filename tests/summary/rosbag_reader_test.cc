/*
 * Checks the bag reader and its record parsers against bag bytes built in memory, by comparing
 * parsed values and exact error text. Most tests put a byte string through NewReader, which checks
 * the magic, and then Info, which reads the bag header, seeks to index_pos and walks the records
 * there until the stream ends. Malformed input is listed in tables whose message prefix shows the
 * stage that failed: magic, bag header, seek or index. Other tests call the record functions
 * directly, or swap in a stream that cannot seek or one that counts the bytes it hands out.
 */
#include <gtest/gtest.h>

#include "summary/builders.h"
#include "summary/rosbag/reader.h"
#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary::rosbag {
namespace {

using namespace ::tarnwick::summary::testing;
using namespace ::tarnwick::summary::testing::bagb;

// Failures of NewReader and of Info come back through the same Result, so a caller sees one error
// whichever stage produced it. Callers use the Info after the local stream is gone, so it must not
// point into the stream.
Result<Info> infoOf(const std::string& bytes) {
  BufReadSeekCloser stream(bytes);
  TW_ASSIGN_OR_RETURN(auto reader, NewReader(stream));
  return reader->Info();
}

// Success becomes the text "<no error>", which lets a table mix inputs that must pass with inputs
// that must fail and compare both as strings.
std::string errorOf(const std::string& bytes) {
  auto info = infoOf(bytes);
  return info.ok() ? "<no error>" : info.error().message();
}

// An end of stream right after the magic counts as a bag without content, not as a truncated one:
// the start time stays 0 and both collections stay empty.
TEST(BagReaderTest, MagicOnlyGivesEmptyInfo) {
  auto info = infoOf(bagb::kMagic);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->MessageStartTime, 0u);
  EXPECT_TRUE(info->Connections.empty());
  EXPECT_TRUE(info->ChunkInfos.empty());
}

// Three outcomes are kept apart: enough bytes but the wrong ones, a stream that ends partway
// through the magic (unexpected EOF), and a stream with no bytes at all (EOF).
TEST(BagReaderTest, MagicErrors) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"#ROSBAG V1.2\n", "not a bag"},
           {"#ROSBAG", "failed to read magic bytes: unexpected EOF"},
           {"", "failed to read magic bytes: EOF"},
       }) {
    // NewReader is called directly here, since infoOf would not show whether the error came from
    // it or from Info.
    BufReadSeekCloser stream(c.bytes);
    auto reader = NewReader(stream);
    ASSERT_FALSE(reader.ok()) << c.bytes;
    EXPECT_EQ(reader.error().message(), c.want);
  }
  // The empty stream must also keep its kEOF kind beneath the "failed to read magic bytes" text,
  // so that code can test the kind without matching the message.
  BufReadSeekCloser empty("");
  auto reader = NewReader(empty);
  ASSERT_FALSE(reader.ok());
  EXPECT_TRUE(isKind(reader.error(), kEOF));
}

TEST(BagReaderTest, ReadsIndex) {
  // The index mixes in records with ops 5 and 2, which must be stepped over without adding to the
  // result, and it repeats connection 1 at the end with a different definition and no latching
  // field.
  std::string index =
      connection(1, "/a", "std_msgs/String", "string data", field("latching", "0")) +
      connection(2, "/b", "std_msgs/Int32", "int32 data", field("callerid", "/node")) +
      chunkInfo(10000000500, 12000000000, {{1, 5}, {2, 3}}) +
      record(field("op", "\x05") + field("compression", "none") + field("size", u32le(3)), "xyz") +
      record(field("op", "\x02") + field("conn", u32le(1)), "msg") +
      chunkInfo(9000000000, 11000000000, {{1, 2}}) +
      connection(1, "/a", "std_msgs/String", "string data v2");
  // The 50 'd' bytes are not a valid record: taken as a length, "dddd" would be 1684300900 and
  // fail with unexpected EOF. Success therefore depends on the reader going to index_pos.
  auto info = infoOf(file(std::string(50, 'd'), index));
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The times span all chunks whatever their order: the start is the minimum and comes from the
  // second chunk, the end is the maximum and comes from the first.
  EXPECT_EQ(info->MessageStartTime, 9000000000u);
  EXPECT_EQ(info->MessageEndTime, 12000000000u);
  // Sums the per-connection counts of both chunks: 5 + 3 + 2 = 10.
  EXPECT_EQ(info->MessageCount, 10u);
  ASSERT_EQ(info->ChunkInfos.size(), 2u);
  EXPECT_EQ(info->ChunkInfos[0].StartTime, 10ull * 1000000000ull + 500u);
  // Count is the number of connection entries in the chunk, here {1, 5} and {2, 3}, not its 8
  // messages.
  EXPECT_EQ(info->ChunkInfos[0].Count, 2u);
  EXPECT_EQ(info->ChunkInfos[0].ChunkPos, 4117u);
  ASSERT_EQ(info->Connections.size(), 2u);
  // The later record for connection 1 replaces the earlier one whole. Nothing is merged, so the
  // latching value "0" from the first record is gone as well.
  EXPECT_EQ(info->Connections.at(1).Data.MessageDefinition, "string data v2");
  EXPECT_FALSE(info->Connections.at(1).Data.Latching.has_value());
  EXPECT_EQ(info->Connections.at(2).Data.CallerID, std::optional<std::string>("/node"));
  EXPECT_EQ(info->Connections.at(2).Topic, "/b");
  EXPECT_EQ(info->Connections.at(2).Data.Type, "std_msgs/Int32");
}

// A latching field of "0" gives a present false, which differs from the empty optional that a
// connection without the field gets.
TEST(BagReaderTest, Latching) {
  auto one = ParseConnection(connection(1, "/a", "t", "d", field("latching", "1")));
  auto zero = ParseConnection(connection(1, "/a", "t", "d", field("latching", "0")));
  ASSERT_TRUE(one.ok() && zero.ok());
  EXPECT_EQ(one->Data.Latching, std::optional<bool>(true));
  EXPECT_EQ(zero->Data.Latching, std::optional<bool>(false));
}

TEST(BagReaderTest, IndexEndingAtRecordBoundaryOrInsideRecord) {
  const std::string index = connection(1, "/a", "t", "d") + chunkInfo(1, 2, {{1, 1}});
  // Baseline: the uncut index parses, so the failures below come from the cut alone.
  ASSERT_TRUE(infoOf(file("", index)).ok());
  // Cut in each of the four parts of the last record.
  const std::string last = chunkInfo(1, 2, {{1, 1}});
  const std::string first = connection(1, "/a", "t", "d");
  struct Case {
    size_t keep;
    std::string want;
  };
  // A record starts with its header length as a u32, followed by the header, a u32 data length and
  // the data. The cuts are placed from this: 2 falls inside the first length, 10 is six bytes into
  // the header, 4 + headerLength + 1 is one byte into the data length, and size - 1 loses the last
  // data byte. Keeping exactly 4 + headerLength bytes stops before the data length, and that plain
  // end finishes the index without an error.
  const uint32_t headerLength = loadU32(last.data());
  for (const Case& c : std::vector<Case>{
           {2, "failed to read bag index: failed to read header length: unexpected EOF"},
           {10, sprintf("failed to read bag index: failed to read header of length %d: "
                        "unexpected EOF",
                        headerLength)},
           {4 + headerLength + 1,
            "failed to read bag index: failed to read data length: unexpected EOF"},
           {last.size() - 1, "failed to read bag index: failed to read data: unexpected EOF"},
       }) {
    // The intact first record shows that an error in a later record fails the whole call; the
    // connection already read is not returned.
    EXPECT_EQ(errorOf(file("", first + last.substr(0, c.keep))), c.want) << c.keep;
  }
  // An end met at the start of the header: the index is complete.
  EXPECT_TRUE(infoOf(file("", first + last.substr(0, 4 + headerLength))).ok());
}

// The bag header's data (the writers' padding) is held against the file's size, not read:
// a cut in any part of the record fails as reading it would.
TEST(BagReaderTest, BagHeaderRecordCutInEachPart) {
  // index_pos is 2^40, far past the end, so once the bag header is accepted the seek lands where
  // nothing can be read and the index is empty. The passing rows thus depend on the bag header
  // alone.
  const std::string head = field("op", "\x03") + field("index_pos", u64le(1ull << 40)) +
                           field("conn_count", u32le(0)) + field("chunk_count", u32le(0));
  const std::string header = record(head, std::string(100, ' '));
  // Offset of the first data byte: 4 for the header length, 69 for the four fields and 4 for the
  // data length, so 77. Keeping 176 bytes is one short of the full record and fails, while 177 is
  // complete.
  const size_t dataAt = 4 + head.size() + 4;
  struct Case {
    size_t keep;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {2, "failed to read bag header: failed to read header length: unexpected EOF"},
           {10, sprintf("failed to read bag header: failed to read header of length %d: "
                        "unexpected EOF",
                        head.size())},
           {4 + head.size(), "<no error>"},  // the end met at the data length: no bag header
           {4 + head.size() + 2,
            "failed to read bag header: failed to read data length: unexpected EOF"},
           {dataAt, "<no error>"},  // the end met at the data: likewise
           {dataAt + 99, "failed to read bag header: failed to read data: unexpected EOF"},
           {dataAt + 100, "<no error>"},
       }) {
    EXPECT_EQ(errorOf(bagb::kMagic + header.substr(0, c.keep)), c.want) << c.keep;
  }
}

// "failed to read" rows break while the record is framed or its op is looked up; "failed to parse"
// rows have a usable op and break on the other fields. This is why the stray "ab" after a good op
// field is reported by the parse step, while a field length of 100 inside an 8-byte header already
// stops the search for op.
TEST(BagReaderTest, HeaderErrors) {
  const std::string magic = bagb::kMagic;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  std::vector<Case> cases = {
      {"index_pos 0", magic + bagHeader(0, 0, 0), "unindexed bag"},
      {"connection first", magic + connection(1, "/a", "t", "d"),
       "unexpected op header: want bag header, got connection"},
      {"missing chunk_count",
       magic + record(field("op", "\x03") + field("index_pos", u64le(40)) +
                          field("conn_count", u32le(0)),
                      ""),
       "failed to parse bag header: header key not found: chunk_count"},
      {"short index_pos",
       magic + record(field("op", "\x03") + field("index_pos", "abc") +
                          field("conn_count", u32le(0)) + field("chunk_count", u32le(0)),
                      ""),
       "failed to parse bag header: header field index_pos holds 3 bytes, want 8"},
      {"op not one byte", magic + record(field("op", "\x03\x03"), ""),
       "failed to read bag header: invalid op header"},
      {"no op", magic + record(field("x", "1"), ""),
       "failed to read bag header: header key not found: op"},
      {"field past header", magic + u32le(8) + u32le(100) + "op=\x03" + u32le(0),
       "failed to read bag header: malformed header"},
      {"few bytes for a field length", magic + u32le(10) + field("op", "\x03") + "ab" + u32le(0),
       "failed to parse bag header: malformed header"},
      {"field without =", magic + u32le(8) + u32le(4) + "op\x03x" + u32le(0),
       "failed to read bag header: malformed header field without \"=\""},
      {"huge header length", magic + u32le(0xffffffff) + "op=",
       "failed to read bag header: failed to read header of length 4294967295: unexpected EOF"},
      {"index_pos past end", magic + bagHeader(1ull << 40, 0, 0), "<no error>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
  }
  // The wrong-op error must be recognisable by kind as well as by text.
  auto err = infoOf(magic + connection(1, "/a", "t", "d"));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(isKind(err.error(), kErrUnexpectedOpHeader));
}

// A connection is stored in two places: conn and topic in the record header, and the type and
// other details in the data, which is itself a list of header fields. That is why data holding a
// field length of 50 before 6 bytes is a "malformed header". Chunk info data is a run of 8-byte
// pairs, so 12 bytes is one and a half pairs. For the huge data length, substr(0, 12) keeps the
// 4-byte header length and the 8-byte op field and drops the real data length.
TEST(BagReaderTest, IndexRecordErrors) {
  struct Case {
    const char* name;
    std::string index;
    std::string want;
  };
  std::vector<Case> cases = {
      {"connection without conn",
       record(field("op", "\x07") + field("topic", "/a"), field("type", "t")),
       "failed to parse connection: header key not found: conn"},
      {"short conn", record(field("op", "\x07") + field("conn", "\x01"), ""),
       "failed to parse connection: header field conn holds 1 bytes, want 4"},
      {"connection data malformed",
       record(field("op", "\x07") + field("conn", u32le(1)), u32le(50) + "type=x"),
       "failed to parse connection: malformed header"},
      {"chunk info data not pairs",
       record(field("op", "\x06") + field("chunk_pos", u64le(1)) +
                  field("start_time", rosTime(1, 0)) + field("end_time", rosTime(2, 0)) +
                  field("count", u32le(1)),
              u32le(1) + u32le(2) + u32le(3)),
       "failed to parse chunk info: chunk info data length 12 is not a multiple of 8"},
      {"chunk info without end_time",
       record(field("op", "\x06") + field("chunk_pos", u64le(1)) +
                  field("start_time", rosTime(1, 0)) + field("count", u32le(1)),
              ""),
       "failed to parse chunk info: header key not found: end_time"},
      {"huge data length",
       record(field("op", "\x07"), "").substr(0, 12) + u32le(0xfffffff0) + "abc",
       "failed to read bag index: failed to read data: unexpected EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(file("", c.index)), c.want) << c.name;
  }
}

// Seeking is needed only from Info on, so NewReader must still succeed on a stream that can just
// be read forward.
TEST(BagReaderTest, UnseekableStream) {
  PlainReader stream(file("", ""));
  auto reader = NewReader(stream);
  ASSERT_TRUE(reader.ok());
  auto info = (*reader)->Info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "unseekable reader");
}

// The first of two equal keys wins, and a field is split at its first "=", so a value may contain
// more of them.
TEST(BagRecordsTest, GetHeaderValue) {
  const std::string header = field("a", "1") + field("b", "x=y") + field("a", "2");
  EXPECT_EQ(*GetHeaderValue(header, "a"), "1");
  EXPECT_EQ(*GetHeaderValue(header, "b"), "x=y");
  auto missing = GetHeaderValue(header, "c");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "header key not found: c");
  EXPECT_TRUE(isKind(missing.error(), kErrHeaderKeyNotFound));
  // The search for "c" runs on into the damaged tail, where a length of 99 is followed by 2 bytes.
  // It must report the damage and not claim that the key is absent.
  auto malformed = GetHeaderValue(header + u32le(99) + "z=", "c");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message(), "malformed header");
}

// ParseBagHeader takes the whole record including its leading length: 3 bytes cannot hold that
// u32, and a length of 50 must not reach past the 3 bytes behind it.
TEST(BagRecordsTest, ParseBagHeaderShortBuffer) {
  auto h = ParseBagHeader("abc");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "short buffer");
  auto over = ParseBagHeader(u32le(50) + "op=");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "record header length 50 exceeds the 3 bytes that follow");
}

// The returned bytes include both length prefixes and stop at the record's end, leaving "tail"
// out.
TEST(BagRecordsTest, ReadRecordReturnsWholeRecord) {
  const std::string rec = connection(4, "/t", "x/Y", "def");
  BufReadSeekCloser stream(rec + "tail");
  auto r = ReadRecord(stream);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->op, kOpConnection);
  EXPECT_EQ(r->bytes, rec);
  EXPECT_EQ(opName(r->op), "connection");
  EXPECT_EQ(opName(9), "unknown");
}

// Every length is held against what the file still holds: a header or data length that
// claims more fails as the read would have, but before the bytes behind it are read.
TEST(BagReaderTest, LengthsBeyondTheFileAreRefusedWithoutReading) {
  // 1 MiB of real bytes stands behind each false length or position, so a reader that trusted a
  // length would have plenty to consume and the byte count would show it.
  const std::string padding(1 << 20, '\x01');
  const std::string connNoData = record(field("op", "\x07") + field("conn", u32le(1)), "");
  // Cuts off the 4-byte zero data length so that each case can append its own.
  const std::string connHead = connNoData.substr(0, connNoData.size() - 4);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The last two rows mark the limit for index_pos: 2^63-1, the largest signed 64-bit value, is
  // accepted and simply finds no records, while 2^64-1 is refused at the seek.
  const std::vector<Case> cases = {
      {"bag header length 2^31", bagb::kMagic + u32le(1u << 31) + padding,
       "failed to read bag header: failed to read header of length 2147483648: unexpected EOF"},
      {"bag header length 2^32-1", bagb::kMagic + u32le(0xffffffff) + padding,
       "failed to read bag header: failed to read header of length 4294967295: unexpected EOF"},
      {"index header length 2^32-1", file("", u32le(0xffffffff) + padding),
       "failed to read bag index: failed to read header of length 4294967295: unexpected EOF"},
      {"index data length 2^31", file("", connHead + u32le(1u << 31) + padding),
       "failed to read bag index: failed to read data: unexpected EOF"},
      {"index data length 2^32-1", file("", connHead + u32le(0xffffffff) + padding),
       "failed to read bag index: failed to read data: unexpected EOF"},
      {"index_pos 2^64-1", bagb::kMagic + bagHeader(~0ull, 0, 0) + padding,
       "failed to seek to bag index: index_pos 18446744073709551615 out of range"},
      {"index_pos 2^63-1", bagb::kMagic + bagHeader((1ull << 63) - 1, 0, 0) + padding,
       "<no error>"},
  };
  for (const Case& c : cases) {
    CountingStream stream(c.bytes);
    auto reader = NewReader(stream);
    ASSERT_TRUE(reader.ok()) << c.name;
    auto info = (*reader)->Info();
    EXPECT_EQ(info.ok() ? "<no error>" : info.error().message(), c.want) << c.name;
    // The limit is not zero because the magic and the genuine record parts still have to be read;
    // 64 KiB is far below the 1 MiB of padding.
    EXPECT_LT(stream.bytesRead, 64u * 1024) << c.name << ": the claimed bytes were read";
  }
}

}  // namespace
}  // namespace tarnwick::summary::rosbag
