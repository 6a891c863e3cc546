// ROS bag 2.0 records as the index reader sees them: the record framing, the op codes,
// header fields, and the parsers of the bag header, connection and chunk info records.
// A record is kept whole, framing included (header length, header, data length, data).
// Pure functions and plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "summary/flat_map.h"
#include "util/io.h"

namespace tarnwick::summary::rosbag {

using OpCode = uint8_t;
inline constexpr OpCode kOpError = 0;
inline constexpr OpCode kOpMessageData = 2;
inline constexpr OpCode kOpBagHeader = 3;
inline constexpr OpCode kOpIndexData = 4;
inline constexpr OpCode kOpChunk = 5;
inline constexpr OpCode kOpChunkInfo = 6;
inline constexpr OpCode kOpConnection = 7;

// "bag header", "connection", ... and "unknown" for any other value.
std::string_view opName(OpCode op);

inline constexpr ErrorKind kErrHeaderKeyNotFound{"header key not found"};
inline constexpr ErrorKind kErrUnexpectedOpHeader{"unexpected op header"};

// "unexpected op header: want <want>, got <got>"
Error unexpectedOpError(OpCode want, OpCode got);

struct BagHeader {
  uint64_t IndexPos = 0;
  uint32_t ConnCount = 0;
  uint32_t ChunkCount = 0;
};

struct ConnectionHeader {
  std::string Topic;
  std::string Type;
  std::string MD5Sum;
  std::string MessageDefinition;
  std::optional<std::string> CallerID;
  std::optional<bool> Latching;  // true exactly for the value "1"
};

struct Connection {
  uint32_t Conn = 0;
  std::string Topic;
  ConnectionHeader Data;
};

struct ChunkInfo {
  uint64_t ChunkPos = 0;
  uint64_t StartTime = 0;  // nanoseconds
  uint64_t EndTime = 0;
  uint32_t Count = 0;
  FlatMap<uint32_t, uint32_t> Data;  // connection ID to message count
};

struct Record {
  OpCode op = 0;
  std::string bytes;  // the whole record, framing included
};

// Reads one whole record. The buffers grow only as bytes arrive, so a corrupt length
// costs no more memory than the stream actually holds.
Result<Record> ReadRecord(Reader& stream);
// The same, for a stream known to hold `available` more bytes: a length beyond them fails
// at once, as the read would have, without reading. `available` is lowered by the bytes
// the record used.
Result<Record> ReadRecord(Reader& stream, uint64_t& available);
// The same into rec, whose buffer is reused. Without withData the data is held against
// `available` as a read would be but not read: rec then ends with the data length.
Status ReadRecordInto(Reader& stream, uint64_t& available, Record& rec, bool withData);

// The value of the first field named key; a view into header.
Result<std::string_view> GetHeaderValue(std::string_view header, std::string_view key);

Result<BagHeader> ParseBagHeader(std::string_view record);
Result<Connection> ParseConnection(std::string_view record);
Result<ChunkInfo> ParseChunkInfo(std::string_view record);

}  // namespace tarnwick::summary::rosbag
