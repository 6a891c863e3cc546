#include "summary/rosbag/records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary::rosbag {
namespace {

// Room taken ahead for a record's parts; larger parts grow as their bytes arrive.
constexpr uint64_t kReserveStep = 64 * 1024;

struct Field {
  std::string_view name;
  std::string_view value;
};

// A header's fields in file order; lookups take the last field of a name, so a later
// field replaces an earlier one. Headers hold a handful of fields, so a scan is cheapest,
// and the first kInline of them need no allocation.
class Fields {
 public:
  void push_back(Field f) {
    if (inlineCount_ < kInline) {
      inline_[inlineCount_++] = f;
    } else {
      overflow_.push_back(f);
    }
  }
  const Field* findLast(std::string_view key) const {
    for (auto it = overflow_.rbegin(); it != overflow_.rend(); ++it) {
      if (it->name == key) return &*it;
    }
    for (size_t i = inlineCount_; i > 0; --i) {
      if (inline_[i - 1].name == key) return &inline_[i - 1];
    }
    return nullptr;
  }

 private:
  static constexpr size_t kInline = 12;
  std::array<Field, kInline> inline_;
  size_t inlineCount_ = 0;
  std::vector<Field> overflow_;
};

const Field* findField(const Fields& fields, std::string_view key) {
  return fields.findLast(key);
}

// One name=value field at pos, which moves past it.
Result<Field> readField(std::string_view header, size_t& pos) {
  if (header.size() - pos < 4) return Fail("malformed header");
  const uint32_t length = loadU32(header.data() + pos);
  pos += 4;
  if (length > header.size() - pos) return Fail("malformed header");
  std::string_view field = header.substr(pos, length);
  pos += length;
  const size_t eq = field.find('=');
  if (eq == std::string_view::npos) return Fail("malformed header field without \"=\"");
  return Field{field.substr(0, eq), field.substr(eq + 1)};
}

// Every field of a header; a later field replaces an earlier one of the same name.
Result<Fields> readFields(std::string_view header) {
  Fields fields;
  size_t pos = 0;
  while (pos < header.size()) {
    TW_ASSIGN_OR_RETURN(Field f, readField(header, pos));
    fields.push_back(f);
  }
  return fields;
}

Error keyNotFound(std::string_view key) {
  return Error(sprintf("header key not found: %s", key), kErrHeaderKeyNotFound);
}

Result<std::string_view> lookup(const Fields& fields, std::string_view key) {
  const Field* f = findField(fields, key);
  if (f == nullptr) return Fail(keyNotFound(key));
  return f->value;
}

// A little-endian number of `width` (4 or 8) bytes held by the field named key.
Result<uint64_t> fixedNumber(std::string_view key, std::string_view v, size_t width) {
  if (v.size() < width) {
    return Fail(errorf("header field %s holds %d bytes, want %d", key, v.size(), width));
  }
  if (width == 4) return uint64_t{loadU32(v.data())};
  return loadU64(v.data());
}

Result<uint64_t> fixedValue(const Fields& fields, std::string_view key, size_t width) {
  TW_ASSIGN_OR_RETURN(std::string_view v, lookup(fields, key));
  return fixedNumber(key, v, width);
}

// A ROS time: seconds then nanoseconds, both u32.
Result<uint64_t> timeValue(const Fields& fields, std::string_view key) {
  TW_ASSIGN_OR_RETURN(uint64_t raw, fixedValue(fields, key, 8));
  return (raw & 0xffffffffu) * 1000000000ull + (raw >> 32);
}

std::string textValue(const Fields& fields, std::string_view key) {
  const Field* f = findField(fields, key);
  return f == nullptr ? std::string() : std::string(f->value);
}

// A record's header, and the data that follows when withData is set.
struct Parts {
  std::string_view header;
  std::string_view data;
};

Result<Parts> splitRecord(std::string_view record, bool withData) {
  if (record.size() < 4) return Fail(Error::of(kShortBuffer));
  const uint32_t headerLength = loadU32(record.data());
  std::string_view rest = record.substr(4);
  if (headerLength > rest.size()) {
    return Fail(errorf("record header length %d exceeds the %d bytes that follow", headerLength,
                       rest.size()));
  }
  Parts parts{rest.substr(0, headerLength), {}};
  if (!withData) return parts;
  rest = rest.substr(headerLength);
  if (rest.size() < 4) return Fail("record ends before its data length");
  const uint32_t dataLength = loadU32(rest.data());
  rest = rest.substr(4);
  if (dataLength > rest.size()) {
    return Fail(
        errorf("record data length %d exceeds the %d bytes that follow", dataLength, rest.size()));
  }
  parts.data = rest.substr(0, dataLength);
  return parts;
}

// Reads `length` bytes of a record onto out, failing with message around the end of
// stream. Of the stream's `available` bytes, more than are left are never asked for: the
// read fails as it would have, with what is left counted as read.
Status readPart(Reader& stream, uint64_t length, uint64_t& available, std::string& out,
                std::string_view message, std::optional<uint64_t> shownLength = std::nullopt) {
  Result<uint64_t> got = available;
  if (length <= available) got = readGrowing(stream, length, out);
  if (got.ok()) available -= std::min(*got, available);
  if (got.ok() && *got == length) return OkStatus();
  Error cause = got.ok() ? eofError(*got) : got.error();
  if (shownLength) return Fail(errorf(message, *shownLength, cause));
  return Fail(errorf(message, cause));
}

}  // namespace

