#include "util/checksum.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <climits>

#include "util/hash.h"

namespace tarnwick {
namespace {

// The reflected Castagnoli polynomial; bit 31 stands for x^0.
constexpr uint32_t kPolynomial = 0x82F63B78u;
constexpr uint32_t kOne = 1u << 31;

// a(x) * b(x) modulo the polynomial, both reflected.
uint32_t multiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = kOne; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial for k = 0..63: the powers that shifting by a length is built of.
std::array<uint32_t, 64> makePowers() {
  std::array<uint32_t, 64> powers{};
  uint32_t p = kOne >> 1;  // x^1
  for (auto& power : powers) {
    power = p;
    p = multiplyModP(p, p);
  }
  return powers;
}

// x^(8 * bytes) modulo the polynomial: what appending `bytes` zero bytes multiplies a CRC by.
uint32_t shiftForBytes(uint64_t bytes) {
  static const std::array<uint32_t, 64> kPowers = makePowers();
  uint32_t shift = kOne;
  for (size_t k = 3; bytes != 0 && k < kPowers.size(); bytes >>= 1, ++k) {
    if (bytes & 1) shift = multiplyModP(kPowers[k], shift);
  }
  return shift;
}

}  // namespace

uint32_t crc32c(std::string_view data, uint32_t crc) {
  // The library keeps the CRC register uninverted and takes an int length.
  uint32_t reg = ~crc;
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  while (left > 0) {
    const size_t n = std::min<size_t>(left, size_t{1} << 30);
    reg = crc32_iscsi(p, static_cast<int>(n), reg);
    p += n;
    left -= n;
  }
  return ~reg;
}

uint32_t crc32cCombine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return multiplyModP(shiftForBytes(length_b), crc_a) ^ crc_b;
}

std::string crc32cBase64(uint32_t crc) {
  const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                         static_cast<char>(crc >> 8), static_cast<char>(crc)};
  return base64Encode(std::string_view(bytes, 4));
}

std::optional<uint32_t> crc32cFromBase64(std::string_view text) {
  auto bytes = base64Decode(text);
  if (!bytes.ok() || bytes->size() != 4) return std::nullopt;
  uint32_t crc = 0;
  for (unsigned char c : *bytes)
    crc = (crc << 8) | c;
  return crc;
}

}  // namespace tarnwick
