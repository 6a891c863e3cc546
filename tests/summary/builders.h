// Byte builders for hand-made MCAP and ROS bag inputs (the malformed cases no real writer
// produces), and small streams with failure modes of their own for the readers' tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io.h"

namespace tarnwick::summary::testing {

std::string u16le(uint16_t v);
std::string u32le(uint32_t v);
std::string u64le(uint64_t v);

namespace mcapb {

inline const std::string kMagic{"\x89MCAP0\r\n", 8};

std::string str(std::string_view s);  // u32 length and bytes
std::string record(uint8_t opcode, std::string_view content);
std::string header(std::string_view profile = "", std::string_view library = "test");
std::string schema(uint16_t id, std::string_view name, std::string_view encoding,
                   std::string_view data);
std::string channel(uint16_t id, uint16_t schemaId, std::string_view topic,
                    std::string_view messageEncoding);
std::string statistics(uint32_t channelCount, uint64_t start, uint64_t end);
std::string footerContent(uint64_t summaryStart, uint64_t summaryOffsetStart = 0);
// A chunk record around the given records, compressed with "", "zstd" or "lz4".
std::string chunk(std::string_view records, std::string_view compression);

// magic, header, data records, data end, summary records, footer, magic.
std::string file(std::string_view data, std::string_view summary);

}  // namespace mcapb

namespace bagb {

inline const std::string kMagic{"#ROSBAG V2.0\n"};

std::string field(std::string_view name, std::string_view value);
std::string record(std::string_view header, std::string_view data);
std::string bagHeader(uint64_t indexPos, uint32_t connCount, uint32_t chunkCount);
std::string connection(uint32_t conn, std::string_view topic, std::string_view type,
                       std::string_view definition, std::string_view extraDataFields = "");
std::string rosTime(uint32_t sec, uint32_t nsec);
std::string chunkInfo(uint64_t start, uint64_t end,
                      const std::vector<std::pair<uint32_t, uint32_t>>& counts);
// magic, bag header (padded like the real writer), the data, then the index records.
std::string file(std::string_view data, std::string_view index);

}  // namespace bagb

// A readable stream that cannot seek.
class PlainReader final : public Reader {
 public:
  explicit PlainReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// An in-memory seekable stream that counts bytes read and seeks, and can fail its seeks.
class CountingStream final : public ReadSeekCloser {
 public:
  explicit CountingStream(std::string data) : inner_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override { return OkStatus(); }

  uint64_t bytesRead = 0;
  int seeks = 0;
  bool failSeeks = false;
  // Reads from this offset on fail with "read refused"; reads before it stop at it.
  std::optional<uint64_t> failReadsFrom;

 private:
  BufReadSeekCloser inner_;
};

}  // namespace tarnwick::summary::testing
