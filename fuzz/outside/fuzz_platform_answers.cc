// libFuzzer target: every decoder of a platform answer on the same arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace p = tarnwick::platform;
  (void)p::decodeSiteInfo(body).ok();
  (void)p::decodeDeviceInfo(body).ok();
  (void)p::decodeDevice(body).ok();
  (void)p::decodeRecordings(body).ok();
  (void)p::decodePostResponse(body).ok();
  (void)p::decodePatchResponse(body).ok();
  (void)p::decodeImportResponse(body).ok();
  return 0;
}
