#include <gtest/gtest.h>

#include "summary/builders.h"
#include "summary/mcap/errors.h"
#include "summary/mcap/reader.h"
#include "summary/stream_util.h"

namespace tarnwick::summary::mcap {
namespace {

using namespace ::tarnwick::summary::testing;
using namespace ::tarnwick::summary::testing::mcapb;

Result<Info> infoOf(const std::string& bytes) {
  BufReadSeekCloser stream(bytes);
  TW_ASSIGN_OR_RETURN(auto reader, NewReader(stream));
  TW_ASSIGN_OR_RETURN(const Info* info, reader->Info());
  return *info;
}

std::string errorOf(const std::string& bytes) {
  auto info = infoOf(bytes);
  return info.ok() ? "<no error>" : info.error().message();
}

TEST(McapReaderTest, ShortFileIsBadMagicAtStart) {
  BufReadSeekCloser stream(std::string("\x89MC", 3));
  auto reader = NewReader(stream);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().message(), "Invalid magic at start of file, found: [137 77 67]");
  EXPECT_TRUE(isKind(reader.error(), kBadMagic));
  ASSERT_NE(findDetail<BadMagic>(reader.error()), nullptr);
  EXPECT_EQ(findDetail<BadMagic>(reader.error())->location, "start");
}

TEST(McapReaderTest, FirstRecordMustBeHeader) {
  BufReadSeekCloser stream(mcapb::kMagic + record(0x06, "\x01\x02\x03"));
  auto reader = NewReader(stream);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().message(),
            "expected first record in MCAP to be a Header, found [1 2 3]");
  EXPECT_TRUE(isKind(reader.error(), kUnexpectedToken));
}

TEST(McapReaderTest, HugeFirstRecordIsListedInPart) {
  BufReadSeekCloser stream(mcapb::kMagic + record(0x05, std::string(100000, '\x07')));
  auto reader = NewReader(stream);
  ASSERT_FALSE(reader.ok());
  EXPECT_LT(reader.error().message().size(), 1200u);
  EXPECT_TRUE(reader.error().message().ends_with(" 7 7 ...]"));
}

TEST(McapReaderTest, UnreadableFirstRecordIsWrapped) {
  BufReadSeekCloser stream(mcapb::kMagic + "\x01\x05");
  auto reader = NewReader(stream);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().message(),
            "could not read MCAP header when opening reader: MCAP truncated in record length "
            "field after header opcode (1), received 2 bytes");
  EXPECT_TRUE(isKind(reader.error(), kTruncatedRecord));
  EXPECT_TRUE(isKind(reader.error(), kUnexpectedEOF));
}

TEST(McapReaderTest, NoSummarySectionGivesEmptyInfo) {
  auto info = infoOf(file(channel(1, 0, "/a", "json"), ""));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->Statistics.has_value());
  EXPECT_TRUE(info->Channels.empty());
  EXPECT_TRUE(info->Schemas.empty());
  EXPECT_EQ(info->Header.Library, "test");
}

TEST(McapReaderTest, ReadsSummaryRecords) {
  std::string summary = schema(1, "pkg.Msg", "protobuf", std::string("\x00\xff", 2)) +
                        schema(2, "Empty", "jsonschema", "") + channel(3, 1, "/first", "cbor") +
                        channel(3, 2, "/second", "json") + statistics(4, 10, 20) +
                        record(0x0C, str("meta") + u32le(0)) + record(0x07, u16le(1)) +
                        record(0x0E, std::string(17, '\0')) + record(0x80, "anything") +
                        record(0x09, "attachment bytes are skipped") +
                        record(0x08, u64le(5) + u64le(6) + u64le(300) + u64le(40) + u32le(0) +
                                         u64le(0) + str("zstd") + u64le(1) + u64le(2)) +
                        record(0x08, u64le(1) + u64le(2) + u64le(100) + u64le(40) + u32le(0) +
                                         u64le(0) + str("") + u64le(1) + u64le(2));
  auto info = infoOf(file("", summary));
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_EQ(info->Channels.size(), 1u);
  EXPECT_EQ(info->Channels.at(3).Topic, "/second");
  EXPECT_EQ(info->Channels.at(3).Metadata.at("k"), "v");
  EXPECT_EQ(info->Schemas.at(1).Data, std::string("\x00\xff", 2));
  EXPECT_EQ(info->Schemas.at(2).Data, "");
  ASSERT_TRUE(info->Statistics.has_value());
  EXPECT_EQ(info->Statistics->ChannelCount, 4u);
  EXPECT_EQ(info->Statistics->ChannelMessageCounts.at(1), 5u);
  ASSERT_EQ(info->ChunkIndexes.size(), 2u);
  EXPECT_EQ(info->ChunkIndexes[0].ChunkStartOffset, 100u);
  EXPECT_EQ(info->ChunkIndexes[1].Compression, "zstd");
}

