// The MCAP records the summary reader decodes, their opcodes and one decoder per record.
// Decoders copy what they keep, so a record stays valid after its buffer is reused; each
// fails with a message naming the field that did not fit, around "short buffer".
// Pure functions and plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "summary/flat_map.h"
#include "util/result.h"

namespace tarnwick::summary::mcap {

enum Opcode : uint8_t {
  kOpReserved = 0x00,
  kOpHeader = 0x01,
  kOpFooter = 0x02,
  kOpSchema = 0x03,
  kOpChannel = 0x04,
  kOpMessage = 0x05,
  kOpChunk = 0x06,
  kOpMessageIndex = 0x07,
  kOpChunkIndex = 0x08,
  kOpAttachment = 0x09,
  kOpAttachmentIndex = 0x0A,
  kOpStatistics = 0x0B,
  kOpMetadata = 0x0C,
  kOpMetadataIndex = 0x0D,
  kOpSummaryOffset = 0x0E,
  kOpDataEnd = 0x0F,
};

// The opcode's name as used in messages ("chunk index", "<unrecognized opcode 0x80>").
std::string opcodeName(uint8_t opcode);

inline constexpr std::string_view kMagic{"\x89MCAP0\r\n", 8};

struct Header {
  std::string Profile;
  std::string Library;
};

struct Footer {
  uint64_t SummaryStart = 0;
  uint64_t SummaryOffsetStart = 0;
  uint32_t SummaryCRC = 0;
};

struct Schema {
  uint16_t ID = 0;
  std::string Name;
  std::string Encoding;
  std::string Data;  // empty, never absent, when the schema has no data
};

struct Channel {
  uint16_t ID = 0;
  uint16_t SchemaID = 0;
  std::string Topic;
  std::string MessageEncoding;
  std::map<std::string, std::string> Metadata;
};

struct ChunkIndex {
  uint64_t MessageStartTime = 0;
  uint64_t MessageEndTime = 0;
  uint64_t ChunkStartOffset = 0;
  uint64_t ChunkLength = 0;
  FlatMap<uint16_t, uint64_t> MessageIndexOffsets;
  uint64_t MessageIndexLength = 0;
  std::string Compression;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
};

struct AttachmentIndex {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  uint64_t LogTime = 0;
  uint64_t CreateTime = 0;
  uint64_t DataSize = 0;
  std::string Name;
  std::string MediaType;
};

struct Statistics {
  uint64_t MessageCount = 0;
  uint16_t SchemaCount = 0;
  uint32_t ChannelCount = 0;
  uint32_t AttachmentCount = 0;
  uint32_t MetadataCount = 0;
  uint32_t ChunkCount = 0;
  uint64_t MessageStartTime = 0;
  uint64_t MessageEndTime = 0;
  FlatMap<uint16_t, uint64_t> ChannelMessageCounts;
};

struct MetadataIndex {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  std::string Name;
};

// The fixed part of a statistics record, its channel message count map length included.
inline constexpr size_t kStatisticsMinLength = 46;

Result<Header> parseHeader(std::string_view content);
Result<Footer> parseFooter(std::string_view content);
Result<Schema> parseSchema(std::string_view content);
Result<Channel> parseChannel(std::string_view content);
Result<ChunkIndex> parseChunkIndex(std::string_view content);
Result<AttachmentIndex> parseAttachmentIndex(std::string_view content);
Result<Statistics> parseStatistics(std::string_view content);
Result<MetadataIndex> parseMetadataIndex(std::string_view content);

}  // namespace tarnwick::summary::mcap
