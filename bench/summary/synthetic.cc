/*
 * Builds MCAP and bag files byte by byte, without the real writer libraries. Small helpers turn
 * integers, strings and records into byte strings, and File writes them while counting the offset.
 * Each writer prepares one chunk body of just under 1 MiB in memory and writes it repeatedly until
 * the target size is near, collecting an index entry per chunk as it goes. The entries follow the
 * last chunk, and the offset where that closing part begins is both stored in the file and
 * returned.
 */
#include "synthetic.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tarnwick::summary::bench {
namespace {

// Upper limit for a chunk's contents, and also the room the writers require below the target size
// before they add another chunk.
constexpr uint64_t kChunkBytes = 1 << 20;
// Nanoseconds: rosTime() splits it into 1,700,000,000 seconds and 0 nanoseconds.
constexpr uint64_t kT0 = 1700000000000000000ull;

// This and the two helpers below copy the integer's bytes as they lie in memory, so the output is
// little-endian on a little-endian host.
std::string u16le(uint16_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 2);
}
std::string u32le(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string u64le(uint64_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}

// Owns the handle and closes it on destruction, also when a write throws. pos() is the number of
// bytes written so far, which equals the file offset because nothing here seeks; the index entries
// rely on that.
class File {
 public:
  explicit File(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (!f_) throw std::runtime_error("cannot create " + path);
  }
  ~File() { std::fclose(f_); }
  void write(std::string_view b) {
    if (std::fwrite(b.data(), 1, b.size(), f_) != b.size()) throw std::runtime_error("write");
    pos_ += b.size();
  }
  uint64_t pos() const { return pos_; }

 private:
  FILE* f_;
  uint64_t pos_ = 0;
};

// Bytes that look like sensor data rather than a run of one value.
std::string payload(size_t n) {
  std::string s(n, '\0');
  // The fixed seed makes every run produce the same bytes. It must not be zero, since shifts and
  // xors would then yield zeros forever.
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

namespace mcap {

// Four bytes of length, then the text; an empty string still takes four bytes.
std::string str(std::string_view s) {
  return u32le(static_cast<uint32_t>(s.size())) + std::string(s);
}
// One byte of opcode and eight of length come before the content, so a record is 9 bytes longer
// than what it holds.
std::string record(uint8_t op, std::string_view content) {
  return std::string(1, static_cast<char>(op)) + u64le(content.size()) + std::string(content);
}

}  // namespace mcap

namespace bag {

// The length covers the name, the '=' and the value: field("op", "\x07") is a length of 4 followed
// by "op=" and one byte.
std::string field(std::string_view name, std::string_view value) {
  std::string f = std::string(name) + "=" + std::string(value);
  return u32le(static_cast<uint32_t>(f.size())) + f;
}
std::string record(std::string_view header, std::string_view data) {
  return u32le(static_cast<uint32_t>(header.size())) + std::string(header) +
         u32le(static_cast<uint32_t>(data.size())) + std::string(data);
}
// Seconds and the remaining nanoseconds, four bytes each.
std::string rosTime(uint64_t ns) {
  return u32le(static_cast<uint32_t>(ns / 1000000000)) +
         u32le(static_cast<uint32_t>(ns % 1000000000));
}

}  // namespace bag

}  // namespace

uint64_t writeSyntheticMcap(const std::string& path, uint64_t targetBytes) {
  using namespace mcap;
  File f(path);
  // The length is explicit and must match the literal; the same 8 bytes open and close the file.
  f.write(std::string("\x89MCAP0\r\n", 8));
  f.write(record(0x01, str("") + str("synthetic")));
  const std::string schema =
      record(0x03, u16le(1) + str("bench.Blob") + str("jsonschema") + str("{\"type\":\"object\"}"));
  std::string channels;
  for (uint16_t c = 1; c <= 4; ++c) {
    channels += record(
        0x04, u16le(c) + u16le(1) + str("/sensor_" + std::to_string(c)) + str("json") + u32le(0));
  }
  f.write(schema + channels);
  // One chunk's records: 16 messages of 64 KiB, uncompressed.
  const std::string data = payload(64 * 1024 - 64);
  std::string records;
  // 31 is what a message adds to its payload: 9 bytes of record prefix plus 22 of channel,
  // sequence and two times. Each message is thus 65,503 bytes; 16 make 1,048,048, and a 17th would
  // pass 1 MiB. The statistics record below counts on these 16.
  for (uint32_t i = 0; records.size() + data.size() + 31 < kChunkBytes; ++i) {
    records += record(0x05, u16le(static_cast<uint16_t>(1 + i % 4)) + u32le(i) + u64le(kT0 + i) +
                                u64le(kT0 + i) + data);
  }
  std::string indexes;
  uint64_t chunks = 0;
  // Stops before a chunk could overshoot the target. A 10 MiB target gets 10 chunks, while one
  // below 1 MiB gets none and still ends up with a summary.
  while (f.pos() + kChunkBytes < targetBytes) {
    const uint64_t start = f.pos();
    const uint64_t t = kT0 + chunks * 1000000;
    // The empty string names no compression, so the uncompressed size and the length of the stored
    // records are the same number. Each chunk repeats the same records; only the times in its
    // header move on, by 1 ms.
    const std::string chunk =
        record(0x06, u64le(t) + u64le(t + 999) + u64le(records.size()) + u32le(0) + str("") +
                         u64le(records.size()) + records);
    f.write(chunk);
    // Refers to the whole chunk record, prefix included, by its offset and length. start therefore
    // has to be taken before the chunk is written.
    indexes +=
        record(0x08, u64le(t) + u64le(t + 999) + u64le(start) + u64le(chunk.size()) + u32le(0) +
                         u64le(0) + str("") + u64le(records.size()) + u64le(records.size()));
    ++chunks;
  }
  f.write(record(0x0F, u32le(0)));
  // Taken after the record that ends the data section, so that the footer points at the first
  // summary record.
  const uint64_t summaryStart = f.pos();
  const std::string stats = record(0x0B, u64le(chunks * 16) + u16le(1) + u32le(4) + u32le(0) +
                                             u32le(0) + u32le(static_cast<uint32_t>(chunks)) +
                                             u64le(kT0) + u64le(kT0 + chunks * 1000000) + u32le(0));
  // Schema and channels are repeated here so that a reader can learn them from the summary without
  // opening the data section.
  f.write(schema + channels + stats + indexes);
  f.write(record(0x02, u64le(summaryStart) + u64le(0) + u32le(0)));
  f.write(std::string("\x89MCAP0\r\n", 8));
  return summaryStart;
}

uint64_t writeSyntheticBag(const std::string& path, uint64_t targetBytes) {
  using namespace bag;
  const uint32_t kConnections = 4;
  std::string connections;
  for (uint32_t c = 0; c < kConnections; ++c) {
    const std::string topic = "/sensor_" + std::to_string(c);
    // These records are used twice, at the start of the chunk data and again in the index at the
    // end of the file.
    connections += record(field("op", "\x07") + field("conn", u32le(c)) + field("topic", topic),
                          field("topic", topic) + field("type", "std_msgs/String") +
                              field("md5sum", "992ce8a1687cec8c8bd883ec73ca41d1") +
                              field("message_definition", "string data\n"));
  }
  // One chunk's data: the connections, then 16 messages of 64 KiB.
  const std::string data = payload(64 * 1024 - 64);
  std::string chunkData = connections;
  for (uint32_t i = 0; chunkData.size() + data.size() + 64 < kChunkBytes; ++i) {
    chunkData += record(field("op", "\x02") + field("conn", u32le(i % kConnections)) +
                            field("time", rosTime(kT0 + i)),
                        data);
  }
  uint64_t headerAt = 0;
  uint64_t indexPos = 0;
  uint32_t chunks = 0;
  {
    // The block closes the file, and so flushes it, before it is opened again by path to fill in
    // the header.
    File f(path);
    f.write("#ROSBAG V2.0\n");
    headerAt = f.pos();
    // Holds the place of a record whose index position and chunk count are known only after the
    // last chunk. Its size must not change later, as the chunk offsets recorded below count from
    // the start of the file.
    f.write(std::string(4096, '\0'));  // the bag header, rewritten below
    std::string chunkInfos;
    while (f.pos() + kChunkBytes < targetBytes) {
      const uint64_t pos = f.pos();
      f.write(record(field("op", "\x05") + field("compression", "none") +
                         field("size", u32le(static_cast<uint32_t>(chunkData.size()))),
                     chunkData));
      // Widened before multiplying: in 32 bits the product would overflow from chunk 4,295 on.
      const uint64_t t = kT0 + uint64_t{chunks} * 1000000;
      std::string counts;
      for (uint32_t c = 0; c < kConnections; ++c)
        counts += u32le(c) + u32le(4);
      chunkInfos +=
          record(field("op", "\x06") + field("ver", u32le(1)) + field("chunk_pos", u64le(pos)) +
                     field("start_time", rosTime(t)) + field("end_time", rosTime(t + 999)) +
                     field("count", u32le(kConnections)),
                 counts);
      ++chunks;
    }
    indexPos = f.pos();
    f.write(connections + chunkInfos);
  }
  // The real writer pads its bag header record to 4096 bytes so it can rewrite it.
  std::string header = field("op", "\x03") + field("index_pos", u64le(indexPos)) +
                       field("conn_count", u32le(kConnections)) +
                       field("chunk_count", u32le(chunks));
  // The 8 bytes are the two length prefixes that record() adds. With the 69-byte header the
  // padding is 4,019, and 4 + 69 + 4 + 4,019 fills the 4,096 reserved bytes exactly.
  std::string padded = record(header, std::string(4096 - 8 - header.size(), ' '));
  // This mode updates the file in place; "wb" would empty it.
  FILE* raw = std::fopen(path.c_str(), "r+b");
  if (!raw) throw std::runtime_error("reopen " + path);
  std::fseek(raw, static_cast<long>(headerAt), SEEK_SET);
  std::fwrite(padded.data(), 1, padded.size(), raw);
  std::fclose(raw);
  return indexPos;
}

}  // namespace tarnwick::summary::bench
