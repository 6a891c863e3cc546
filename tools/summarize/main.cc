// tarnwick-summarize FILE...: prints, for each recording, one JSON line with the summary
// the agent would index (time range, channel count, topics with encodings, schema name
// and base64 schema) or the error that keeps it from being indexed. Exit status 1 when
// any file failed, 2 on a usage error.
#include <cstdio>
#include <string>

#include "summary/file_stream.h"
#include "summary/summarizer.h"
#include "summary/summary_json.h"

namespace {

using tarnwick::Result;
using tarnwick::summary::Summary;

Result<Summary> summarizeFile(const std::string& path) {
  auto stream = tarnwick::summary::FileStream::open(path);
  if (!stream.ok()) return tarnwick::Fail(stream.error());
  auto summary = tarnwick::summary::SummarizeInput(**stream);
  auto closed = (*stream)->close();
  closed.ignore();  // read-only: a failed close loses nothing
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  // The lines are gathered in one buffer and written in large pieces.
  constexpr size_t kFlushAt = 64 * 1024;
  std::string out;
  out.reserve(2 * kFlushAt);
  const auto flush = [&out] {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    out += "{\"path\":";
    tarnwick::summary::appendJSONText(out, argv[i]);
    auto summary = summarizeFile(argv[i]);
    if (summary.ok()) {
      out += ',';
      tarnwick::summary::appendSummaryMembers(out, *summary);
    } else {
      out += ",\"error\":";
      tarnwick::summary::appendJSONText(out, summary.error().message());
      status = 1;
    }
    out += "}\n";
    if (out.size() >= kFlushAt) flush();
  }
  flush();
  std::fflush(stdout);
  return status;
}
