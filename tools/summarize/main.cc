// tarnwick-summarize FILE...: prints, for each recording, one JSON line with the summary
// the agent would index (time range, channel count, topics with encodings, schema name
// and base64 schema) or the error that keeps it from being indexed. Exit status 1 when
// any file failed, 2 on a usage error. --help and --version answer and stop; "--" ends the
// options, so that a file named like one can still be given.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "summary/file_stream.h"
#include "summary/summarizer.h"
#include "summary/summary_json.h"
#include "util/version.h"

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

void usage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [--] FILE...\n"
               "Prints one JSON line per recording file (MCAP or ROS bag 2.0) with the summary "
               "the Tarnwick Agent would index, or the error that keeps it from being "
               "indexed.\n"
               "  -h, --help     print this help\n"
               "  -v, --version  print the version\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
      usage(stdout, argv[0]);
      return 0;
    } else if (options && (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--version") == 0)) {
      std::printf("%s\n", tarnwick::kAgentVersion);
      return 0;
    } else if (options && a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], a);
      usage(stderr, argv[0]);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    usage(stderr, argv[0]);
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
  for (const char* file : files) {
    out += "{\"path\":";
    tarnwick::summary::appendJSONText(out, file);
    auto summary = summarizeFile(file);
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
