// libFuzzer target: the ROS bag index reader on arbitrary bytes, and the record parsers
// on the same bytes taken as one record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "summary/rosbag/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  tarnwick::BufReadSeekCloser stream(bytes);
  auto reader = tarnwick::summary::rosbag::NewReader(stream);
  if (reader.ok()) {
    auto info = (*reader)->Info();
    (void)info.ok();
  }
  namespace rb = tarnwick::summary::rosbag;
  (void)rb::ParseBagHeader(bytes).ok();
  (void)rb::ParseConnection(bytes).ok();
  (void)rb::ParseChunkInfo(bytes).ok();
  (void)rb::GetHeaderValue(bytes, "op").ok();
  tarnwick::BufReadSeekCloser recordStream(bytes);
  (void)rb::ReadRecord(recordStream).ok();
  return 0;
}
