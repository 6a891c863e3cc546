/*
 * Drives the MCAP summary reader with hand-made bytes and pins down both what it returns and the
 * exact text and kind of its errors. Most tests build a file with the mcapb helpers, open it with
 * NewReader and ask for Info; the others call the Lexer or a single record parser directly. The
 * later tests are about limits: lengths and sizes that a file declares have to be held against
 * what it contains and against fixed ceilings before memory or time is spent on them. Byte counts
 * in the expected texts follow from the builders' layout, so a change there shifts them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "summary/builders.h"
#include "summary/mcap/errors.h"
#include "summary/mcap/reader.h"
#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary::mcap {
namespace {

using namespace ::tarnwick::summary::testing;
using namespace ::tarnwick::summary::testing::mcapb;

// Returns a copy, because the pointer from Info is not used beyond the life of the reader and
// stream, and both end with this function. Errors from opening and from reading come back the same
// way.
Result<Info> infoOf(const std::string& bytes) {
  BufReadSeekCloser stream(bytes);
  TW_ASSIGN_OR_RETURN(auto reader, NewReader(stream));
  TW_ASSIGN_OR_RETURN(const Info* info, reader->Info());
  return *info;
}

// The marker for success makes a case that wrongly passes show up as a plain text mismatch in the
// tables.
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
  // Listed in full, 100000 bytes at two characters each would make a message of about 200000
  // characters. The reader has to cut the list and mark the cut with dots.
  BufReadSeekCloser stream(mcapb::kMagic + record(0x05, std::string(100000, '\x07')));
  auto reader = NewReader(stream);
  ASSERT_FALSE(reader.ok());
  EXPECT_LT(reader.error().message().size(), 1200u);
  EXPECT_TRUE(reader.error().message().ends_with(" 7 7 ...]"));
}

TEST(McapReaderTest, UnreadableFirstRecordIsWrapped) {
  // Just the opcode and one of the eight length bytes, so the frame itself is incomplete. The
  // count of 2 in the message includes the opcode.
  BufReadSeekCloser stream(mcapb::kMagic + "\x01\x05");
  auto reader = NewReader(stream);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().message(),
            "could not read MCAP header when opening reader: MCAP truncated in record length "
            "field after header opcode (1), received 2 bytes");
  // One error answers to two kinds: the specific one for a cut record and the general one for
  // input that ended too early.
  EXPECT_TRUE(isKind(reader.error(), kTruncatedRecord));
  EXPECT_TRUE(isKind(reader.error(), kUnexpectedEOF));
}

TEST(McapReaderTest, NoSummarySectionGivesEmptyInfo) {
  // The channel stands in the data section, and with an empty summary the footer holds 0 as
  // summary start. Info does not scan the data, so the channel stays unseen, while the header is
  // still known from opening the file.
  auto info = infoOf(file(channel(1, 0, "/a", "json"), ""));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->Statistics.has_value());
  EXPECT_TRUE(info->Channels.empty());
  EXPECT_TRUE(info->Schemas.empty());
  EXPECT_EQ(info->Header.Library, "test");
}

TEST(McapReaderTest, ReadsSummaryRecords) {
  // Mixes records the reader keeps with others it has to step over, an unknown opcode and an
  // attachment among them. The explicit length of 2 is needed for the schema data, as a plain
  // literal would end at its zero byte.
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
  // Both channels were written with id 3, so they share one entry and the later record wins.
  ASSERT_EQ(info->Channels.size(), 1u);
  EXPECT_EQ(info->Channels.at(3).Topic, "/second");
  EXPECT_EQ(info->Channels.at(3).Metadata.at("k"), "v");
  EXPECT_EQ(info->Schemas.at(1).Data, std::string("\x00\xff", 2));
  EXPECT_EQ(info->Schemas.at(2).Data, "");
  ASSERT_TRUE(info->Statistics.has_value());
  EXPECT_EQ(info->Statistics->ChannelCount, 4u);
  EXPECT_EQ(info->Statistics->ChannelMessageCounts.at(1), 5u);
  ASSERT_EQ(info->ChunkIndexes.size(), 2u);
  // Chunk indexes come back ordered by start offset, not as written: the one at 300 was written
  // first and is found second.
  EXPECT_EQ(info->ChunkIndexes[0].ChunkStartOffset, 100u);
  EXPECT_EQ(info->ChunkIndexes[1].Compression, "zstd");
}

TEST(McapReaderTest, InfoIsComputedOnce) {
  CountingStream stream(file("", statistics(1, 1, 2)));
  auto reader = NewReader(stream);
  ASSERT_TRUE(reader.ok());
  // Opening the reader may seek too, so the count is taken after it and only the seeks of Info are
  // compared.
  const int seeksBeforeInfo = stream.seeks;
  ASSERT_TRUE((*reader)->Info().ok());
  const uint64_t read = stream.bytesRead;
  const int seeks = stream.seeks;
  ASSERT_TRUE((*reader)->Info().ok());
  // The second call must be answered from memory, with neither a read nor a seek.
  EXPECT_EQ(stream.bytesRead, read);
  EXPECT_EQ(stream.seeks, seeks);
  EXPECT_EQ(seeks - seeksBeforeInfo, 2) << "one seek to the tail, one to the summary";
}

TEST(McapReaderTest, NonSeekableStream) {
  // Opening works on a plain stream, since the header is read from the front. Only Info needs to
  // jump to the end, so only Info fails.
  PlainReader stream(file("", ""));
  auto reader = NewReader(stream);
  ASSERT_TRUE(reader.ok());
  auto info = (*reader)->Info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "cannot get info from non-seekable reader");
}

TEST(McapReaderTest, MissingTrailingMagicIsBadMagicAtEnd) {
  std::string bytes = file("", "");
  // The last byte of the closing magic changes from 10 to 88, which is the last number in the
  // expected list.
  bytes.back() = 'X';
  auto info = infoOf(bytes);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(),
            "Invalid magic at end of file, found: [137 77 67 65 80 48 13 88]");
  EXPECT_TRUE(isKind(info.error(), kBadMagic));
}

// A file with the given summary bytes whose footer points at summaryStart.
std::string withSummaryAt(const std::string& summary, uint64_t summaryStart) {
  // Leaves out the data end record, so the summary begins right after the header, at the offset
  // summaryOffset gives. The start in the footer is the caller's and may be wrong.
  return mcapb::kMagic + header() + summary + record(0x02, footerContent(summaryStart)) +
         mcapb::kMagic;
}

// 8 bytes of magic and 21 of default header (9 of frame, 4 for the empty profile, 8 for \"test\")
// make 29.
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
  // One byte short of the 46 that the fixed fields of statistics take.
  std::string stats45 = record(0x0B, std::string(45, '\0'));
  // A record whose length runs past the footer and the trailing magic (29 + 8 bytes).
  std::string cutRecord = std::string("\x03", 1) + u64le(1000);
  // The footer's content sits where it should, so the summary start is found by its position, but
  // the opcode is an unknown one. The lexer skips the record and reaches the end without having
  // met a footer.
  std::string footerAsUnknown =
      mcapb::kMagic + header() + record(0x80, footerContent(at)) + mcapb::kMagic;
  // Offsets first: with no summary the file is 8 + 21 + 29 + 8 = 66 bytes, and a start equal to
  // that size is already refused. In the cut record the reader gets the 29 byte footer and the 8
  // byte magic as content, hence 37. The parser cases end inside a record, so the text names the
  // first field that could not be read.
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
  // The statistics exist only inside the chunk and the second channel only after it. Finding both
  // shows that the lexer goes into the chunk and then carries on behind it.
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
  // Neither chunk is compressed, so the nesting itself is the only thing to refuse.
  std::string nested = chunk(chunk(inner, ""), "");
  EXPECT_EQ(errorOf(file("", chunk(inner, "gzip"))),
            "failed to get next token: unsupported compression: gzip");
  EXPECT_EQ(errorOf(file("", nested)), "failed to get next token: detected nested chunk");
  // A name of 25 characters is one over the limit and must be refused for its length, before it is
  // looked up as an unknown compression.
  EXPECT_EQ(errorOf(file("", chunk(inner, std::string(25, 'z')))),
            "failed to get next token: chunk compression name of 25 bytes is longer than 24 "
            "bytes");
}

TEST(McapLexerTest, ChunkCutInItsFixedFields) {
  // Declares 100 bytes of content but holds only the two times, 8 bytes each. The error has to
  // count those 16 bytes, although the lexer reads a chunk's fields one by one.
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
  // The compressed data comes last in the record, so both flipped bytes lie inside it and the
  // frame around it stays intact. Only the failure is checked, as its text depends on where
  // decoding notices the damage.
  bad[bad.size() - 3] ^= 0x55;
  bad[bad.size() - 8] ^= 0x55;
  auto info = infoOf(file("", bad));
  EXPECT_FALSE(info.ok());
}

// decode is a plain function pointer, so the lambdas in the table must not capture anything.
struct DecoderCase {
  const char* name;
  Result<bool> (*decode)(std::string_view);
  std::string content;
  std::string want;
};

// The parsers return different record types. Dropping the value and keeping the error gives them
// one signature, so a single table can hold them all.
template <class F>
Result<bool> run(F f, std::string_view c) {
  auto r = f(c);
  if (!r.ok()) return Fail(r.error());
  return true;
}

TEST(McapRecordsTest, DecoderErrorTexts) {
  // Each input holds valid fields up to the one named in the expected text and then ends, before
  // that field or within it. Map lengths are in bytes: the statistics map claims 11 with only 10
  // present, while the key and value cases fail inside an entry that has already begun.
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
    // The kind has to survive the field text put in front of it, because callers test the kind and
    // not the message.
    EXPECT_TRUE(isKind(r.error(), kShortBuffer)) << c.name;
  }
}

TEST(McapRecordsTest, MapEntryMayCrossDeclaredLengthAndTrailingBytesAreIgnored) {
  // The entry takes 10 bytes while the map declares 1. The declared length only decides whether
  // another entry starts, so the one begun is read whole, and the 8 bytes after it are left alone.
  std::string entry = u16le(4) + u64le(9);
  auto stats = parseStatistics(std::string(42, '\0') + u32le(1) + entry + "trailing");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->ChannelMessageCounts.at(4), 9u);
}

TEST(McapRecordsTest, MapEntriesOutOfOrderAndRepeatedKeepTheLastPerKey) {
  // Four entries of 10 bytes, with channel 5 appearing twice. Its later count, 3, replaces the 1,
  // and iteration goes by rising channel id whatever the order in the record.
  const std::string entries =
      u16le(5) + u64le(1) + u16le(2) + u64le(7) + u16le(5) + u64le(3) + u16le(9) + u64le(4);
  auto stats = parseStatistics(std::string(42, '\0') + u32le(entries.size()) + entries);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  std::vector<std::pair<uint16_t, uint64_t>> got(stats->ChannelMessageCounts.begin(),
                                                 stats->ChannelMessageCounts.end());
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint64_t>>{{2, 7}, {5, 3}, {9, 4}}));
  EXPECT_FALSE(stats->ChannelMessageCounts.contains(1));
}

TEST(McapRecordsTest, OpcodeNames) {
  EXPECT_EQ(opcodeName(0x08), "chunk index");
  EXPECT_EQ(opcodeName(0x0F), "data end");
  // Unknown opcodes are shown as two lower-case hex digits, as 0x1a below shows.
  EXPECT_EQ(opcodeName(0x80), "<unrecognized opcode 0x80>");
  EXPECT_EQ(opcodeName(0x1a), "<unrecognized opcode 0x1a>");
}

TEST(McapLexerTest, TruncatedFrameAndTrailingMagic) {
  {
    // The opcode and two of the eight length bytes. The explicit length keeps the zero byte in the
    // string.
    BufReadSeekCloser s(std::string("\x03\x01\x00", 3));
    auto lexer = Lexer::create(s, {.checkMagic = false, .emitChunks = false});
    ASSERT_TRUE(lexer.ok());
    auto t = (*lexer)->Next();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(),
              "MCAP truncated in record length field after schema opcode (3), received 3 bytes");
  }
  {
    // The closing magic is 8 bytes, less than the 9 of a record frame. It must be taken as the
    // regular end of the file and not as a cut record.
    BufReadSeekCloser s(mcapb::kMagic);
    auto lexer = Lexer::create(s, {.checkMagic = false, .emitChunks = false});
    ASSERT_TRUE(lexer.ok());
    auto t = (*lexer)->Next();
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(isKind(t.error(), kEOF));
  }
}

TEST(McapLexerTest, LargeClaimedLengthOnSmallInputFailsAsTruncated) {
  // 2000000000 is still within the int32 range, so the length check lets it through and the
  // missing bytes are what stops it. Only the 3 bytes present may be reported as received.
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

// A record frame whose declared length is given, not computed from content.
std::string frame(uint8_t opcode, uint64_t length, std::string_view content = "") {
  return std::string(1, static_cast<char>(opcode)) + u64le(length) + std::string(content);
}

// Chunk content with the declared sizes given.
std::string chunkContent(uint64_t uncompressedSize, uint64_t recordsLength,
                         std::string_view records) {
  // Eight bytes each go to the two times, the uncompressed size and the records length. Both sizes
  // come from the caller, so they can disagree with the records that follow.
  return u64le(1) + u64le(2) + u64le(uncompressedSize) + u32le(0) + str("zstd") +
         u64le(recordsLength) + std::string(records);
}

struct Outcome {
  std::string message;
  uint64_t bytesRead = 0;
};

// Reports the bytes read even when opening fails, because the header cases never get as far as
// Info.
Outcome readCounting(const std::string& bytes) {
  CountingStream stream(bytes);
  auto reader = NewReader(stream);
  if (!reader.ok()) return {reader.error().message(), stream.bytesRead};
  auto info = (*reader)->Info();
  return {info.ok() ? "<no error>" : info.error().message(), stream.bytesRead};
}

// Every length is held against what the file still holds: a record, chunk or header that
// claims more is refused before its bytes are read, however much lies behind it.
TEST(McapReaderTest, LengthsBeyondTheFileAreRefusedWithoutReading) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 1 MiB of content in an unknown record. It gives a reader that trusts a false length plenty to
  // read, which the byte count would then show.
  const std::string padding = record(0x80, std::string(1 << 20, '\x01'));
  // What follows a 9-byte frame at the start of the summary: padding, footer, magic.
  const uint64_t behind = padding.size() + 29 + 8;
  // Puts the padding behind the given records, so the false length is met first.
  auto summary = [&](const std::string& records) { return file("", records + padding); };
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // A plain record whose length passes the int32 range is refused for that, and a smaller one for
  // being longer than the file. A chunk is not held in one piece, so even 2^64-1 is reported as
  // truncated. Cases with chunk fields add 3 to the bytes left because \"abc\" also follows the
  // length. The limit of 192 is 3 packed bytes at 1:64. The header case has no footer or magic
  // behind it, so only the padding counts.
  const std::vector<Case> cases = {
      {"record just below 2^31", summary(frame(0x03, 2147483646)),
       sprintf("failed to get next token: MCAP truncated in schema (0x3) record content with "
               "expected length 2147483646, data ended after %d bytes",
               behind)},
      {"record of 2^32", summary(frame(0x03, 1ull << 32)),
       "failed to get next token: failed to allocate 4294967296 bytes for schema token: length "
       "out of int32 range"},
      {"record of 2^63", summary(frame(0x04, 1ull << 63)),
       "failed to get next token: failed to allocate 9223372036854775808 bytes for channel "
       "token: length out of int32 range"},
      {"record of 2^64-1", summary(frame(0x0B, kMax)),
       "failed to get next token: failed to allocate 18446744073709551615 bytes for statistics "
       "token: length out of int32 range"},
      {"chunk of 2^64-1", summary(frame(0x06, kMax)),
       sprintf("failed to get next token: MCAP truncated in chunk (0x6) record content with "
               "expected length 18446744073709551615, data ended after %d bytes",
               behind)},
      {"attachment of 2^63", summary(frame(0x09, 1ull << 63)),
       "failed to get next token: failed to consume unhandled attachment data: EOF"},
      {"chunk records of 2^63", summary(record(0x06, chunkContent(10, 1ull << 63, "abc"))),
       sprintf("failed to get next token: chunk records of 9223372036854775808 bytes exceed "
               "the %d bytes left in the file",
               behind + 3)},
      {"chunk records of 2^64-1", summary(record(0x06, chunkContent(10, kMax, "abc"))),
       sprintf("failed to get next token: chunk records of 18446744073709551615 bytes exceed "
               "the %d bytes left in the file",
               behind + 3)},
      {"uncompressed 2^64-1", summary(record(0x06, chunkContent(kMax, 3, "abc"))),
       "failed to get next token: chunk declares 18446744073709551615 bytes uncompressed from 3 "
       "bytes, beyond the limit of 192 (at most 1:64 and 67108864 bytes in all)"},
      {"uncompressed 2^32", summary(record(0x06, chunkContent(1ull << 32, 3, "abc"))),
       "failed to get next token: chunk declares 4294967296 bytes uncompressed from 3 bytes, "
       "beyond the limit of 192 (at most 1:64 and 67108864 bytes in all)"},
      {"header just below 2^31", mcapb::kMagic + frame(0x01, 2147483646) + padding,
       sprintf("could not read MCAP header when opening reader: MCAP truncated in header (0x1) "
               "record content with expected length 2147483646, data ended after %d bytes",
               padding.size())},
      {"summary start 2^64-1", withSummaryAt("", kMax),
       "failed to seek to summary start: invalid offset: 18446744073709551615 > int64 max"},
  };
  for (const Case& c : cases) {
    Outcome got = readCounting(c.bytes);
    EXPECT_EQ(got.message, c.want) << c.name;
    // 64 KiB leaves room for the reader's own buffering and is far below the 1 MiB of padding, so
    // reading the claimed content could not go unnoticed.
    EXPECT_LT(got.bytesRead, 64u * 1024) << c.name << ": the claimed bytes were read";
  }
}

// Declared uncompressed sizes add up over the chunks of a file against one ceiling.
TEST(McapReaderTest, UncompressedSizesAreBoundedInAll) {
  // Bytes that hardly compress, so that a chunk of them may declare half the ceiling.
  std::string noise(600 * 1024, '\0');
  // A fixed seed gives the same bytes on every run. It must not be zero, since shifts and xors
  // would then yield zeros for ever.
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Overwrites the declared size in a finished chunk: 9 bytes of frame and 16 of times come before
  // it, so it starts at byte 25. The packed data stays as it was and yields far less than is
  // declared.
  auto chunkDeclaring = [&](uint64_t declared) {
    std::string c = chunk(record(0x80, noise), "zstd");
    c.replace(9 + 16, 8, u64le(declared));
    return c;
  };
  constexpr uint64_t kCeiling = Lexer::kMaxUncompressedTotal;
  // Two halves fill the ceiling exactly and still pass. Each declares 33554432 bytes, which takes
  // at least 524288 packed bytes to stay within 1:64; the 614400 bytes of noise provide that, so
  // the ratio does not interfere.
  auto half = infoOf(file("", chunkDeclaring(kCeiling / 2) + chunkDeclaring(kCeiling / 2)));
  EXPECT_TRUE(half.ok()) << half.error().message();
  // One byte more in the second chunk goes over. The limit in the message is what the first chunk
  // left, 67108864 - 33554432 = 33554432, not the whole ceiling.
  auto over = infoOf(file("", chunkDeclaring(kCeiling / 2) + chunkDeclaring(kCeiling / 2 + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(isKind(over.error(), kLimitExceeded)) << over.error().message();
  EXPECT_NE(over.error().message().find("beyond the limit of 33554432"), std::string::npos)
      << over.error().message();
}

// Finds the seeds relative to the fixtures folder, three levels up. A file that cannot be opened
// gives an empty string, so callers check the size before using the bytes.
std::string readSeed(const char* name) {
  const std::filesystem::path fixtures(TARNWICK_SUMMARY_FIXTURES);
  std::ifstream in(fixtures.parent_path().parent_path().parent_path() / "fuzz/summary/seeds" / name,
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The bomb: 33 KB of file whose summary chunk inflates to 1 GiB, one schema record of
// zeros. It is refused on its declared size, before any decoding.
TEST(McapReaderTest, ZstdBombIsRefusedBeforeDecoding) {
  const std::string bomb = readSeed("mcap_summary_zstd_bomb");
  ASSERT_GT(bomb.size(), 30000u);
  ASSERT_LT(bomb.size(), 40000u);
  // The time bound backs up the error check: inflating 1 GiB first and refusing it afterwards
  // would be likely to exceed it.
  const auto start = std::chrono::steady_clock::now();
  auto info = infoOf(bomb);
  ASSERT_FALSE(info.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(isKind(info.error(), kLimitExceeded));
  // Only the start of the text is compared, as the rest names the packed size of the seed.
  EXPECT_TRUE(info.error().message().starts_with(
      "failed to get next token: chunk declares 1073741824 bytes uncompressed from "))
      << info.error().message();
}

// The same bomb declaring a size within the bounds: decoding stops at the declared size,
// however much more the frame would produce.
TEST(McapReaderTest, ZstdBombUnderstatingItsSizeStopsAtTheDeclaredSize) {
  std::string bomb = readSeed("mcap_summary_zstd_bomb");
  ASSERT_GT(bomb.size(), 28u);
  // The last 28 bytes are the footer's content (8 + 8 + 4) and the magic (8), so the summary start
  // is the first number there.
  const uint64_t summaryStart = loadU64(bomb.data() + bomb.size() - 28);
  // Opcode and length, then start and end times, then the uncompressed size.
  const size_t sizeAt = summaryStart + 9 + 16;
  // 2 MiB is within the total ceiling, and at 1:64 it needs at least 32768 packed bytes. A much
  // smaller seed would be refused for its ratio and never get to decoding.
  constexpr uint64_t kDeclared = 2 * 1024 * 1024;
  // Eight bytes replace eight, so every offset in the file stays valid.
  bomb.replace(sizeAt, 8, u64le(kDeclared));
  const auto start = std::chrono::steady_clock::now();
  auto info = infoOf(bomb);
  ASSERT_FALSE(info.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The schema inside claims 1073741824 - 9 = 1073741815 bytes. Decoding ends at 2097152, of which
  // the record's own frame takes 9, so 2097143 bytes of content arrive and the record counts as
  // cut.
  EXPECT_EQ(info.error().message(),
            sprintf("failed to get next token: MCAP truncated in schema (0x3) record content "
                    "with expected length 1073741815, data ended after %d bytes",
                    kDeclared - 9));
}

}  // namespace
}  // namespace tarnwick::summary::mcap