TEST(McapReaderTest, InfoIsComputedOnce) {
  CountingStream stream(file("", statistics(1, 1, 2)));
  auto reader = NewReader(stream);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->Info().ok());
  const uint64_t read = stream.bytesRead;
  const int seeks = stream.seeks;
  ASSERT_TRUE((*reader)->Info().ok());
  EXPECT_EQ(stream.bytesRead, read);
  EXPECT_EQ(stream.seeks, seeks);
  EXPECT_EQ(seeks, 2) << "one seek to the tail, one to the summary";
}

TEST(McapReaderTest, NonSeekableStream) {
  PlainReader stream(file("", ""));
  auto reader = NewReader(stream);
  ASSERT_TRUE(reader.ok());
  auto info = (*reader)->Info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "cannot get info from non-seekable reader");
}

TEST(McapReaderTest, MissingTrailingMagicIsBadMagicAtEnd) {
  std::string bytes = file("", "");
  bytes.back() = 'X';
  auto info = infoOf(bytes);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(),
            "Invalid magic at end of file, found: [137 77 67 65 80 48 13 88]");
  EXPECT_TRUE(isKind(info.error(), kBadMagic));
}

// A file with the given summary bytes whose footer points at summaryStart.
std::string withSummaryAt(const std::string& summary, uint64_t summaryStart) {
  return mcapb::kMagic + header() + summary + record(0x02, footerContent(summaryStart)) +
         mcapb::kMagic;
}

uint64_t summaryOffset() {
  return mcapb::kMagic.size() + header().size();
}

TEST(McapReaderTest, SummaryErrors) {
  const uint64_t at = summaryOffset();
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  std::string stats45 = record(0x0B, std::string(45, '\0'));
  // A record whose length runs past the footer and the trailing magic (29 + 8 bytes).
  std::string cutRecord = std::string("\x03", 1) + u64le(1000);
  std::string footerAsUnknown =
      mcapb::kMagic + header() + record(0x80, footerContent(at)) + mcapb::kMagic;
  std::vector<Case> cases = {
      {"short statistics", withSummaryAt(stats45, at),
       "failed to parse statistics: short statistics record 45 < 46: short buffer"},
      {"summary start at file end", withSummaryAt("", withSummaryAt("", 0).size()),
       "failed to seek to summary start: invalid offset: 66 past file end 66"},
      {"summary start beyond int64", withSummaryAt("", 1ull << 63),
       "failed to seek to summary start: invalid offset: 9223372036854775808 > int64 max"},
      {"record cut before footer", withSummaryAt(cutRecord, at),
       "failed to get next token: MCAP truncated in schema (0x3) record content with expected "
       "length 1000, data ended after 37 bytes"},
      {"no footer record", footerAsUnknown, "failed to get next token: EOF"},
      {"zero opcode", withSummaryAt(record(0x00, ""), at),
       "failed to get next token: invalid zero opcode"},
      {"huge record", withSummaryAt(std::string("\x03", 1) + u64le(2147483647), at),
       "failed to get next token: failed to allocate 2147483647 bytes for schema token: length "
       "out of int32 range"},
      {"bad channel", withSummaryAt(record(0x04, u16le(1)), at),
       "failed to parse channel info: failed to read schema ID: short buffer"},
      {"bad schema", withSummaryAt(record(0x03, u16le(1) + u32le(9)), at),
       "failed to parse schema: failed to read schema name: short buffer"},
      {"bad attachment index", withSummaryAt(record(0x0A, u64le(1)), at),
       "failed to parse attachment index: failed to read attachment length: short buffer"},
      {"bad metadata index", withSummaryAt(record(0x0D, u64le(1) + u64le(2)), at),
       "failed to parse metadata index: failed to read metadata name: short buffer"},
      {"bad chunk index", withSummaryAt(record(0x08, u64le(1)), at),
       "failed to parse chunk index: failed to read end time: short buffer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
  }
}

TEST(McapReaderTest, ChunksInSummaryAreOpened) {
  const std::string inner = channel(7, 0, "/inner", "json") + statistics(1, 3, 4);
  for (const char* compression : {"", "zstd", "lz4"}) {
    auto info = infoOf(file("", chunk(inner, compression) + channel(8, 0, "/after", "json")));
    ASSERT_TRUE(info.ok()) << compression << ": " << info.error().message();
    EXPECT_EQ(info->Channels.at(7).Topic, "/inner") << compression;
    EXPECT_EQ(info->Channels.at(8).Topic, "/after") << compression;
    EXPECT_TRUE(info->Statistics.has_value()) << compression;
  }
}

TEST(McapReaderTest, ChunkErrors) {
  const std::string inner = channel(7, 0, "/inner", "json");
  std::string nested = chunk(chunk(inner, ""), "");
  EXPECT_EQ(errorOf(file("", chunk(inner, "gzip"))),
            "failed to get next token: unsupported compression: gzip");
  EXPECT_EQ(errorOf(file("", nested)), "failed to get next token: detected nested chunk");
  EXPECT_EQ(errorOf(file("", chunk(inner, std::string(25, 'z')))),
            "failed to get next token: chunk compression name of 25 bytes is longer than 24 "
            "bytes");
}

TEST(McapLexerTest, ChunkCutInItsFixedFields) {
  BufReadSeekCloser s(std::string("\x06", 1) + u64le(100) + u64le(1) + u64le(2));
  auto lexer = Lexer::create(s, {.checkMagic = false, .emitChunks = false});
  ASSERT_TRUE(lexer.ok());
  auto t = (*lexer)->Next();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "MCAP truncated in chunk (0x6) record content with expected length 100, data ended "
            "after 16 bytes");
}