std::string_view opName(OpCode op) {
  switch (op) {
    case kOpError:
      return "error";
    case kOpMessageData:
      return "message data";
    case kOpBagHeader:
      return "bag header";
    case kOpIndexData:
      return "index data";
    case kOpChunk:
      return "chunk";
    case kOpChunkInfo:
      return "chunk info";
    case kOpConnection:
      return "connection";
    default:
      return "unknown";
  }
}

Error unexpectedOpError(OpCode want, OpCode got) {
  return Error(sprintf("unexpected op header: want %s, got %s", opName(want), opName(got)),
               kErrUnexpectedOpHeader);
}

Result<std::string_view> GetHeaderValue(std::string_view header, std::string_view key) {
  size_t pos = 0;
  while (pos < header.size()) {
    TW_ASSIGN_OR_RETURN(Field f, readField(header, pos));
    if (f.name == key) return f.value;
  }
  return Fail(keyNotFound(key));
}

Result<Record> ReadRecord(Reader& stream) {
  uint64_t unbounded = std::numeric_limits<uint64_t>::max();
  return ReadRecord(stream, unbounded);
}

Result<Record> ReadRecord(Reader& stream, uint64_t& available) {
  Record rec;
  TW_RETURN_IF_ERROR(ReadRecordInto(stream, available, rec, true));
  return rec;
}

Status ReadRecordInto(Reader& stream, uint64_t& available, Record& rec, bool withData) {
  rec.bytes.clear();
  TW_RETURN_IF_ERROR(readPart(stream, 4, available, rec.bytes, "failed to read header length: %w"));
  const uint32_t headerLength = loadU32(rec.bytes.data());
  // The header and the data length after it are read at once when the stream holds both;
  // what arrives is checked in the order of the separate reads, with the same errors.
  const bool together = uint64_t{headerLength} + 4 <= available;
  if (together) {
    const uint64_t want = uint64_t{headerLength} + 4;
    rec.bytes.reserve(static_cast<size_t>(4 + std::min(want, kReserveStep)));
    TW_ASSIGN_OR_RETURN(uint64_t got, [&]() -> Result<uint64_t> {
      auto r = readGrowing(stream, want, rec.bytes);
      if (!r.ok())
        return Fail(errorf("failed to read header of length %d: %w", headerLength, r.error()));
      return r;
    }());
    available -= got;
    if (got < headerLength) {
      return Fail(errorf("failed to read header of length %d: %w", headerLength, eofError(got)));
    }
  } else {
    TW_RETURN_IF_ERROR(readPart(stream, headerLength, available, rec.bytes,
                                "failed to read header of length %d: %w", headerLength));
  }
  TW_ASSIGN_OR_RETURN(std::string_view op,
                      GetHeaderValue(std::string_view(rec.bytes).substr(4, headerLength), "op"));
  if (op.size() != 1) return Fail("invalid op header");
  rec.op = static_cast<OpCode>(op[0]);
  const size_t dataLengthAt = 4 + size_t{headerLength};
  if (!together) {
    TW_RETURN_IF_ERROR(readPart(stream, 4, available, rec.bytes, "failed to read data length: %w"));
  } else if (rec.bytes.size() < dataLengthAt + 4) {
    return Fail(
        errorf("failed to read data length: %w", eofError(rec.bytes.size() - dataLengthAt)));
  }
  const uint32_t dataLength = loadU32(rec.bytes.data() + dataLengthAt);
  if (!withData) {
    // Held against the bytes left exactly as a read would be, without reading.
    if (dataLength > available) {
      const uint64_t got = available;
      available = 0;
      return Fail(errorf("failed to read data: %w", eofError(got)));
    }
    available -= dataLength;
    return OkStatus();
  }
  rec.bytes.reserve(dataLengthAt + 4 +
                    static_cast<size_t>(std::min<uint64_t>(dataLength, kReserveStep)));
  TW_RETURN_IF_ERROR(readPart(stream, dataLength, available, rec.bytes, "failed to read data: %w"));
  return OkStatus();
}

