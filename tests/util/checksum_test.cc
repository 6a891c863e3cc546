/*
 * Checks CRC-32C against fixed vectors, then checks that the ways to compute it agree: in one
 * call, byte by byte, extended from an earlier value, and combined from the CRCs and lengths of
 * parts. The last test covers the Base64 text form in both directions.
 */
#include "util/checksum.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

namespace tarnwick {
namespace {

// A negative step counts down: bytes(32, 31, -1) runs from 31 to 0.
std::string bytes(size_t n, int first, int step) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>(first + step * static_cast<int>(i));
  return out;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

TEST(Crc32cTest, KnownVectors) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t want;
  } cases[] = {
      {"empty", "", 0},
      {"check string", "123456789", 0xE3069283u},
      {"32 zeros", std::string(32, '\0'), 0x8A9136AAu},
      {"32 ones", std::string(32, '\xff'), 0x62A8AB43u},
      {"32 ascending", bytes(32, 0, 1), 0x46DD794Eu},
      {"32 descending", bytes(32, 31, -1), 0x113FDB5Cu},
      {"hello world", "hello world", 0xC99465AAu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.data), c.want) << c.name;
    Crc32c stream;
    for (char ch : c.data)
      stream.update(std::string_view(&ch, 1));
    EXPECT_EQ(stream.value(), c.want) << c.name << " byte by byte";
    EXPECT_EQ(stream.length(), c.data.size()) << c.name;
  }
}

TEST(Crc32cTest, PiecesCombineToTheWhole) {
  const std::string data = randomBytes(3 << 20, 7);
  const uint32_t whole = crc32c(data);
  // Cuts at 0 and at the full size leave one side empty, which must change nothing.
  for (size_t cut :
       {size_t{0}, size_t{1}, size_t{4095}, size_t{1} << 20, data.size() - 1, data.size()}) {
    std::string_view a(data.data(), cut), b(data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32c(b, crc32c(a)), whole) << "extended at " << cut;
    EXPECT_EQ(crc32cCombine(crc32c(a), crc32c(b), b.size()), whole) << "combined at " << cut;
  }
  // Parts of an upload, summed up without their bytes.
  Crc32c parts;
  // 3 MiB in steps of 512 KiB makes six parts, appended in order.
  for (size_t off = 0; off < data.size(); off += 1 << 19) {
    std::string_view part(data.data() + off, std::min<size_t>(1 << 19, data.size() - off));
    parts.append(crc32c(part), part.size());
  }
  EXPECT_EQ(parts.value(), whole);
  EXPECT_EQ(parts.length(), data.size());
}

TEST(Crc32cTest, CombineOverLongRanges) {
  // A range of n zero bytes has a known CRC; combining must agree with reading them.
  const std::string zeros(5 << 20, '\0');
  const uint32_t head = crc32c("head");
  EXPECT_EQ(crc32cCombine(head, crc32c(zeros), zeros.size()), crc32c(zeros, head));
  // Lengths past 32 bits: appending A twice the long way round equals one combine of 2n.
  const uint64_t n = uint64_t{5} << 30;
  // A second CRC of 0 adds no bits of its own, so only the length acts on head. Here n is
  // 5368709120, more than 32 bits hold.
  const uint32_t once = crc32cCombine(head, 0, n);
  EXPECT_EQ(crc32cCombine(once, 0, n), crc32cCombine(head, 0, 2 * n));
  // A combine that ignored the length would return head and still pass the equality above.
  EXPECT_NE(once, head);
}

TEST(Crc32cTest, Base64Form) {
  // The four bytes are encoded high byte first: C9 94 65 gives "yZRl" and AA gives "qg==".
  EXPECT_EQ(crc32cBase64(crc32c("hello world")), "yZRlqg==");
  EXPECT_EQ(crc32cBase64(0), "AAAAAA==");
  for (uint32_t v : {0u, 1u, 0xE3069283u, 0xFFFFFFFFu}) {
    EXPECT_EQ(crc32cFromBase64(crc32cBase64(v)), v);
  }
  // Only padded text of exactly four bytes is accepted: "yZRl" holds three, "AAAAAAAA" six, and
  // "yZRlqg" lacks its padding.
  for (const char* bad : {"", "yZRl", "yZRlqg", "not base64!", "AAAAAAAA"}) {
    EXPECT_FALSE(crc32cFromBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick
