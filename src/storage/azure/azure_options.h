// AzureOptions: where the "azure" store sends its requests and the account key that signs
// them (when there is one; else requests carry a bearer token from the token credential),
// and how long the URLs of Sign last. Plain values, set once before the store is built.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::storage::azure {

struct AzureOptions {
  // The Blob service endpoint (https://ACCOUNT.blob.core.windows.net, or a path-style
  // local endpoint such as http://127.0.0.1:10000/ACCOUNT).
  std::string serviceURL;
  std::string accountName;
  // Base64; empty: no SharedKey signatures and no Sign.
  std::string accountKey;
  std::chrono::nanoseconds signedURLLifetime = std::chrono::minutes(15);
};

}  // namespace tarnwick::storage::azure
