// libFuzzer target: the MCAP summary reader (NewReader, then Info twice) on arbitrary
// bytes, seekable, and NewReader on the same bytes as a stream that cannot seek.
#include <cstddef>
#include <cstdint>
#include <string>

#include "summary/mcap/reader.h"

namespace {

class OneWayReader final : public tarnwick::Reader {
 public:
  explicit OneWayReader(std::string data) : data_(std::move(data)) {}
  tarnwick::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  tarnwick::BufReadSeekCloser stream(bytes);
  auto reader = tarnwick::summary::mcap::NewReader(stream);
  if (reader.ok()) {
    auto first = (*reader)->Info();
    auto second = (*reader)->Info();
    (void)first.ok();
    (void)second.ok();
  }
  OneWayReader oneWay(bytes);
  auto plain = tarnwick::summary::mcap::NewReader(oneWay);
  if (plain.ok()) {
    auto info = (*plain)->Info();
    (void)info.ok();
  }
  return 0;
}
