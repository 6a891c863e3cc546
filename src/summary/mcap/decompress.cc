/*
 * Feeds compressed bytes through a 16 KiB buffer to zstd or LZ4, which decode straight into the
 * caller's buffer. Both readers run the same loop: fill fetches input when none is pending, the
 * decoder runs, and the input position moves by what it consumed, until some output appears.
 * Unconsumed input and decoder state carry over to the next read, so reset must come before each
 * new source; before the first one, read reports the end.
 */
#include "summary/mcap/decompress.h"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <bit>

#include "util/format.h"

namespace tarnwick::summary::mcap {
namespace {

constexpr size_t kInputSize = 16 * 1024;

// The smallest window accepted whatever the output: 1 MiB covers the frames streaming
// compressors write at their fast levels without a declared size.
constexpr int kMinWindowLog = 20;
// The decoder's own default ceiling (128 MiB).
constexpr int kMaxWindowLog = 27;

// The window log that holds maxOutput bytes, at least kMinWindowLog.
int windowLogFor(uint64_t maxOutput) {
  // Rounds up to a power of two: 2 MiB gives 21 and one byte more gives 22. Then 1000 bytes,
  // needing 10, is raised to 20, and huge sizes are cut to 27. The test for 0 keeps the
  // subtraction from wrapping.
  const int needed = maxOutput <= 1 ? 0 : static_cast<int>(std::bit_width(maxOutput - 1));
  return std::max(kMinWindowLog, std::min(needed, kMaxWindowLog));
}

// Compressed input read ahead from the source.
struct Input {
  Reader* source = nullptr;
  std::array<char, kInputSize> buf;
  size_t pos = 0;
  size_t end = 0;
  bool exhausted = false;

  void reset(Reader* s) {
    source = s;
    pos = end = 0;
    exhausted = false;
  }
  // Makes sure some input is pending unless the source has ended.
  Status fill() {
    // Pending bytes must be consumed before the buffer is filled again, or they would be
    // overwritten.
    if (pos < end || exhausted) return OkStatus();
    TW_ASSIGN_OR_RETURN(auto res, source->read(buf.data(), buf.size()));
    pos = 0;
    end = res;
    // A read of 0 bytes means the end, and the source is not asked again until reset.
    exhausted = end == 0;
    return OkStatus();
  }
};

}  // namespace

struct ZstdReader::State {
  ZSTD_DCtx* ctx = nullptr;
  Input in;
};

ZstdReader::ZstdReader() : state_(std::make_unique<State>()) {}
ZstdReader::~ZstdReader() {
  ZSTD_freeDCtx(state_->ctx);
}

Status ZstdReader::reset(Reader* source, uint64_t maxOutput) {
  if (state_->ctx == nullptr) state_->ctx = ZSTD_createDCtx();
  if (state_->ctx == nullptr) return Fail("failed to create zstd decoder");
  // Drops any half-decoded frame. It has to come before the parameter below, which zstd does not
  // accept in the middle of a frame.
  size_t rc = ZSTD_DCtx_reset(state_->ctx, ZSTD_reset_session_only);
  if (ZSTD_isError(rc)) return Fail(errorf("zstd: %s", ZSTD_getErrorName(rc)));
  rc = ZSTD_DCtx_setParameter(state_->ctx, ZSTD_d_windowLogMax, windowLogFor(maxOutput));
  if (ZSTD_isError(rc)) return Fail(errorf("zstd: %s", ZSTD_getErrorName(rc)));
  state_->in.reset(source);
  return OkStatus();
}

Result<size_t> ZstdReader::read(char* buf, size_t n) {
  State& s = *state_;
  if (s.in.source == nullptr) return size_t{0};
  ZSTD_outBuffer out{buf, n, 0};
  // A call can consume headers or part of a block without producing anything. Returning 0 then
  // would look like the end of the data, so the loop goes on.
  while (out.pos == 0 && n > 0) {
    TW_RETURN_IF_ERROR(s.in.fill());
    if (s.in.exhausted) return size_t{0};
    ZSTD_inBuffer in{s.in.buf.data() + s.in.pos, s.in.end - s.in.pos, 0};
    size_t rc = ZSTD_decompressStream(s.ctx, &out, &in);
    s.in.pos += in.pos;
    if (ZSTD_isError(rc)) return Fail(errorf("zstd: %s", ZSTD_getErrorName(rc)));
    // Without this check, a call that neither consumes nor produces would repeat forever.
    if (in.pos == 0 && out.pos == 0) return Fail("zstd: decoder made no progress");
  }
  return out.pos;
}

struct Lz4FrameReader::State {
  LZ4F_dctx* ctx = nullptr;
  Input in;
};

Lz4FrameReader::Lz4FrameReader() : state_(std::make_unique<State>()) {}
Lz4FrameReader::~Lz4FrameReader() {
  if (state_->ctx != nullptr) LZ4F_freeDecompressionContext(state_->ctx);
}

Status Lz4FrameReader::reset(Reader* source) {
  if (state_->ctx == nullptr) {
    LZ4F_errorCode_t rc = LZ4F_createDecompressionContext(&state_->ctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) return Fail(errorf("lz4: %s", LZ4F_getErrorName(rc)));
  }
  // A failed or unfinished frame leaves the context midway, so it must be reset before new data.
  LZ4F_resetDecompressionContext(state_->ctx);
  state_->in.reset(source);
  return OkStatus();
}

Result<size_t> Lz4FrameReader::read(char* buf, size_t n) {
  State& s = *state_;
  if (s.in.source == nullptr) return size_t{0};
  size_t produced = 0;
  while (produced == 0 && n > 0) {
    TW_RETURN_IF_ERROR(s.in.fill());
    if (s.in.exhausted) return size_t{0};
    size_t outSize = n;
    size_t inSize = s.in.end - s.in.pos;
    // Both sizes go in as the room or input available and come back as the bytes written and
    // consumed.
    size_t rc = LZ4F_decompress(s.ctx, buf, &outSize, s.in.buf.data() + s.in.pos, &inSize, nullptr);
    s.in.pos += inSize;
    if (LZ4F_isError(rc)) return Fail(errorf("lz4: %s", LZ4F_getErrorName(rc)));
    if (inSize == 0 && outSize == 0) return Fail("lz4: decoder made no progress");
    produced = outSize;
  }
  return produced;
}

}  // namespace tarnwick::summary::mcap
