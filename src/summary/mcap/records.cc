/*
 * Decodes record contents field by field with a ByteCursor that moves forward only, so the order
 * of the statements is the wire layout and must not be changed. MCAP_FIELD stops a decoder at the
 * first field that does not fit and wraps the cursor's error in that field's message. Maps are
 * given as a length in bytes, not as a count, and their loops compare the distance from the map's
 * start with it. Bytes left over after a decoder's last field are ignored, so a record with more
 * at its end still decodes.
 */
#include "summary/mcap/records.h"

#include <algorithm>

#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary::mcap {

// Reads one field into dst, or returns the field's message around the cursor's error.
#define MCAP_FIELD(dst, expr, message)                              \
  do {                                                              \
    auto field_ = (expr);                                           \
    if (!field_.ok()) return Fail(errorf(message, field_.error())); \
    dst = std::move(field_).value();                                \
  } while (0)

std::string opcodeName(uint8_t opcode) {
  // Indexed by opcode, so the order must follow the values of Opcode, from 0x00 to 0x0F.
  static constexpr const char* kNames[] = {
      "reserved",         "header",     "footer",        "schema",         "channel",
      "message",          "chunk",      "message index", "chunk index",    "attachment",
      "attachment index", "statistics", "metadata",      "metadata index", "summary offset",
      "data end",
  };
  if (opcode < std::size(kNames)) return kNames[opcode];
  // Prints the two hex digits one by one, which keeps a leading zero: 0x80 gives 8 and 0.
  return sprintf("<unrecognized opcode 0x%x%x>", opcode >> 4, opcode & 0x0f);
}

Result<Header> parseHeader(std::string_view content) {
  ByteCursor c(content);
  Header h;
  MCAP_FIELD(h.Profile, c.prefixedString(), "failed to read profile: %w");
  MCAP_FIELD(h.Library, c.prefixedString(), "failed to read library: %w");
  return h;
}

// Takes 8 + 8 + 4 = 20 bytes, exactly the slice that the reader cuts from the file's tail.
Result<Footer> parseFooter(std::string_view content) {
  ByteCursor c(content);
  Footer f;
  MCAP_FIELD(f.SummaryStart, c.u64(), "failed to read summary start: %w");
  MCAP_FIELD(f.SummaryOffsetStart, c.u64(), "failed to read summary offset start: %w");
  MCAP_FIELD(f.SummaryCRC, c.u32(), "failed to read summary CRC: %w");
  return f;
}

Result<Schema> parseSchema(std::string_view content) {
  ByteCursor c(content);
  Schema s;
  MCAP_FIELD(s.ID, c.u16(), "failed to read schema ID: %w");
  MCAP_FIELD(s.Name, c.prefixedString(), "failed to read schema name: %w");
  MCAP_FIELD(s.Encoding, c.prefixedString(), "failed to read encoding: %w");
  MCAP_FIELD(s.Data, c.prefixedString(), "failed to read schema data: %w");
  return s;
}

