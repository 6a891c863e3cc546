// The MCAP summary reader: NewReader checks the leading magic and reads the Header;
// Info reads the Footer at the end of the file, then the summary section after a single
// seek (schemas, channels, statistics and the chunk, attachment and metadata indexes).
// It never reads the data section, decompresses no message data and checks no CRC.
// A Reader is used by one thread at a time; it does not own or close its stream.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "summary/mcap/lexer.h"
#include "summary/mcap/records.h"
#include "util/io.h"

namespace tarnwick::summary::mcap {

struct Info {
  std::optional<mcap::Statistics> Statistics;  // the last statistics record of the summary
  std::map<uint16_t, Channel> Channels;        // a later record replaces an earlier one
  std::map<uint16_t, Schema> Schemas;
  std::vector<ChunkIndex> ChunkIndexes;  // by ChunkStartOffset
  std::vector<MetadataIndex> MetadataIndexes;
  std::vector<AttachmentIndex> AttachmentIndexes;
  mcap::Header Header;
  mcap::Footer Footer;
};

class Reader {
 public:
  // The stream is read from its current position; Info needs it to be seekable too.
  // The stream must outlive the Reader.
  friend Result<std::unique_ptr<Reader>> NewReader(::tarnwick::Reader& stream);

  // Computed once; later calls return the stored result without reading. The Info lives
  // as long as the Reader (no copy of the tables is made).
  Result<const mcap::Info*> Info();

  const mcap::Header& header() const { return header_; }

 private:
  Reader(::tarnwick::Reader& stream, std::unique_ptr<Lexer> lexer, mcap::Header header,
         std::optional<uint64_t> streamLength);
  Result<mcap::Info> readInfo(Seeker& seeker);

  ::tarnwick::Reader& stream_;
  Seeker* seeker_;                        // the stream as a Seeker; null when it cannot seek
  std::optional<uint64_t> streamLength_;  // where the stream ended when NewReader ran
  std::unique_ptr<Lexer> lexer_;
  mcap::Header header_;
  std::optional<mcap::Info> info_;
};

Result<std::unique_ptr<Reader>> NewReader(::tarnwick::Reader& stream);

}  // namespace tarnwick::summary::mcap
