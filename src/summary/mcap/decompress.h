// Streaming Zstandard and LZ4 frame decoders as readers over a compressed source. Each
// decoder keeps its native context for its whole life and is reset for every new source,
// so a lexer that opens many chunks allocates its decoders once. The caller cuts their
// output at the size it accepts; the Zstandard decoder also refuses frames whose window
// is larger than that size needs, so a hostile frame cannot make it reserve more memory.
// Used by one thread.
#pragma once

#include <array>
#include <memory>

#include "util/io.h"

namespace tarnwick::summary::mcap {

class ZstdReader final : public Reader {
 public:
  ZstdReader();
  ~ZstdReader() override;
  // Starts decoding a new source from its first byte; at most maxOutput bytes of it will
  // be read.
  Status reset(Reader* source, uint64_t maxOutput);
  // Decoded bytes; 0 once the source is exhausted, even inside an unfinished frame.
  Result<size_t> read(char* buf, size_t n) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Lz4FrameReader final : public Reader {
 public:
  Lz4FrameReader();
  ~Lz4FrameReader() override;
  Status reset(Reader* source);
  Result<size_t> read(char* buf, size_t n) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::summary::mcap
