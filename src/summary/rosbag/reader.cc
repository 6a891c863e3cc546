#include "summary/rosbag/reader.h"

#include <algorithm>
#include <limits>

#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary::rosbag {

Result<std::unique_ptr<Reader>> NewReader(::tarnwick::Reader& stream) {
  char magic[kMagic.size()];
  auto read = readFull(stream, magic, sizeof magic);
  if (!read.ok()) return Fail(errorf("failed to read magic bytes: %w", read.error()));
  if (std::string_view(magic, sizeof magic) != kMagic) return Fail("not a bag");
  return std::unique_ptr<Reader>(new Reader(stream));
}

Result<Info> Reader::Info() {
  if (seeker_ == nullptr) return Fail("unseekable reader");
  // The file's size bounds every length read from it.
  auto extent = extentOf(stream_, *seeker_);
  if (!extent.ok()) return Fail(errorf("failed to seek to file end: %w", extent.error()));
  const uint64_t fileSize = extent->end;
  auto start = seeker_->seek(static_cast<int64_t>(kMagic.size()), Whence::kStart);
  if (!start.ok()) return Fail(errorf("failed to seek to file start: %w", start.error()));
  uint64_t available = fileSize > kMagic.size() ? fileSize - kMagic.size() : 0;
  // The bag header's data (padding, as the writers leave room to rewrite the header) is
  // held against the file's size but not read.
  Record record;
  auto read = ReadRecordInto(stream_, available, record, false);
  if (!read.ok()) {
    if (isKind(read.error(), kEOF)) return rosbag::Info{};
    return Fail(errorf("failed to read bag header: %w", read.error()));
  }
  if (record.op != kOpBagHeader) return Fail(unexpectedOpError(kOpBagHeader, record.op));
  auto header = ParseBagHeader(record.bytes);
  if (!header.ok()) return Fail(errorf("failed to parse bag header: %w", header.error()));
  if (header->IndexPos == 0) return Fail("unindexed bag");
  if (header->IndexPos > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(errorf("failed to seek to bag index: index_pos %d out of range", header->IndexPos));
  }
  rosbag::Info info;
  // An index that starts at or past the end is empty, as reading it would find; the
  // stream is not moved there (a stored object's reader refuses a seek past its end).
  if (header->IndexPos >= fileSize) return info;
  auto pos = seeker_->seek(static_cast<int64_t>(header->IndexPos), Whence::kStart);
  if (!pos.ok()) return Fail(errorf("failed to seek to bag index: %w", pos.error()));
  TW_RETURN_IF_ERROR(readIndex(info, fileSize - header->IndexPos));
  return info;
}

Status Reader::readIndex(rosbag::Info& info, uint64_t available) {
  BufferedReader buffered(stream_);
  bool sawChunkInfo = false;
  uint64_t start = std::numeric_limits<uint64_t>::max();
  uint64_t end = 0;
  Record record;  // one buffer for every record
  // The end of the file ends the index; ReadRecordInto would report it as the end of the
  // stream without reading.
  while (available > 0) {
    auto read = ReadRecordInto(buffered, available, record, true);
    if (!read.ok()) {
      if (isKind(read.error(), kEOF)) break;
      return Fail(errorf("failed to read bag index: %w", read.error()));
    }
    if (record.op == kOpChunkInfo) {
      auto ci = ParseChunkInfo(record.bytes);
      if (!ci.ok()) return Fail(errorf("failed to parse chunk info: %w", ci.error()));
      for (const auto& [conn, count] : ci->Data)
        info.MessageCount += count;
      sawChunkInfo = true;
      start = std::min(start, ci->StartTime);
      end = std::max(end, ci->EndTime);
      info.ChunkInfos.push_back(std::move(*ci));
    } else if (record.op == kOpConnection) {
      auto c = ParseConnection(record.bytes);
      if (!c.ok()) return Fail(errorf("failed to parse connection: %w", c.error()));
      const uint32_t id = c->Conn;
      info.Connections[id] = std::move(*c);
    }
  }
  info.MessageStartTime = sawChunkInfo ? start : 0;
  info.MessageEndTime = end;
  return OkStatus();
}

}  // namespace tarnwick::summary::rosbag
