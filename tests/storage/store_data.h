// Data helpers of the object store tests: reproducible object contents, a whole stream
// read into memory (every read must succeed), a source that counts or fails its reads, and
// a wait for the stores' next whole second.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "storage/object_store.h"
#include "util/checksum.h"
#include "util/io.h"

namespace tarnwick::storage::testing {

// n bytes of a fixed pseudo-random sequence (no repeating block for uploads to hide in).
inline std::string pattern(size_t n, uint8_t seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The CRC32C of bytes, bit by bit: a computation of its own, to check the stores' against.
inline uint32_t referenceCrc32c(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}
inline std::string referenceCrc32cBase64(std::string_view bytes) {
  return crc32cBase64(referenceCrc32c(bytes));
}

// meta without the checksum a store records under kChecksumMetadataKey, which must be the
// CRC32C of `bytes`, computed here on its own; `recorded` says whether the store records one.
inline MetadataMap withoutChecksum(MetadataMap meta, std::string_view bytes, bool recorded = true) {
  auto it = meta.find(std::string(kChecksumMetadataKey));
  if (!recorded) {
    EXPECT_TRUE(it == meta.end()) << "a checksum recorded by a store that keeps none";
    return meta;
  }
  if (it == meta.end()) {
    ADD_FAILURE() << "no checksum recorded in the metadata";
    return meta;
  }
  EXPECT_EQ(it->second, referenceCrc32cBase64(bytes)) << "the recorded checksum of the object";
  meta.erase(it);
  return meta;
}

inline std::string readAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A seekable source over data that counts the bytes read through it and, when told to,
// fails every read once `failAt` bytes have been read: an upload cut short part-way.
class CountingSource final : public ReadSeekCloser {
 public:
  explicit CountingSource(std::string data, std::optional<int64_t> failAt = std::nullopt)
      : inner_(std::move(data)), failAt_(failAt) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (failAt_) {
      if (position_ >= *failAt_) return Fail("the recording could not be read");
      n = std::min<size_t>(n, static_cast<size_t>(*failAt_ - position_));
    }
    TW_ASSIGN_OR_RETURN(size_t got, inner_.read(buf, n));
    position_ += static_cast<int64_t>(got);
    read_ += static_cast<int64_t>(got);
    return got;
  }
  Result<int64_t> seek(int64_t offset, Whence whence) override {
    TW_ASSIGN_OR_RETURN(position_, inner_.seek(offset, whence));
    return position_;
  }
  Status close() override { return OkStatus(); }
  std::optional<int64_t> remainingBytes() const override { return inner_.remainingBytes(); }
  int64_t bytesRead() const { return read_; }

 private:
  BufReadSeekCloser inner_;
  std::optional<int64_t> failAt_;
  int64_t position_ = 0;
  int64_t read_ = 0;
};

// The stores keep creation times in whole seconds (Last-Modified, x-ms-creation-time): waits
// for the next one, so that an object written then is seen as created later than one
// written before. A wait for the clock itself, with no condition to poll.
inline void waitForNextSecond() {
  auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                std::chrono::milliseconds(20));
}

}  // namespace tarnwick::storage::testing
