// Summary and Topic: what the agent knows of a recording without reading its messages
// (time range, channel count, topics with their encodings and schemas). Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::summary {

struct Topic {
  std::string Name;
  std::string MessageEncoding;
  std::string SchemaEncoding;
  std::string SchemaName;
  std::string SchemaData;  // raw schema bytes; empty (never absent) without a schema

  bool operator==(const Topic&) const = default;
};

struct Summary {
  uint64_t MessageStartTime = 0;  // nanoseconds since the Unix epoch
  uint64_t MessageEndTime = 0;
  uint32_t ChannelCount = 0;
  std::vector<Topic> Topics;  // ordered by Name in byte order

  bool operator==(const Summary&) const = default;
};

}  // namespace tarnwick::summary
