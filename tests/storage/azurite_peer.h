// Where the Azurite services started by tests/peers/azurite.sh listen (ctest starts them
// as a fixture). Without them a test fails with a clear message, or skips when
// TARNWICK_SKIP_PEERS=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "storage/azure/azure_options.h"

namespace tarnwick::storage::testing {

// The published development account of Azurite.
inline constexpr const char* kDevAccount = "devstoreaccount1";
inline constexpr const char* kDevKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// The options of a store that signs with the development account's key.
inline azure::AzureOptions devAccountOptions(const std::string& serviceURL) {
  azure::AzureOptions o;
  o.serviceURL = serviceURL;
  o.accountName = kDevAccount;
  o.accountKey = kDevKey;
  return o;
}

struct Azurite {
  std::string httpURL;
  std::string httpsURL;
  std::string caFile;
};

inline bool skipPeers() {
  const char* v = std::getenv("TARNWICK_SKIP_PEERS");
  return v != nullptr && std::string(v) == "1";
}

inline std::optional<Azurite> readAzurite() {
  const char* dir = std::getenv("TARNWICK_BINARY_DIR");
#ifdef TARNWICK_PEERS_DIR
  std::string peers = dir ? std::string(dir) + "/peers" : TARNWICK_PEERS_DIR;
#else
  std::string peers = std::string(dir ? dir : ".") + "/peers";
#endif
  std::ifstream in(peers + "/azurite.env");
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    kv[line.substr(0, eq)] = value;
  }
  if (kv["AZURITE_HTTP_URL"].empty()) return std::nullopt;
  return Azurite{kv["AZURITE_HTTP_URL"], kv["AZURITE_HTTPS_URL"], kv["AZURITE_CA"]};
}

}  // namespace tarnwick::storage::testing

// In a fixture's SetUp: binds `azurite_` or skips/fails the test.
#define TW_REQUIRE_AZURITE()                                                                \
  do {                                                                                      \
    if (::tarnwick::storage::testing::skipPeers()) GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1"; \
    auto found = ::tarnwick::storage::testing::readAzurite();                               \
    ASSERT_TRUE(found.has_value())                                                          \
        << "Azurite is not running: run the tests through ctest (which starts it with "     \
           "tests/peers/azurite.sh), after 'npm ci --prefix tools/azurite'; set "           \
           "TARNWICK_SKIP_PEERS=1 to skip the tests that need it";                          \
    azurite_ = *found;                                                                      \
  } while (0)
