// Digests, HMAC, base64 and randomness over OpenSSL: MD5 for content IDs and topic
// keys, SHA-256 and HMAC-SHA-256 for request signing, random v4 UUIDs for request IDs.
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

struct evp_md_ctx_st;

namespace tarnwick {

// The MD5 digest of data as 32 lowercase hexadecimal digits.
std::string HexMD5(std::string_view data);
std::array<uint8_t, 16> md5(std::string_view data);
// The MD5 digest of a stream given piece by piece. One owner at a time.
class MD5Stream {
 public:
  MD5Stream();
  ~MD5Stream();
  MD5Stream(const MD5Stream&) = delete;
  MD5Stream& operator=(const MD5Stream&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far; the stream goes on from there.
  std::array<uint8_t, 16> digest() const;

 private:
  ::evp_md_ctx_st* ctx_;
};
std::array<uint8_t, 32> sha256(std::string_view data);
std::string hexSha256(std::string_view data);
std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view data);
std::string hexEncode(const uint8_t* data, size_t n);

std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);

// A random version 4 UUID in its 36-character text form.
std::string newUUIDv4();

}  // namespace tarnwick
