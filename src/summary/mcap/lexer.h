// Lexer: splits an MCAP byte stream into records (opcode and content). It can check the
// leading magic, and either returns chunk records as they are or opens them and returns
// the records inside (Zstandard, LZ4 frame or uncompressed). Attachments and opcodes above
// 0x0F are skipped. Every length is held against what the input can still hold: a record
// or chunk longer than the bytes left is refused before anything is read, and a chunk's
// declared uncompressed size must stay within kMaxCompressionRatio times its compressed
// size and, over all chunks of the input, within kMaxUncompressedTotal; decoding stops at
// the declared size. Used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "summary/mcap/decompress.h"
#include "summary/stream_util.h"
#include "util/io.h"

namespace tarnwick::summary::mcap {

class Lexer {
 public:
  struct Options {
    bool checkMagic = true;
    bool emitChunks = false;
  };

  // Chunks in a summary section are written by no known writer; these bounds keep one
  // that is hostile to a few megabytes of output (about 2 MiB for a 33 KB file, so eight
  // at once stay well within 64 MiB) while text-like content, which seldom compresses
  // beyond 1:20, passes with room to spare.
  static constexpr uint64_t kMaxCompressionRatio = 64;
  static constexpr uint64_t kMaxUncompressedTotal = 64 * 1024 * 1024;
  // content points into the lexer's buffer: it stays valid until the next call of Next.
  struct Token {
    uint8_t opcode = 0;
    std::string_view content;
  };

  // Reads and checks the magic first when options.checkMagic is set. `available` is the
  // number of bytes the stream holds from its current position (the magic included) when
  // known; lengths beyond what is left of them are refused without reading.
  static Result<std::unique_ptr<Lexer>> create(Reader& stream, Options options,
                                               std::optional<uint64_t> available = std::nullopt);

  // Room for records of up to n bytes before the content buffer grows.
  void reserve(size_t n) { content_.reserve(n); }

  // The next record; the end of the data is the kEOF error. One buffer serves every record,
  // so reading a summary section costs no allocation per record.
  Result<Token> Next();

 private:
  Lexer(Reader& stream, Options options, std::optional<uint64_t> available);
  Status openChunk(uint64_t recordLength);
  Status startDecoder(std::string_view compression, uint64_t compressedSize,
                      uint64_t uncompressedSize);
  Status closeChunk();
  // The bytes left in the record stream being read, when known exactly (not inside a
  // compressed chunk, whose declared size the data may not reach).
  std::optional<uint64_t> available() const;

  LimitedReader bounded_;  // the input, cut at `available` when that is known
  bool isBounded_ = false;
  Reader& outer_;  // the input, through bounded_ when it is in use
  Options options_;
  Reader* current_ = &outer_;       // the outer stream or the inside of the open chunk
  uint64_t uncompressedTotal_ = 0;  // declared by the chunks opened so far
  bool inChunk_ = false;
  std::array<char, 32> scratch_{};
  LimitedReader chunkRecords_;  // the open chunk's compressed records
  LimitedReader uncompressed_;  // its decoded records, cut at the declared size
  std::string content_;         // the last record's content
  std::unique_ptr<ZstdReader> zstd_;
  std::unique_ptr<Lz4FrameReader> lz4_;
};

}  // namespace tarnwick::summary::mcap
