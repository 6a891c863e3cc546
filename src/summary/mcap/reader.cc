/*
 * Opens an MCAP stream and, on request, builds a summary of it from the records near its end.
 * Opening lexes just the first record, which must be a Header, and notes where a seekable stream
 * ends. The summary step uses that length to find the footer content, checks and seeks to the
 * offset it gives, and lets a second, bounded lexer hand over records one by one until the footer.
 * Both steps share one stream; the second moves its position and does not put it back.
 */
#include "summary/mcap/reader.h"

#include <algorithm>
#include <limits>

#include "summary/mcap/errors.h"
#include "summary/stream_util.h"
#include "util/format.h"

namespace tarnwick::summary::mcap {
namespace {

// The Footer's content and the trailing magic.
constexpr size_t kTailLength = 20 + kMagic.size();

// At most this many bytes of an unexpected first record are listed in the error.
constexpr size_t kMaxListedBytes = 256;

Error notAHeaderError(std::string_view content) {
  // Clipped before the copy, so a huge first record costs at most 256 bytes of formatting.
  std::string_view shown(content.data(), std::min(content.size(), kMaxListedBytes));
  std::vector<uint8_t> bytes(shown.begin(), shown.end());
  std::string listed = sprintf("%v", bytes);
  // Goes in front of the listing's last character, which so stays last. Content of exactly 256
  // bytes is listed whole and gets no mark.
  if (content.size() > kMaxListedBytes) listed.insert(listed.size() - 1, " ...");
  return unexpectedTokenError(
      Error(sprintf("expected first record in MCAP to be a Header, found %s", listed)));
}

// Refuses a corrupt offset before any seek. Success also means summaryStart is below fileLength,
// which readInfo relies on when it subtracts the two as unsigned numbers.
Status seekToSummary(Seeker& seeker, uint64_t summaryStart, uint64_t fileLength) {
  // The seek takes a signed offset; a larger value would turn negative in the cast below.
  if (summaryStart > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(errorf("%w: %d > int64 max", Error::of(kInvalidOffset), summaryStart));
  }
  if (summaryStart >= fileLength) {
    return Fail(
        errorf("%w: %d past file end %d", Error::of(kInvalidOffset), summaryStart, fileLength));
  }
  TW_RETURN_IF_ERROR(seeker.seek(static_cast<int64_t>(summaryStart), Whence::kStart));
  return OkStatus();
}

// Decodes one summary record into info; records the summary does not report are skipped.
Status addSummaryRecord(Info& info, const Lexer::Token& token) {
  switch (token.opcode) {
    case kOpSchema: {
      auto s = parseSchema(token.content);
      if (!s.ok()) return Fail(errorf("failed to parse schema: %w", s.error()));
      // std::move is only a cast here: the ID is read for the key before the assignment empties
      // the record.
      info.Schemas[s->ID] = std::move(*s);
      return OkStatus();
    }
    case kOpChannel: {
      auto c = parseChannel(token.content);
      if (!c.ok()) return Fail(errorf("failed to parse channel info: %w", c.error()));
      info.Channels[c->ID] = std::move(*c);
      return OkStatus();
    }
    case kOpChunkIndex: {
      auto ci = parseChunkIndex(token.content);
      if (!ci.ok()) return Fail(errorf("failed to parse chunk index: %w", ci.error()));
      // Kept in record order for now; readInfo sorts the list once the footer is reached.
      info.ChunkIndexes.push_back(std::move(*ci));
      return OkStatus();
    }
    case kOpAttachmentIndex: {
      auto a = parseAttachmentIndex(token.content);
      if (!a.ok()) return Fail(errorf("failed to parse attachment index: %w", a.error()));
      info.AttachmentIndexes.push_back(std::move(*a));
      return OkStatus();
    }
    case kOpStatistics: {
      auto st = parseStatistics(token.content);
      if (!st.ok()) return Fail(errorf("failed to parse statistics: %w", st.error()));
      info.Statistics = std::move(*st);
      return OkStatus();
    }
    case kOpMetadataIndex: {
      auto m = parseMetadataIndex(token.content);
      if (!m.ok()) return Fail(errorf("failed to parse metadata index: %w", m.error()));
      info.MetadataIndexes.push_back(std::move(*m));
      return OkStatus();
    }
    default:
      return OkStatus();
  }
}

// A stream that cannot seek has no known extent and is read unbounded (its buffers still
// grow only as data arrives).
Result<std::optional<Extent>> seekableExtent(::tarnwick::Reader& stream) {
  auto* seeker = dynamic_cast<Seeker*>(&stream);
  if (seeker == nullptr) return std::optional<Extent>();
  TW_ASSIGN_OR_RETURN(Extent extent, extentOf(stream, *seeker));
  return std::optional<Extent>(extent);
}

}  // namespace

Reader::Reader(::tarnwick::Reader& stream, std::unique_ptr<Lexer> lexer, mcap::Header header,
               std::optional<uint64_t> streamLength)
    : stream_(stream),
      seeker_(dynamic_cast<Seeker*>(&stream)),
      streamLength_(streamLength),
      lexer_(std::move(lexer)),
      header_(std::move(header)) {}

Result<std::unique_ptr<Reader>> NewReader(::tarnwick::Reader& stream) {
  TW_ASSIGN_OR_RETURN(std::optional<Extent> extent, seekableExtent(stream));
  std::optional<uint64_t> available;
  std::optional<uint64_t> streamLength;
  if (extent) {
    // Counted from the current position, while streamLength is absolute: at position 100 of 1000
    // bytes, available is 900 and streamLength 1000.
    available = extent->end - extent->position;
    streamLength = extent->end;
  }
  TW_ASSIGN_OR_RETURN(auto lexer,
                      Lexer::create(stream, {.checkMagic = true, .emitChunks = true}, available));
  auto token = lexer->Next();
  if (!token.ok()) {
    return Fail(errorf("could not read MCAP header when opening reader: %w", token.error()));
  }
  if (token->opcode != kOpHeader) return Fail(notAHeaderError(token->content));
  TW_ASSIGN_OR_RETURN(auto header, parseHeader(token->content));
  // The constructor is private and open to this friend, but not to std::make_unique.
  return std::unique_ptr<Reader>(
      new Reader(stream, std::move(lexer), std::move(header), streamLength));
}

// Only a success is stored, so a call after a failure reads the stream again.
Result<const Info*> Reader::Info() {
  if (info_) return &*info_;
  if (seeker_ == nullptr) return Fail("cannot get info from non-seekable reader");
  // Written mcap::Info because plain Info names this method inside the class.
  TW_ASSIGN_OR_RETURN(mcap::Info info, readInfo(*seeker_));
  info_ = std::move(info);
  return &*info_;
}

Result<Info> Reader::readInfo(Seeker& seeker) {
  // The length measured by NewReader saves asking the stream again (a system call for a
  // file); a stream too short for the tail gets the seek from its end, and its own error.
  const bool lengthKnown =
      streamLength_ && *streamLength_ >= kTailLength &&
      *streamLength_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // With a known length of 1000 and a 28-byte tail this seeks to 972. The other branch casts
  // before negating, as negating the unsigned length would wrap.
  TW_ASSIGN_OR_RETURN(
      int64_t tailStart,
      lengthKnown ? seeker.seek(static_cast<int64_t>(*streamLength_ - kTailLength), Whence::kStart)
                  : seeker.seek(-static_cast<int64_t>(kTailLength), Whence::kEnd));
  // Worked out from the position the seek returned, so it holds for both branches.
  const uint64_t fileLength = static_cast<uint64_t>(tailStart) + kTailLength;
  char tail[kTailLength];
  auto read = readFull(stream_, tail, kTailLength);
  if (!read.ok()) return Fail(errorf("read error: %w", read.error()));
  std::string_view trailingMagic(tail + 20, kMagic.size());
  // Checked before the footer is parsed, so a cut-off file reports bad magic instead of offsets
  // made of stray bytes.
  if (trailingMagic != kMagic) return Fail(badMagicError("end", trailingMagic));
  auto footer = parseFooter(std::string_view(tail, 20));
  if (!footer.ok()) return Fail(errorf("failed to parse footer: %w", footer.error()));

  mcap::Info info;
  info.Header = header_;
  info.Footer = *footer;
  // Zero means there is no summary, and the result carries just the Header and Footer. Without
  // this return, 0 would pass the range checks and the leading magic would be lexed as records.
  if (footer->SummaryStart == 0) return info;

  auto seeked = seekToSummary(seeker, footer->SummaryStart, fileLength);
  if (!seeked.ok()) return Fail(errorf("failed to seek to summary start: %w", seeked.error()));
  // Created after the seek, so that buffering starts at the summary, and declared before the
  // lexer, so that it outlives it.
  BufferedReader buffered(stream_);
  // No magic stands at the summary's start, so none is checked. With 1000 bytes and a summary at
  // 900, the lexer is bounded to 100 bytes, footer and trailing magic included.
  TW_ASSIGN_OR_RETURN(auto lexer,
                      Lexer::create(buffered, {.checkMagic = false, .emitChunks = false},
                                    fileLength - footer->SummaryStart));
  lexer->reserve(BufferedReader::kSize);
  for (;;) {
    auto token = lexer->Next();
    if (!token.ok()) return Fail(errorf("failed to get next token: %w", token.error()));
    // The only normal way out of the loop. A lexer or decoder error fails the whole call, and the
    // partly filled info is dropped.
    if (token->opcode == kOpFooter) break;
    TW_RETURN_IF_ERROR(addSummaryRecord(info, *token));
  }
  const auto byOffset = [](const ChunkIndex& a, const ChunkIndex& b) {
    return a.ChunkStartOffset < b.ChunkStartOffset;
  };
  // Writers emit them in order; sorting then would only cost a scratch buffer.
  if (!std::is_sorted(info.ChunkIndexes.begin(), info.ChunkIndexes.end(), byOffset)) {
    // Stable, so chunk indexes with equal offsets keep their record order; offsets 500, 100, 300
    // become 100, 300, 500.
    std::stable_sort(info.ChunkIndexes.begin(), info.ChunkIndexes.end(), byOffset);
  }
  return info;
}

}  // namespace tarnwick::summary::mcap
