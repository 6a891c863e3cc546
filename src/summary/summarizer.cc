#include "summary/summarizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "summary/mcap/reader.h"
#include "summary/rosbag/reader.h"
#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary {
namespace {

// As long as the longer of the two magics.
constexpr size_t kDetectLength = 13;
// What the first read asks for: the magic and the length field that follows it in either
// format (an MCAP record frame ends at byte 17, a bag header record's header length at
// byte 17), which the format reader reads next anyway. It is served again from memory.
constexpr size_t kFirstReadLength = 17;

// Reads up to n bytes; a failure after the detection bytes arrived ends the read early
// (the format reader meets it again), a failure before them is returned.
Result<size_t> readHead(ReadSeekCloser& stream, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto res = stream.read(buf + got, n - got);
    if (!res.ok()) {
      if (got >= kDetectLength) break;
      return Fail(res.error());
    }
    if (*res == 0) break;
    got += *res;
  }
  return got;
}

// The stream as the format readers see it: the bytes already read to recognise the
// format are served again from memory instead of being read a second time, and a seek
// back into them does not move the stream (for a stored object, each move of the stream
// is a request of its own). The stream is moved to the readers' position only when they
// read past those bytes from elsewhere.
class ReplayStream final : public ReadSeekCloser {
 public:
  // stream has just yielded prefix, its first bytes.
  ReplayStream(ReadSeekCloser& stream, std::string_view prefix)
      : stream_(stream), prefix_(prefix), streamPos_(static_cast<int64_t>(prefix.size())) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ < prefixEnd()) {
      const size_t k = std::min(n, prefix_.size() - static_cast<size_t>(pos_));
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += static_cast<int64_t>(k);
      return k;
    }
    if (streamPos_ != pos_) {
      TW_ASSIGN_OR_RETURN(streamPos_, stream_.seek(pos_, Whence::kStart));
    }
    TW_ASSIGN_OR_RETURN(size_t got, stream_.read(buf, n));
    pos_ += static_cast<int64_t>(got);
    streamPos_ = pos_;
    return got;
  }

  Result<int64_t> seek(int64_t offset, Whence whence) override {
    if (whence == Whence::kCurrent) {
      offset += pos_;
      whence = Whence::kStart;
    }
    if (whence == Whence::kStart && offset >= 0 && offset <= prefixEnd()) {
      pos_ = offset;
      return pos_;
    }
    TW_ASSIGN_OR_RETURN(int64_t at, stream_.seek(offset, whence));
    pos_ = streamPos_ = at;
    return at;
  }

  std::optional<int64_t> remainingBytes() const override {
    std::optional<int64_t> left = stream_.remainingBytes();
    if (!left) return std::nullopt;
    return std::max<int64_t>(0, streamPos_ + *left - pos_);
  }

  // The caller of SummarizeInput owns the stream.
  Status close() override { return OkStatus(); }

 private:
  int64_t prefixEnd() const { return static_cast<int64_t>(prefix_.size()); }

  ReadSeekCloser& stream_;
  std::string_view prefix_;
  int64_t pos_ = 0;    // the readers' position
  int64_t streamPos_;  // the stream's own position
};

// Topics in ascending byte order of their names; equal names keep the order they came in.
template <class Source, class MakeTopic>
std::vector<Topic> sortedTopics(std::vector<std::pair<std::string_view, Source>>& byName,
                                MakeTopic makeTopic) {
  std::stable_sort(byName.begin(), byName.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Topic> topics;
  topics.reserve(byName.size());
  for (auto& entry : byName)
    topics.push_back(makeTopic(entry.second));
  return topics;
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
  struct Source {
    const mcap::Channel* channel;
    const mcap::Schema* schema;  // null for schema ID 0
  };
  std::vector<std::pair<std::string_view, Source>> byName;
  byName.reserve(info->Channels.size());
  for (const auto& [id, channel] : info->Channels) {
    auto schema = info->Schemas.find(channel.SchemaID);
    if (schema != info->Schemas.end()) {
      byName.push_back({channel.Topic, {&channel, &schema->second}});
    } else if (channel.SchemaID != 0) {
      return Fail(errorf(
          "MCAP contains a channel record with schema ID %d but no corresponding schema record",
          channel.SchemaID));
    } else {
      byName.push_back({channel.Topic, {&channel, nullptr}});
    }
  }
  s.Topics = sortedTopics(byName, [](const Source& src) {
    if (src.schema == nullptr) {
      return Topic{src.channel->Topic, src.channel->MessageEncoding, "", "", ""};
    }
    return Topic{src.channel->Topic, src.channel->MessageEncoding, src.schema->Encoding,
                 src.schema->Name, src.schema->Data};
  });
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
  std::vector<std::pair<std::string_view, rosbag::Connection*>> byName;
  byName.reserve(info->Connections.size());
  for (auto& [id, conn] : info->Connections)
    byName.emplace_back(conn.Topic, &conn);
  s.Topics = sortedTopics(byName, [](rosbag::Connection* conn) {
    return Topic{std::move(conn->Topic), "ros1", "ros1msg", std::move(conn->Data.Type),
                 std::move(conn->Data.MessageDefinition)};
  });
  return s;
}

// Seek and read failures are returned as they are.
Status checkTrailingMcapMagic(ReadSeekCloser& stream) {
  TW_RETURN_IF_ERROR(stream.seek(-static_cast<int64_t>(mcap::kMagic.size()), Whence::kEnd));
  char tail[mcap::kMagic.size()];
  TW_RETURN_IF_ERROR(readFull(stream, tail, sizeof tail));
  if (std::string_view(tail, sizeof tail) != mcap::kMagic) {
    return Fail(Error::of(kInvalidTrailingMagic));
  }
  return OkStatus();
}

}  // namespace

Result<Summary> SummarizeInput(ReadSeekCloser& stream) {
  std::array<char, kFirstReadLength> magic{};
  auto got = readHead(stream, magic.data(), magic.size());
  if (!got.ok()) return Fail(errorf("failed to read magic: %w", got.error()));
  if (*got == 0) return Fail(errorf("failed to read magic: %w", Error::of(kEOF)));
  const std::string_view detected(magic.data(), kDetectLength);
  ReplayStream replay(stream, std::string_view(magic.data(), *got));
  if (detected.starts_with(mcap::kMagic)) {
    auto summary = summarizeMCAP(replay);
    if (summary.ok()) return summary;
    TW_RETURN_IF_ERROR(checkTrailingMcapMagic(stream));
    return Fail(summary.error());
  }
  if (detected == rosbag::kMagic) return summarizeBag(replay);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(magic.data()),
                                       kDetectLength);
  return Fail(errorf("unrecognized magic bytes: 0x%x", bytes));
}

}  // namespace tarnwick::summary
