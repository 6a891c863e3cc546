/*
 * Builds errors for unreadable MCAP data, each with a message and a kind constant; the first two
 * also attach their values as a structured detail.
 */
#include "summary/mcap/errors.h"

#include "summary/mcap/records.h"
#include "util/format.h"

namespace tarnwick::summary::mcap {

Error badMagicError(std::string_view location, std::string_view found) {
  // Held as uint8_t, byte 0x89 is 137 even where char is signed.
  BadMagic detail{std::string(location), std::vector<uint8_t>(found.begin(), found.end())};
  std::string text = sprintf("Invalid magic at %s of file, found: %v", location, detail.found);
  return Error(std::move(text), kBadMagic).withDetail(std::move(detail));
}

// Without expected, the data ended inside the length field itself; with it, the length was known
// and the content fell short.
Error truncatedRecordError(uint8_t opcode, uint64_t received, std::optional<uint64_t> expected) {
  std::string text =
      expected ? sprintf(
                     "MCAP truncated in %s (0x%x) record content with expected length %d, data "
                     "ended after %d bytes",
                     opcodeName(opcode), opcode, *expected, received)
               : sprintf(
                     "MCAP truncated in record length field after %s opcode (%x), received "
                     "%d bytes",
                     opcodeName(opcode), opcode, received);
  return Error(std::move(text), kTruncatedRecord)
      .withCause(Error::of(kUnexpectedEOF))
      .withDetail(TruncatedRecord{opcode, received, expected});
}

// Changes the kind but keeps the message, with the original attached as the cause.
Error unexpectedTokenError(const Error& cause) {
  return Error(cause.message(), kUnexpectedToken).withCause(cause);
}

}  // namespace tarnwick::summary::mcap
