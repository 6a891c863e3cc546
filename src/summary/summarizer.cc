#include "summary/summarizer.h"

#include <algorithm>
#include <array>
#include <span>

#include "summary/mcap/reader.h"
#include "summary/rosbag/reader.h"
#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary {
namespace {

// As long as the longer of the two magics.
constexpr size_t kDetectLength = 13;

void sortTopics(std::vector<Topic>& topics) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(topics.begin(), topics.end(),
            [](const Topic& a, const Topic& b) { return a.Name < b.Name; });
}

Result<Summary> summarizeMCAP(ReadSeekCloser& stream) {
  auto reader = mcap::NewReader(stream);
  if (!reader.ok()) return Fail(errorf("failed to build reader: %w", reader.error()));
  auto infoResult = (*reader)->Info();
  if (!infoResult.ok()) return Fail(errorf("failed to read info: %w", infoResult.error()));
  const mcap::Info* info = *infoResult;
  if (!info->Statistics) return Fail("input contains no statistics");
  Summary s;
  s.MessageStartTime = info->Statistics->MessageStartTime;
  s.MessageEndTime = info->Statistics->MessageEndTime;
  s.ChannelCount = info->Statistics->ChannelCount;
  for (const auto& [id, channel] : info->Channels) {
    Topic t{channel.Topic, channel.MessageEncoding, "", "", ""};
    auto schema = info->Schemas.find(channel.SchemaID);
    if (schema != info->Schemas.end()) {
      t.SchemaEncoding = schema->second.Encoding;
      t.SchemaName = schema->second.Name;
      t.SchemaData = schema->second.Data;
    } else if (channel.SchemaID != 0) {
      return Fail(errorf(
          "MCAP contains a channel record with schema ID %d but no corresponding schema record",
          channel.SchemaID));
    }
    s.Topics.push_back(std::move(t));
  }
  sortTopics(s.Topics);
  return s;
}

Result<Summary> summarizeBag(ReadSeekCloser& stream) {
  auto reader = rosbag::NewReader(stream);
  if (!reader.ok()) return Fail(errorf("failed to construct bag reader: %w", reader.error()));
  auto info = (*reader)->Info();
  if (!info.ok()) return Fail(errorf("failed to read bag info: %w", info.error()));
  Summary s;
  s.MessageStartTime = info->MessageStartTime;
  s.MessageEndTime = info->MessageEndTime;
  s.ChannelCount = static_cast<uint32_t>(info->Connections.size());
  for (auto& [id, conn] : info->Connections) {
    s.Topics.push_back(Topic{std::move(conn.Topic), "ros1", "ros1msg", std::move(conn.Data.Type),
                             std::move(conn.Data.MessageDefinition)});
  }
  sortTopics(s.Topics);
  return s;
}

// Seek and read failures are returned as they are.
Status checkTrailingMcapMagic(ReadSeekCloser& stream) {
  auto pos = stream.seek(-static_cast<int64_t>(mcap::kMagic.size()), Whence::kEnd);
  if (!pos.ok()) return Fail(pos.error());
  char tail[mcap::kMagic.size()];
  TW_RETURN_IF_ERROR(readFull(stream, tail, sizeof tail));
  if (std::string_view(tail, sizeof tail) != mcap::kMagic) {
    return Fail(Error::of(kInvalidTrailingMagic));
  }
  return OkStatus();
}

}  // namespace

Result<Summary> SummarizeInput(ReadSeekCloser& stream) {
  std::array<char, kDetectLength> magic{};
  auto got = readUpTo(stream, magic.data(), magic.size());
  if (!got.ok()) return Fail(errorf("failed to read magic: %w", got.error()));
  if (*got == 0) return Fail(errorf("failed to read magic: %w", Error::of(kEOF)));
  auto start = stream.seek(0, Whence::kStart);
  if (!start.ok()) return Fail(errorf("failed to seek to start: %w", start.error()));
  const std::string_view detected(magic.data(), magic.size());
  if (detected.starts_with(mcap::kMagic)) {
    auto summary = summarizeMCAP(stream);
    if (summary.ok()) return summary;
    auto trailing = checkTrailingMcapMagic(stream);
    if (!trailing.ok()) return Fail(trailing.error());
    return Fail(summary.error());
  }
  if (detected == rosbag::kMagic) return summarizeBag(stream);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(magic.data()),
                                       magic.size());
  return Fail(errorf("unrecognized magic bytes: 0x%x", bytes));
}

}  // namespace tarnwick::summary
