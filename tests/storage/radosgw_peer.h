// Where the gateway started by tests/peers/radosgw.sh listens (ctest starts it as the
// fixture "radosgw" and names its address file in TARNWICK_RADOSGW_ENV), and its keys.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tarnwick::storage::testing {

struct RadosgwPeer {
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string accessKey;
  std::string secretKey;
};

// The gateway's address and keys as the start script wrote them; nullopt with the reason
// in `why` when it is not running.
inline std::optional<RadosgwPeer> readRadosgw(std::string& why) {
  const char* path = std::getenv("TARNWICK_RADOSGW_ENV");
  if (path == nullptr) {
    why = "TARNWICK_RADOSGW_ENV is not set: run these tests through ctest";
    return std::nullopt;
  }
  std::ifstream in(path);
  std::map<std::string, std::string> vars;
  std::string line;
  while (std::getline(in, line)) {
    if (size_t eq = line.find('='); eq != std::string::npos) {
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  if (vars["RGW_ENDPOINT"].empty()) {
    why = std::string("radosgw is not running (no ") + path +
          "): it is started by the ctest fixture radosgw_start; see its output";
    return std::nullopt;
  }
  return RadosgwPeer{vars["RGW_ENDPOINT"], vars["RGW_ACCESS_KEY"], vars["RGW_SECRET_KEY"]};
}

}  // namespace tarnwick::storage::testing
