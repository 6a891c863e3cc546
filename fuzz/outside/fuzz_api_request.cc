// libFuzzer target: the local API's registration body decoder, then the device name rule
// on what it decoded, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/recordings_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto req = tarnwick::server::DecodePostRecordingsRequest(body);
  if (req.ok()) (void)tarnwick::server::ValidateDeviceName(req->deviceName).ok();
  return 0;
}
