// CRC32C (Castagnoli) of byte streams: the checksum uploads compute while they read a recording,
// which S3 (`x-amz-checksum-crc32c`) and Cloud Storage (`crc32c`) verify. Hardware instructions
// where the CPU has them (through the system's storage acceleration library, which falls back to
// portable code), a combine step for checksums of adjacent ranges, and the big-endian base64 form
// the services exchange. Stateless functions and a value type; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The CRC32C of `data`; with `crc` the CRC32C of the bytes before it, that of both together.
uint32_t crc32c(std::string_view data, uint32_t crc = 0);
// The CRC32C of A followed by B from A's and B's and B's length, without the bytes.
uint32_t crc32cCombine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);
// The four big-endian bytes of `crc` in base64 ("yZRlqg==" for "hello world").
std::string crc32cBase64(uint32_t crc);
// The value of that form, or nothing when `text` is not one.
std::optional<uint32_t> crc32cFromBase64(std::string_view text);

// The CRC32C of a stream given piece by piece, with its length. One owner at a time.
class Crc32c {
 public:
  void update(std::string_view data) {
    crc_ = crc32c(data, crc_);
    length_ += data.size();
  }
  // Appends a range whose checksum is known without its bytes.
  void append(uint32_t crc, uint64_t length) {
    crc_ = crc32cCombine(crc_, crc, length);
    length_ += length;
  }
  uint32_t value() const { return crc_; }
  uint64_t length() const { return length_; }
  std::string base64() const { return crc32cBase64(crc_); }

 private:
  uint32_t crc_ = 0;
  uint64_t length_ = 0;
};

}  // namespace tarnwick
