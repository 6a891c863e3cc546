// The recording summarizer: recognises a recording by its leading magic bytes, has the
// MCAP summary reader or the ROS bag index reader read it, and maps the result onto a
// Summary. It reads only magic bytes and summary or index sections, never message data,
// and does not close the stream. Stateless: any number of summaries may run at once,
// each on its own stream.
#pragma once

#include "summary/summary.h"
#include "util/io.h"

namespace tarnwick::summary {

// A complete MCAP file ends with the magic; one still being written does not. An MCAP
// file whose summary cannot be read and that lacks the trailing magic fails with this
// error (recognise it with isKind), whatever the summary reader's own complaint was.
inline constexpr ErrorKind kInvalidTrailingMagic{"invalid trailing magic bytes"};

// Reads stream from its start, where it must be; its position afterwards is unspecified.
// A stream that knows the bytes it has left (remainingBytes) is never sought to its end,
// which the ranged readers of stored objects refuse.
Result<Summary> SummarizeInput(ReadSeekCloser& stream);

}  // namespace tarnwick::summary