Result<BagHeader> ParseBagHeader(std::string_view record) {
  TW_ASSIGN_OR_RETURN(Parts parts, splitRecord(record, false));
  BagHeader h;
  TW_ASSIGN_OR_RETURN(std::string_view indexPos, GetHeaderValue(parts.header, "index_pos"));
  TW_ASSIGN_OR_RETURN(std::string_view connCount, GetHeaderValue(parts.header, "conn_count"));
  TW_ASSIGN_OR_RETURN(std::string_view chunkCount, GetHeaderValue(parts.header, "chunk_count"));
  TW_ASSIGN_OR_RETURN(h.IndexPos, fixedNumber("index_pos", indexPos, 8));
  TW_ASSIGN_OR_RETURN(uint64_t conns, fixedNumber("conn_count", connCount, 4));
  TW_ASSIGN_OR_RETURN(uint64_t chunks, fixedNumber("chunk_count", chunkCount, 4));
  h.ConnCount = static_cast<uint32_t>(conns);
  h.ChunkCount = static_cast<uint32_t>(chunks);
  return h;
}

Result<Connection> ParseConnection(std::string_view record) {
  TW_ASSIGN_OR_RETURN(Parts parts, splitRecord(record, true));
  TW_ASSIGN_OR_RETURN(Fields header, readFields(parts.header));
  TW_ASSIGN_OR_RETURN(Fields data, readFields(parts.data));
  Connection c;
  TW_ASSIGN_OR_RETURN(uint64_t conn, fixedValue(header, "conn", 4));
  c.Conn = static_cast<uint32_t>(conn);
  c.Topic = textValue(header, "topic");
  c.Data.Topic = textValue(data, "topic");
  c.Data.Type = textValue(data, "type");
  c.Data.MD5Sum = textValue(data, "md5sum");
  c.Data.MessageDefinition = textValue(data, "message_definition");
  if (const Field* f = findField(data, "callerid")) c.Data.CallerID = std::string(f->value);
  if (const Field* f = findField(data, "latching")) c.Data.Latching = f->value == "1";
  return c;
}

Result<ChunkInfo> ParseChunkInfo(std::string_view record) {
  TW_ASSIGN_OR_RETURN(Parts parts, splitRecord(record, true));
  TW_ASSIGN_OR_RETURN(Fields header, readFields(parts.header));
  ChunkInfo ci;
  TW_ASSIGN_OR_RETURN(ci.ChunkPos, fixedValue(header, "chunk_pos", 8));
  TW_ASSIGN_OR_RETURN(ci.StartTime, timeValue(header, "start_time"));
  TW_ASSIGN_OR_RETURN(ci.EndTime, timeValue(header, "end_time"));
  TW_ASSIGN_OR_RETURN(uint64_t count, fixedValue(header, "count", 4));
  ci.Count = static_cast<uint32_t>(count);
  if (parts.data.size() % 8 != 0) {
    return Fail(errorf("chunk info data length %d is not a multiple of 8", parts.data.size()));
  }
  ci.Data.reserve(parts.data.size() / 8);
  for (size_t i = 0; i < parts.data.size(); i += 8) {
    ci.Data.append(loadU32(parts.data.data() + i), loadU32(parts.data.data() + i + 4));
  }
  ci.Data.finish();
  return ci;
}

}  // namespace tarnwick::summary::rosbag
