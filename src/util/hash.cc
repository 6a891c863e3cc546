/*
 * Turns bytes into digests, text encodings and random identifiers, with OpenSSL doing the hashing
 * and base64 work. The one-shot digests share a single template, and their hexadecimal forms pass
 * the raw bytes on to hexEncode. A streamed digest keeps an OpenSSL context from construction to
 * destruction, so pieces can be added between readings. The UUID generator is the only code here
 * that keeps state between calls outside an object: a pool of random bytes per thread, which
 * therefore needs no lock.
 */
#include "util/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tarnwick {
namespace {

// N must equal the output size of md, because EVP_Digest writes that many bytes whatever the array
// holds: 16 for MD5, 32 for SHA-256.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

std::string hexEncode(const uint8_t* data, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::array<uint8_t, 16> md5(std::string_view data) {
  return digest<16>(EVP_md5(), data);
}
MD5Stream::MD5Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
}
MD5Stream::~MD5Stream() {
  EVP_MD_CTX_free(ctx_);
}
void MD5Stream::update(std::string_view data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}
std::array<uint8_t, 16> MD5Stream::digest() const {
  std::array<uint8_t, 16> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  // Finalizing ends a context, so it is done on a copy and ctx_ can still take further updates.
  EVP_MD_CTX_copy_ex(copy.get(), ctx_);
  EVP_DigestFinal_ex(copy.get(), out.data(), &len);
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  return digest<32>(EVP_sha256(), data);
}

std::string HexMD5(std::string_view data) {
  auto d = md5(data);
  return hexEncode(d.data(), d.size());
}

std::string hexSha256(std::string_view data) {
  auto d = sha256(data);
  return hexEncode(d.data(), d.size());
}

std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string base64Encode(std::string_view data) {
  // Each started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts 3 bytes for each 4 characters, padding included. "TQ==" yields n = 3
  // and pad = 2, which leaves the single byte "M".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string newUUIDv4() {
  // Straight from the kernel, a batch at a time per thread: one system call for many
  // request IDs, and no cryptographic library to bring up (and keep resident) for them.
  thread_local uint8_t pool[256];
  // Starting at the full size marks the pool as spent, so a thread's first call fills it.
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = ::getrandom(pool + got, sizeof pool - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // No kernel source (never on a supported kernel): the library's generator.
        if (RAND_bytes(pool, sizeof pool) != 1) std::memset(pool, 0, sizeof pool);
        break;
      }
    }
    used = 0;
  }
  uint8_t b[16];
  std::memcpy(b, pool + used, sizeof b);
  // Bytes handed out are not kept.
  std::memset(pool + used, 0, sizeof b);
  // The pool size is a multiple of 16, so used reaches it exactly after 16 UUIDs.
  used += sizeof b;
  // The high nibble becomes version 4 (0xff turns into 0x4f); below, the top two bits of b[8]
  // become the variant 10 (0xff turns into 0xbf).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t o = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    // The string is prefilled with dashes, so stepping over a position leaves one there: after 4
    // bytes o is 8 and moves to 9.
    if (o == 8 || o == 13 || o == 18 || o == 23) ++o;
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace tarnwick
