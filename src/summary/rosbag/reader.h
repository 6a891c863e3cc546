// The ROS bag 2.0 index reader: NewReader checks the magic; Info reads the bag header
// and then the index at its end (connections and chunk infos), never the chunks, so the
// cost does not grow with the message data. Every length is held against the bytes left
// in the file before anything is read. A Reader is used by one thread at a time and
// does not own or close its stream.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "summary/rosbag/records.h"
#include "util/io.h"

namespace tarnwick::summary::rosbag {

inline constexpr std::string_view kMagic{"#ROSBAG V2.0\n"};

struct Info {
  uint64_t MessageStartTime = 0;  // nanoseconds; 0 without chunk infos
  uint64_t MessageEndTime = 0;
  uint64_t MessageCount = 0;  // the sum of the chunk infos' per-connection counts
  std::vector<ChunkInfo> ChunkInfos;
  std::map<uint32_t, Connection> Connections;  // a later record replaces an earlier one
};

class Reader {
 public:
  friend Result<std::unique_ptr<Reader>> NewReader(::tarnwick::Reader& stream);

  // Repositions the stream itself; needs a seekable stream.
  Result<rosbag::Info> Info();

 private:
  explicit Reader(::tarnwick::Reader& stream)
      : stream_(stream), seeker_(dynamic_cast<Seeker*>(&stream)) {}
  // Reads the index records from the stream's position; it holds `available` bytes.
  Status readIndex(rosbag::Info& info, uint64_t available);

  ::tarnwick::Reader& stream_;
  Seeker* seeker_;  // null when the stream cannot seek
};

// Reads the 13 magic bytes from the stream's current position.
Result<std::unique_ptr<Reader>> NewReader(::tarnwick::Reader& stream);

}  // namespace tarnwick::summary::rosbag