namespace {

// A string-to-string map: its byte length, then entries while fewer bytes than that
// were consumed. An entry crossing the declared end is still read when the record
// holds it.
Result<std::map<std::string, std::string>> readStringMap(ByteCursor& c) {
  std::map<std::string, std::string> out;
  uint32_t length = 0;
  MCAP_FIELD(length, c.u32(), "failed to read map length: %w");
  const size_t start = c.offset();
  // With a length of 20 and entries of 12 bytes, the second starts at 12 and is read up to 24. A
  // length of 0 gives an empty map.
  while (c.offset() - start < length) {
    std::string key, value;
    MCAP_FIELD(key, c.prefixedString(), "failed to read map key: %w");
    MCAP_FIELD(value, c.prefixedString(), "failed to read map value: %w");
    // A repeated key keeps its last value.
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace

Result<Channel> parseChannel(std::string_view content) {
  ByteCursor c(content);
  Channel ch;
  MCAP_FIELD(ch.ID, c.u16(), "failed to read channel id: %w");
  MCAP_FIELD(ch.SchemaID, c.u16(), "failed to read schema ID: %w");
  MCAP_FIELD(ch.Topic, c.prefixedString(), "failed to read topic name: %w");
  MCAP_FIELD(ch.MessageEncoding, c.prefixedString(), "failed to read message encoding: %w");
  // Errors nest here: the message for the metadata goes around the one for the map's length, key
  // or value.
  MCAP_FIELD(ch.Metadata, readStringMap(c), "failed to read metadata: %w");
  return ch;
}

Result<ChunkIndex> parseChunkIndex(std::string_view content) {
  ByteCursor c(content);
  ChunkIndex ci;
  MCAP_FIELD(ci.MessageStartTime, c.u64(), "failed to read start time: %w");
  MCAP_FIELD(ci.MessageEndTime, c.u64(), "failed to read end time: %w");
  MCAP_FIELD(ci.ChunkStartOffset, c.u64(), "failed to read chunk start offset: %w");
  MCAP_FIELD(ci.ChunkLength, c.u64(), "failed to read chunk length: %w");
  uint32_t mapLength = 0;
  MCAP_FIELD(mapLength, c.u32(), "failed to read message index length: %w");
  // An entry is a u16 and a u64, 10 bytes. The length is only a claim at this point, so what is
  // left of the record caps the reservation: a claim of 4000000000 with 90 bytes left reserves 9
  // entries.
  ci.MessageIndexOffsets.reserve(std::min<size_t>(mapLength, c.remaining()) / 10);
  const size_t start = c.offset();
  // A length of 25 reads entries at 0, 10 and 20, and so stops at 30 if the record reaches that
  // far.
  while (c.offset() - start < mapLength) {
    uint16_t channel = 0;
    uint64_t offset = 0;
    MCAP_FIELD(channel, c.u16(), "failed to read channel ID: %w");
    MCAP_FIELD(offset, c.u64(), "failed to read index offset: %w");
    ci.MessageIndexOffsets.append(channel, offset);
  }
  // Called once, after the last append, and for an empty map as well.
  ci.MessageIndexOffsets.finish();
  // Read from where the loop stopped, which is beyond the declared length if the last entry
  // crossed it.
  MCAP_FIELD(ci.MessageIndexLength, c.u64(), "failed to read message index length: %w");
  MCAP_FIELD(ci.Compression, c.prefixedString(), "failed to read compression: %w");
  MCAP_FIELD(ci.CompressedSize, c.u64(), "failed to read compressed size: %w");
  MCAP_FIELD(ci.UncompressedSize, c.u64(), "failed to read uncompressed size: %w");
  return ci;
}

// Five u64 fields, 40 bytes, come before the two strings.
Result<AttachmentIndex> parseAttachmentIndex(std::string_view content) {
  ByteCursor c(content);
  AttachmentIndex a;
  MCAP_FIELD(a.Offset, c.u64(), "failed to read attachment offset: %w");
  MCAP_FIELD(a.Length, c.u64(), "failed to read attachment length: %w");
  MCAP_FIELD(a.LogTime, c.u64(), "failed to read record time: %w");
  MCAP_FIELD(a.CreateTime, c.u64(), "failed to read create time: %w");
  MCAP_FIELD(a.DataSize, c.u64(), "failed to read data size: %w");
  MCAP_FIELD(a.Name, c.prefixedString(), "failed to read attachment name: %w");
  MCAP_FIELD(a.MediaType, c.prefixedString(), "failed to read media type: %w");
  return a;
}

Result<Statistics> parseStatistics(std::string_view content) {
  // 46 is the sum of the fields read below: 8 + 2 + 4 * 4 + 8 + 8 + 4.
  if (content.size() < kStatisticsMinLength) {
    return Fail(errorf("short statistics record %d < %d: %w", content.size(), kStatisticsMinLength,
                       Error::of(kShortBuffer)));
  }
  // The fixed fields fit once the minimum length holds.
  ByteCursor c(content);
  Statistics s;
  // The results are dereferenced without a test, which only the length check above allows. A
  // further fixed field needs a larger kStatisticsMinLength.
  s.MessageCount = *c.u64();
  s.SchemaCount = *c.u16();
  s.ChannelCount = *c.u32();
  s.AttachmentCount = *c.u32();
  s.MetadataCount = *c.u32();
  s.ChunkCount = *c.u32();
  s.MessageStartTime = *c.u64();
  s.MessageEndTime = *c.u64();
  const uint32_t mapLength = *c.u32();
  // Unlike in parseChunkIndex, a map longer than the rest of the record is refused before any
  // entry is read, so the reservation below can use mapLength as it is.
  if (mapLength > c.remaining()) {
    return Fail(errorf("short channel message count lengths: %w", Error::of(kShortBuffer)));
  }
  s.ChannelMessageCounts.reserve(mapLength / 10);
  const size_t start = c.offset();
  // If the length is 25 and the record ends there, the third entry has 5 bytes: its channel is
  // read, its count fails and the whole record is refused.
  while (c.offset() - start < mapLength) {
    uint16_t channel = 0;
    uint64_t count = 0;
    MCAP_FIELD(channel, c.u16(), "failed to read message count channel ID: %w");
    MCAP_FIELD(count, c.u64(), "failed to read channel message count: %w");
    s.ChannelMessageCounts.append(channel, count);
  }
  s.ChannelMessageCounts.finish();
  return s;
}

// The two numbers locate the metadata record in the file; its content is not read here.
Result<MetadataIndex> parseMetadataIndex(std::string_view content) {
  ByteCursor c(content);
  MetadataIndex m;
  MCAP_FIELD(m.Offset, c.u64(), "failed to read metadata offset: %w");
  MCAP_FIELD(m.Length, c.u64(), "failed to read metadata length: %w");
  MCAP_FIELD(m.Name, c.prefixedString(), "failed to read metadata name: %w");
  return m;
}

#undef MCAP_FIELD

}  // namespace tarnwick::summary::mcap
