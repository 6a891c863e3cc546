// tarnwick-summarize FILE...: prints, for each recording, one JSON line with the summary
// the agent would index (time range, channel count, topics with encodings, schema name
// and base64 schema) or the error that keeps it from being indexed. Exit status 1 when
// any file failed, 2 on a usage error.
#include <cstdio>
#include <iostream>

#include "summary/file_stream.h"
#include "summary/summarizer.h"
#include "summary/summary_json.h"
#include "util/json_text.h"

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
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    nlohmann::ordered_json line{{"path", argv[i]}};
    auto summary = summarizeFile(argv[i]);
    if (summary.ok()) {
      const nlohmann::ordered_json fields = tarnwick::summary::summaryJSON(*summary);
      for (const auto& [key, value] : fields.items())
        line[key] = value;
    } else {
      line["error"] = summary.error().message();
      status = 1;
    }
    std::cout << tarnwick::dumpJSON(line) << '\n';
  }
  std::cout.flush();
  return status;
}
