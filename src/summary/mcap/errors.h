// The distinguished errors of the MCAP summary reader. Each carries a kind to test with
// isKind() (any bad-magic error matches any other, and so on) and a typed detail with
// the fields its text was built from. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::summary::mcap {

inline constexpr ErrorKind kBadMagic{"invalid magic"};
inline constexpr ErrorKind kTruncatedRecord{"truncated record"};
inline constexpr ErrorKind kUnexpectedToken{"unexpected token"};
inline constexpr ErrorKind kInvalidOffset{"invalid offset"};
inline constexpr ErrorKind kLengthOutOfRange{"length out of int32 range"};
// A size the input cannot justify: chunk records beyond the file's end, or a declared
// uncompressed size beyond the decompression bounds.
inline constexpr ErrorKind kLimitExceeded{"limit exceeded"};

struct BadMagic {
  std::string location;  // "start" or "end"
  std::vector<uint8_t> found;
};

struct TruncatedRecord {
  uint8_t opcode = 0;
  uint64_t received = 0;
  std::optional<uint64_t> expected;  // absent when the record's frame itself was cut
};

// "Invalid magic at <location> of file, found: [b0 b1 ...]"
Error badMagicError(std::string_view location, std::string_view found);

// Wraps the unexpected end of stream.
Error truncatedRecordError(uint8_t opcode, uint64_t received, std::optional<uint64_t> expected);

// An error whose text is its cause's.
Error unexpectedTokenError(const Error& cause);

}  // namespace tarnwick::summary::mcap
