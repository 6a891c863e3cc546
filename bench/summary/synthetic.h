// Writers of large, structurally valid MCAP and ROS bag files for the benchmarks: many
// 1 MiB chunks of message data plus a complete summary (MCAP) or index (bag). They are
// generated in a scratch folder on demand and never committed.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::summary::bench {

// Both return the offset where the summary section (MCAP) or the index (bag) starts.
uint64_t writeSyntheticMcap(const std::string& path, uint64_t targetBytes);
uint64_t writeSyntheticBag(const std::string& path, uint64_t targetBytes);

}  // namespace tarnwick::summary::bench