TEST(McapReaderTest, CorruptZstdChunkFails) {
  std::string bad = chunk(channel(7, 0, "/inner", "json"), "zstd");
  bad[bad.size() - 3] ^= 0x55;
  bad[bad.size() - 8] ^= 0x55;
  auto info = infoOf(file("", bad));
  EXPECT_FALSE(info.ok());
}

struct DecoderCase {
  const char* name;
  Result<bool> (*decode)(std::string_view);
  std::string content;
  std::string want;
};

template <class F>
Result<bool> run(F f, std::string_view c) {
  auto r = f(c);
  if (!r.ok()) return Fail(r.error());
  return true;
}

TEST(McapRecordsTest, DecoderErrorTexts) {
  std::vector<DecoderCase> cases = {
      {"header profile", [](auto c) { return run(parseHeader, c); }, "",
       "failed to read profile: short buffer"},
      {"header library", [](auto c) { return run(parseHeader, c); }, str("p"),
       "failed to read library: short buffer"},
      {"footer start", [](auto c) { return run(parseFooter, c); }, "",
       "failed to read summary start: short buffer"},
      {"footer offset", [](auto c) { return run(parseFooter, c); }, u64le(1),
       "failed to read summary offset start: short buffer"},
      {"footer crc", [](auto c) { return run(parseFooter, c); }, u64le(1) + u64le(1),
       "failed to read summary CRC: short buffer"},
      {"schema id", [](auto c) { return run(parseSchema, c); }, "",
       "failed to read schema ID: short buffer"},
      {"schema encoding", [](auto c) { return run(parseSchema, c); }, u16le(1) + str("n"),
       "failed to read encoding: short buffer"},
      {"schema data", [](auto c) { return run(parseSchema, c); },
       u16le(1) + str("n") + str("e") + u32le(5) + "abc",
       "failed to read schema data: short buffer"},
      {"channel id", [](auto c) { return run(parseChannel, c); }, "\x01",
       "failed to read channel id: short buffer"},
      {"channel topic", [](auto c) { return run(parseChannel, c); }, u16le(1) + u16le(1),
       "failed to read topic name: short buffer"},
      {"channel encoding", [](auto c) { return run(parseChannel, c); },
       u16le(1) + u16le(1) + str("t"), "failed to read message encoding: short buffer"},
      {"channel map length", [](auto c) { return run(parseChannel, c); },
       u16le(1) + u16le(1) + str("t") + str("e"),
       "failed to read metadata: failed to read map length: short buffer"},
      {"channel map key", [](auto c) { return run(parseChannel, c); },
       u16le(1) + u16le(1) + str("t") + str("e") + u32le(10) + u32le(3),
       "failed to read metadata: failed to read map key: short buffer"},
      {"channel map value", [](auto c) { return run(parseChannel, c); },
       u16le(1) + u16le(1) + str("t") + str("e") + u32le(10) + str("k"),
       "failed to read metadata: failed to read map value: short buffer"},
      {"chunk index offsets", [](auto c) { return run(parseChunkIndex, c); },
       u64le(1) + u64le(2) + u64le(3) + u64le(4),
       "failed to read message index length: short buffer"},
      {"chunk index channel", [](auto c) { return run(parseChunkIndex, c); },
       u64le(1) + u64le(2) + u64le(3) + u64le(4) + u32le(10) + "\x01",
       "failed to read channel ID: short buffer"},
      {"chunk index offset", [](auto c) { return run(parseChunkIndex, c); },
       u64le(1) + u64le(2) + u64le(3) + u64le(4) + u32le(10) + u16le(1),
       "failed to read index offset: short buffer"},
      {"chunk index compression", [](auto c) { return run(parseChunkIndex, c); },
       u64le(1) + u64le(2) + u64le(3) + u64le(4) + u32le(0) + u64le(0),
       "failed to read compression: short buffer"},
      {"chunk index sizes", [](auto c) { return run(parseChunkIndex, c); },
       u64le(1) + u64le(2) + u64le(3) + u64le(4) + u32le(0) + u64le(0) + str("") + u64le(1),
       "failed to read uncompressed size: short buffer"},
      {"attachment times", [](auto c) { return run(parseAttachmentIndex, c); }, u64le(1) + u64le(2),
       "failed to read record time: short buffer"},
      {"attachment media", [](auto c) { return run(parseAttachmentIndex, c); },
       u64le(1) + u64le(2) + u64le(3) + u64le(4) + u64le(5) + str("n"),
       "failed to read media type: short buffer"},
      {"statistics map", [](auto c) { return run(parseStatistics, c); },
       std::string(42, '\0') + u32le(11) + std::string(10, '\0'),
       "short channel message count lengths: short buffer"},
      {"statistics channel", [](auto c) { return run(parseStatistics, c); },
       std::string(42, '\0') + u32le(1) + "\x01",
       "failed to read message count channel ID: short buffer"},
      {"statistics count", [](auto c) { return run(parseStatistics, c); },
       std::string(42, '\0') + u32le(1) + u16le(1) + "\x01",
       "failed to read channel message count: short buffer"},
      {"metadata index offset", [](auto c) { return run(parseMetadataIndex, c); }, "",
       "failed to read metadata offset: short buffer"},
      {"metadata index length", [](auto c) { return run(parseMetadataIndex, c); }, u64le(1),
       "failed to read metadata length: short buffer"},
  };
  for (const DecoderCase& c : cases) {
    auto r = c.decode(c.content);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(isKind(r.error(), kShortBuffer)) << c.name;
  }
}

