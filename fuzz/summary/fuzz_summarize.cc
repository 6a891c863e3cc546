// libFuzzer target: SummarizeInput on arbitrary bytes (either format, by magic).
#include <cstddef>
#include <cstdint>
#include <string>

#include "summary/summarizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwick::BufReadSeekCloser stream(std::string(reinterpret_cast<const char*>(data), size));
  auto summary = tarnwick::summary::SummarizeInput(stream);
  (void)summary.ok();
  return 0;
}
