// Lexer: splits an MCAP byte stream into records (opcode and content). It can check the
// leading magic, and either returns chunk records as they are or opens them and returns
// the records inside (Zstandard, LZ4 frame or uncompressed). Attachments and opcodes above
// 0x0F are skipped. A record's buffer grows only as its bytes arrive, so a corrupt length
// costs no more memory than the data actually present. Used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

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
  struct Token {
    uint8_t opcode = 0;
    std::string content;
  };

  // Reads and checks the magic first when options.checkMagic is set.
  static Result<std::unique_ptr<Lexer>> create(Reader& stream, Options options);

  // The next record; the end of the data is the kEOF error.
  Result<Token> Next();

 private:
  Lexer(Reader& stream, Options options) : outer_(stream), options_(options) {}
  Status openChunk(uint64_t recordLength);
  Status closeChunk();

  Reader& outer_;
  Options options_;
  Reader* current_ = &outer_;  // the outer stream or the inside of the open chunk
  bool inChunk_ = false;
  std::array<char, 32> scratch_{};
  LimitedReader chunkRecords_;  // the open chunk's compressed records
  LimitedReader uncompressed_;  // its decoded records, cut at the declared size
  std::unique_ptr<ZstdReader> zstd_;
  std::unique_ptr<Lz4FrameReader> lz4_;
};

}  // namespace tarnwick::summary::mcap