TEST(McapRecordsTest, MapEntryMayCrossDeclaredLengthAndTrailingBytesAreIgnored) {
  std::string entry = u16le(4) + u64le(9);
  auto stats = parseStatistics(std::string(42, '\0') + u32le(1) + entry + "trailing");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->ChannelMessageCounts.at(4), 9u);
}

TEST(McapRecordsTest, OpcodeNames) {
  EXPECT_EQ(opcodeName(0x08), "chunk index");
  EXPECT_EQ(opcodeName(0x0F), "data end");
  EXPECT_EQ(opcodeName(0x80), "<unrecognized opcode 0x80>");
  EXPECT_EQ(opcodeName(0x1a), "<unrecognized opcode 0x1a>");
}

TEST(McapLexerTest, TruncatedFrameAndTrailingMagic) {
  {
    BufReadSeekCloser s(std::string("\x03\x01\x00", 3));
    auto lexer = Lexer::create(s, {.checkMagic = false, .emitChunks = false});
    ASSERT_TRUE(lexer.ok());
    auto t = (*lexer)->Next();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(),
              "MCAP truncated in record length field after schema opcode (3), received 3 bytes");
  }
  {
    BufReadSeekCloser s(mcapb::kMagic);
    auto lexer = Lexer::create(s, {.checkMagic = false, .emitChunks = false});
    ASSERT_TRUE(lexer.ok());
    auto t = (*lexer)->Next();
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(isKind(t.error(), kEOF));
  }
}

TEST(McapLexerTest, LargeClaimedLengthOnSmallInputFailsAsTruncated) {
  BufReadSeekCloser s(std::string("\x03", 1) + u64le(2000000000) + "abc");
  auto lexer = Lexer::create(s, {.checkMagic = false, .emitChunks = false});
  ASSERT_TRUE(lexer.ok());
  auto t = (*lexer)->Next();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "MCAP truncated in schema (0x3) record content with expected length 2000000000, data "
            "ended after 3 bytes");
  const auto* d = findDetail<TruncatedRecord>(t.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->received, 3u);
}

}  // namespace
}  // namespace tarnwick::summary::mcap
