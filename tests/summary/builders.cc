/*
 * Puts together MCAP and ROS bag bytes from small pieces: the integer helpers feed strings and
 * fields, these feed records, and the two file functions join records into whole inputs with a
 * correct index or summary offset. Values are written as given and not checked, so a test can
 * build input that breaks the format. The two streams at the end serve such bytes to a reader
 * while limiting, counting or refusing what it does.
 */
#include "summary/builders.h"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>

namespace tarnwick::summary::testing {

// Copies the integer as it lies in memory, so the result is little-endian only on a little-endian
// host; the same holds for the two functions below.
std::string u16le(uint16_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 2);
}
std::string u32le(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string u64le(uint64_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}

namespace mcapb {

std::string str(std::string_view s) {
  return u32le(static_cast<uint32_t>(s.size())) + std::string(s);
}

// The frame is 9 bytes, one for the opcode and eight for the length. Tests that patch or count
// bytes rely on this.
std::string record(uint8_t opcode, std::string_view content) {
  return std::string(1, static_cast<char>(opcode)) + u64le(content.size()) + std::string(content);
}

std::string header(std::string_view profile, std::string_view library) {
  return record(0x01, str(profile) + str(library));
}

std::string schema(uint16_t id, std::string_view name, std::string_view encoding,
                   std::string_view data) {
  return record(0x03, u16le(id) + str(name) + str(encoding) + str(data));
}

// The metadata is one fixed pair, k = v, taking 10 bytes: two strings of 4 + 1 each. Its length in
// bytes goes before it, not the number of pairs.
std::string channel(uint16_t id, uint16_t schemaId, std::string_view topic,
                    std::string_view messageEncoding) {
  std::string metadata = str("k") + str("v");
  return record(0x04, u16le(id) + u16le(schemaId) + str(topic) + str(messageEncoding) +
                          u32le(static_cast<uint32_t>(metadata.size())) + metadata);
}

// The fields up to the map take 42 bytes and the map length 4 more, which makes the fixed part 46.
// The map has one entry, channel 1 with 5 messages, whatever channelCount says.
std::string statistics(uint32_t channelCount, uint64_t start, uint64_t end) {
  std::string counts = u16le(1) + u64le(5);
  return record(0x0B, u64le(5) + u16le(1) + u32le(channelCount) + u32le(0) + u32le(0) + u32le(1) +
                          u64le(start) + u64le(end) + u32le(static_cast<uint32_t>(counts.size())) +
                          counts);
}

std::string footerContent(uint64_t summaryStart, uint64_t summaryOffsetStart) {
  return u64le(summaryStart) + u64le(summaryOffsetStart) + u32le(0);
}

// A compression name other than the three known ones leaves the records as they are but still goes
// into the chunk, which gives tests an unsupported name to read.
std::string chunk(std::string_view records, std::string_view compression) {
  std::string packed;
  if (compression.empty()) {
    packed = std::string(records);
  } else if (compression == "zstd") {
    // The buffer gets the worst-case size first and is cut to the real size below, since
    // packed.size() becomes the length written in the chunk.
    packed.resize(ZSTD_compressBound(records.size()));
    size_t n = ZSTD_compress(packed.data(), packed.size(), records.data(), records.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    packed.resize(n);
  } else if (compression == "lz4") {
    packed.resize(LZ4F_compressFrameBound(records.size(), nullptr));
    size_t n =
        LZ4F_compressFrame(packed.data(), packed.size(), records.data(), records.size(), nullptr);
    if (LZ4F_isError(n)) throw std::runtime_error("lz4");
    packed.resize(n);
  } else {
    packed = std::string(records);
  }
  return record(0x06, u64le(1) + u64le(2) + u64le(records.size()) + u32le(0) + str(compression) +
                          u64le(packed.size()) + packed);
}

std::string file(std::string_view data, std::string_view summary) {
  std::string out = kMagic + header() + std::string(data) + record(0x0F, u32le(0));
  // Taken before the summary is appended, so it is the offset of its first byte; 0 says there is
  // none. With the default header and no data it is 8 + 21 + 13 = 42.
  const uint64_t summaryStart = summary.empty() ? 0 : out.size();
  out += summary;
  out += record(0x02, footerContent(summaryStart));
  return out + kMagic;
}

}  // namespace mcapb

namespace bagb {

std::string field(std::string_view name, std::string_view value) {
  std::string f = std::string(name) + "=" + std::string(value);
  return u32le(static_cast<uint32_t>(f.size())) + f;
}

std::string record(std::string_view header, std::string_view data) {
  return u32le(static_cast<uint32_t>(header.size())) + std::string(header) +
         u32le(static_cast<uint32_t>(data.size())) + std::string(data);
}

// Every value has a fixed width, so the record has the same size for any arguments; file below
// depends on that.
std::string bagHeader(uint64_t indexPos, uint32_t connCount, uint32_t chunkCount) {
  return record(field("op", "\x03") + field("index_pos", u64le(indexPos)) +
                    field("conn_count", u32le(connCount)) + field("chunk_count", u32le(chunkCount)),
                std::string(32, ' '));
}

std::string connection(uint32_t conn, std::string_view topic, std::string_view type,
                       std::string_view definition, std::string_view extraDataFields) {
  return record(field("op", "\x07") + field("conn", u32le(conn)) + field("topic", topic),
                field("topic", topic) + field("type", type) + field("md5sum", "abc") +
                    field("message_definition", definition) + std::string(extraDataFields));
}

std::string rosTime(uint32_t sec, uint32_t nsec) {
  return u32le(sec) + u32le(nsec);
}

// Each time is split into seconds and nanoseconds: 1500000000 becomes 1 and 500000000. The count
// field holds the number of pairs in the data, not the sum of messages.
std::string chunkInfo(uint64_t start, uint64_t end,
                      const std::vector<std::pair<uint32_t, uint32_t>>& counts) {
  std::string data;
  for (auto [conn, count] : counts)
    data += u32le(conn) + u32le(count);
  auto time = [](uint64_t ns) {
    return rosTime(static_cast<uint32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000));
  };
  return record(field("op", "\x06") + field("ver", u32le(1)) + field("chunk_pos", u64le(4117)) +
                    field("start_time", time(start)) + field("end_time", time(end)) +
                    field("count", u32le(static_cast<uint32_t>(counts.size()))),
                data);
}

std::string file(std::string_view data, std::string_view index) {
  // The index position is part of the header that comes before it, so a header with zeros is built
  // first just for its size. That is 109 bytes, which puts the index at 13 + 109 = 122 when data
  // is empty.
  const std::string probe = bagHeader(0, 0, 0);
  const uint64_t indexPos = kMagic.size() + probe.size() + data.size();
  return kMagic + bagHeader(indexPos, 0, 0) + std::string(data) + std::string(index);
}

}  // namespace bagb

// At the end k is 0, which readers take as the end of the stream; pos_ never passes the size, so
// the subtraction cannot wrap.
Result<size_t> PlainReader::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

Result<size_t> CountingStream::read(char* buf, size_t n) {
  if (failReadsFrom) {
    // Asks inner_ directly for the position, so the question is neither counted in seeks nor
    // refused by failSeeks.
    TW_ASSIGN_OR_RETURN(int64_t pos, inner_.seek(0, Whence::kCurrent));
    const auto at = static_cast<uint64_t>(pos);
    if (at >= *failReadsFrom) return Fail("read refused");
    // A read that starts before the limit is cut short at it. With a limit of 100, a read of 50 at
    // 80 asks for 20, and the next one fails.
    n = static_cast<size_t>(std::min<uint64_t>(n, *failReadsFrom - at));
  }
  auto r = inner_.read(buf, n);
  if (r.ok()) bytesRead += *r;
  return r;
}

Result<int64_t> CountingStream::seek(int64_t offset, Whence whence) {
  // Counted before the refusal, so failed attempts show up as well.
  ++seeks;
  if (failSeeks) return Fail("seek refused");
  return inner_.seek(offset, whence);
}

}  // namespace tarnwick::summary::testing
