// Builds the "google_cloud" store for LoadObjectStore: the client options, the
// endpoint (STORAGE_EMULATOR_HOST points it at a local server, without authorization),
// the default credentials and the retry test bound to the loading context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/object_store.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage::gcs {

// One client option (an endpoint, a credentials file), by name.
struct ClientOption {
  std::string name;
  std::string value;
};

// Client options by name: "endpoint" (JSON API root URL), "credentials_file" (a key or
// authorized-user file), "without_authentication" (any value). Unknown names fail.
Result<std::shared_ptr<ObjectStore>> loadGCSStore(const Context& ctx,
                                                  const std::vector<ClientOption>& clientOptions);

}  // namespace tarnwick::storage::gcs
