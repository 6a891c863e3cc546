/*
 * Turns a byte stream into tokens by reading nine-byte frames from whatever current_ points at:
 * the outer stream, or the records of one open chunk. When Next meets a chunk it has to open,
 * openChunk reads the chunk's leading fields and startDecoder redirects current_; once the inside
 * runs out, closeChunk points it back and the same loop goes on. Nesting is therefore one flag,
 * inChunk_, and not a stack. When the input's size is known, outer reads go through bounded_, so
 * that available() can tell how much is left before a length is believed.
 */
#include "summary/mcap/lexer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "summary/mcap/errors.h"
#include "summary/mcap/records.h"
#include "util/format.h"

namespace tarnwick::summary::mcap {
namespace {

constexpr size_t kFrameLength = 9;                  // opcode and u64 content length
// Compared with >=, so the longest content accepted is 2147483646 bytes.
constexpr uint64_t kMaxContentLength = 2147483647;  // lengths from here on are refused
constexpr size_t kChunkFixedLength = 32;            // times, sizes, CRC, compression length
// The name shares the 32-byte scratch_ with the u64 records length behind it: 24 + 8 = 32.
constexpr size_t kMaxCompressionName = 24;          // what the scratch buffer leaves for it

}  // namespace

// Members are initialised in the order of their declaration: bounded_ and isBounded_ must stay
// ahead of outer_, and outer_ ahead of current_, which takes its address. With a known size,
// outer_ refers to a member of this same object, so a Lexer must not be moved or copied.
Lexer::Lexer(Reader& stream, Options options, std::optional<uint64_t> available)
    : isBounded_(available.has_value()),
      outer_(isBounded_ ? static_cast<Reader&>(bounded_) : stream),
      options_(options) {
  if (available) bounded_.reset(&stream, *available);
}

std::optional<uint64_t> Lexer::available() const {
  if (!inChunk_) {
    if (!isBounded_) return std::nullopt;
    return bounded_.remaining();
  }
  // An uncompressed chunk is read straight from chunkRecords_, so its remainder is exact.
  if (current_ == &chunkRecords_) return chunkRecords_.remaining();
  return std::nullopt;
}

Result<std::unique_ptr<Lexer>> Lexer::create(Reader& stream, Options options,
                                             std::optional<uint64_t> available) {
  std::unique_ptr<Lexer> lexer(new Lexer(stream, options, available));
  if (!options.checkMagic) return lexer;
  char magic[kMagic.size()];
  // Read through outer_, so the magic counts against the bound: of 100 available bytes, 92 are
  // left for records. A shorter input gives a shorter view, which cannot equal the magic.
  TW_ASSIGN_OR_RETURN(size_t got, readUpTo(lexer->outer_, magic, sizeof magic));
  std::string_view found(magic, got);
  if (found != kMagic) return Fail(badMagicError("start", found));
  return lexer;
}

Status Lexer::closeChunk() {
  // Whatever the decoder left of the chunk's records is dropped, so that it is not
  // mistaken for the records that follow the chunk.
  TW_RETURN_IF_ERROR(discard(chunkRecords_, chunkRecords_.remaining()));
  // The discard worked on the stored bytes and not on the decoded ones, so outer_ now stands
  // behind the chunk's records whichever decoder was used.
  current_ = &outer_;
  inChunk_ = false;
  return OkStatus();
}

Status Lexer::openChunk(uint64_t recordLength) {
  if (inChunk_) return Fail("detected nested chunk");
  TW_ASSIGN_OR_RETURN(size_t got, readUpTo(outer_, scratch_.data(), kChunkFixedLength));
  if (got == 0) return Fail(Error::of(kEOF));
  if (got < kChunkFixedLength) return Fail(truncatedRecordError(kOpChunk, got, recordLength));
  // The two times fill bytes 0 to 15, the uncompressed size starts at 16, the CRC (not looked at)
  // at 24 and the name's length at 28.
  const uint64_t uncompressedSize = loadU64(scratch_.data() + 16);
  const uint32_t nameLength = loadU32(scratch_.data() + 28);
  if (nameLength > kMaxCompressionName) {
    return Fail(errorf("chunk compression name of %d bytes is longer than %d bytes", nameLength,
                       kMaxCompressionName));
  }
  // The next read overwrites scratch_, so both values above must be loaded by now. For "zstd" it
  // takes 12 bytes: the name in 0 to 3, the records length in 4 to 11.
  const size_t want = nameLength + 8;
  auto rest = readUpTo(outer_, scratch_.data(), want);
  if (!rest.ok()) return Fail(errorf("failed to read compression from chunk: %w", rest.error()));
  if (*rest < want) {
    return Fail(truncatedRecordError(kOpChunk, kChunkFixedLength + *rest, recordLength));
  }
  const std::string compression(scratch_.data(), nameLength);
  const uint64_t recordsLength = loadU64(scratch_.data() + nameLength);
  // inChunk_ is still false here, so available() answers for the outer stream.
  if (auto left = available(); left && recordsLength > *left) {
    return Fail(Error(sprintf("chunk records of %d bytes exceed the %d bytes left in the file",
                              recordsLength, *left),
                      kLimitExceeded));
  }
  // Must precede startDecoder, which hands chunkRecords_ to the decoder as its source.
  chunkRecords_.reset(&outer_, recordsLength);
  TW_RETURN_IF_ERROR(startDecoder(compression, recordsLength, uncompressedSize));
  // Set last: when startDecoder fails, current_ and inChunk_ both still describe the outer level.
  inChunk_ = true;
  return OkStatus();
}

Status Lexer::startDecoder(std::string_view compression, uint64_t compressedSize,
                           uint64_t uncompressedSize) {
  if (compression.empty()) {
    current_ = &chunkRecords_;
    return OkStatus();
  }
  if (compression != "zstd" && compression != "lz4") {
    return Fail(errorf("unsupported compression: %s", compression));
  }
  // Both factors are far below 2^32, so neither product nor sum can overflow.
  const uint64_t byRatio = std::min(compressedSize, kMaxUncompressedTotal) * kMaxCompressionRatio;
  // A chunk of 1000 bytes may declare 64000; if earlier chunks declared 67100000 of the 67108864
  // in all, only 8864. The check below keeps uncompressedTotal_ within the total, so the
  // subtraction cannot wrap.
  const uint64_t limit = std::min(byRatio, kMaxUncompressedTotal - uncompressedTotal_);
  if (uncompressedSize > limit) {
    return Fail(Error(sprintf("chunk declares %d bytes uncompressed from %d bytes, beyond the "
                              "limit of %d (at most 1:%d and %d bytes in all)",
                              uncompressedSize, compressedSize, limit, kMaxCompressionRatio,
                              kMaxUncompressedTotal),
                      kLimitExceeded));
  }
  uncompressedTotal_ += uncompressedSize;
  Reader* decoder = nullptr;
  if (compression == "zstd") {
    // Decoders are made on first use and reset for each later chunk.
    if (!zstd_) zstd_ = std::make_unique<ZstdReader>();
    TW_RETURN_IF_ERROR(zstd_->reset(&chunkRecords_, uncompressedSize));
    decoder = zstd_.get();
  } else {
    if (!lz4_) lz4_ = std::make_unique<Lz4FrameReader>();
    TW_RETURN_IF_ERROR(lz4_->reset(&chunkRecords_));
    decoder = lz4_.get();
  }
  // The LZ4 reader is not told the declared size, so this cut is what holds its output to it.
  uncompressed_.reset(decoder, uncompressedSize);
  current_ = &uncompressed_;
  return OkStatus();
}

Result<Lexer::Token> Lexer::Next() {
  for (;;) {
    char frame[kFrameLength];
    TW_ASSIGN_OR_RETURN(size_t got, readUpTo(*current_, frame, kFrameLength));
    // Inside a chunk a short frame, empty or partial, just means that its records are used up.
    if (got < kFrameLength) {
      if (inChunk_) {
        TW_RETURN_IF_ERROR(closeChunk());
        continue;
      }
      // The trailing magic is one byte shorter than a frame, so at the end of a file it arrives
      // here as a short read.
      if (got == 0 || std::string_view(frame, got) == kMagic) return Fail(Error::of(kEOF));
      return Fail(truncatedRecordError(static_cast<uint8_t>(frame[0]), got, std::nullopt));
    }
    const auto opcode = static_cast<uint8_t>(frame[0]);
    const uint64_t length = loadU64(frame + 1);
    const std::optional<uint64_t> left = available();
    if (opcode == kOpChunk && !options_.emitChunks) {
      if (left && length > *left) return Fail(truncatedRecordError(opcode, *left, length));
      TW_RETURN_IF_ERROR(openChunk(length));
      continue;
    }
    // Handled ahead of the content length ceiling: an attachment is never held in memory, so it
    // may be longer than that.
    if (opcode == kOpAttachment) {
      if (left && length > *left) {
        return Fail(errorf("failed to consume unhandled attachment data: %w", Error::of(kEOF)));
      }
      auto dropped = discard(*current_, length);
      if (!dropped.ok()) {
        return Fail(errorf("failed to consume unhandled attachment data: %w", dropped.error()));
      }
      // Catches a stream whose size was unknown, or that ended sooner than stated.
      if (*dropped < length) {
        return Fail(errorf("failed to consume unhandled attachment data: %w", Error::of(kEOF)));
      }
      continue;
    }
    if (length >= kMaxContentLength) {
      return Fail(errorf("failed to allocate %d bytes for %s token: %w", length, opcodeName(opcode),
                         Error::of(kLengthOutOfRange)));
    }
    // Refused before reading: the bytes are not there, whatever the record claims.
    if (left && length > *left) return Fail(truncatedRecordError(opcode, *left, length));
    content_.clear();
    // Inside a compressed chunk a record cannot outgrow the chunk's declared (and bounded)
    // size: room for that is taken at once, so the buffer is never copied as it fills.
    if (current_ == &uncompressed_) {
      content_.reserve(static_cast<size_t>(std::min(length, uncompressed_.remaining())));
    }
    TW_ASSIGN_OR_RETURN(uint64_t received, readGrowing(*current_, length, content_));
    if (received < length) return Fail(truncatedRecordError(opcode, received, length));
    // Tested after the content is read, so a cut record is reported as truncated first.
    if (opcode == kOpReserved) return Fail("invalid zero opcode");
    if (opcode > kOpDataEnd) continue;
    return Token{opcode, content_};
  }
}

}  // namespace tarnwick::summary::mcap
