// Builds the "azure" store for LoadObjectStore: the token credential chain from the
// environment, the HTTP client, and the shared key (the options' account key, else the
// AZURE_STORAGE_KEY environment variable) that signs requests and enables Sign.
#pragma once

#include <memory>

#include "storage/azure/azure_options.h"
#include "storage/object_store.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage::azure {

Result<std::shared_ptr<ObjectStore>> loadAzureStore(const Context& ctx, AzureOptions options);

}  // namespace tarnwick::storage::azure
