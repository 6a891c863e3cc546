#include "storage/azure/load_azure.h"

#include "logging/log.h"
#include "storage/azure/azure_store.h"
#include "storage/azure/credential.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/safe_text.h"

namespace tarnwick::storage::azure {

Result<std::shared_ptr<ObjectStore>> loadAzureStore(const Context& ctx, AzureOptions options) {
  if (options.serviceURL.empty() || options.accountName.empty()) {
    return Fail("AzureServiceURL and AzureStorageAccountName must be configured");
  }
  logging::Infof(ctx, "Creating Azure client to storage account %s", redactURL(options.serviceURL));
  auto client = std::make_shared<http::Client>(storeClientOptions());
  Environment env = processEnvironment();
  auto cred = NewDefaultAzureCredential(env, client);
  if (!cred.ok()) return Fail(errorf("failed to get azure credential: %w", cred.error()));
  const std::string& url = options.serviceURL;
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    return Fail(errorf("failed to build azure client: %w",
                       errorf("the service URL %s is not an http or https URL", redactURL(url))));
  }
  if (options.accountKey.empty()) {
    auto it = env.find("AZURE_STORAGE_KEY");
    if (it != env.end()) options.accountKey = it->second;
  }
  if (!options.accountKey.empty()) {
    auto decoded = base64Decode(options.accountKey);
    if (!decoded.ok() || decoded->empty()) {
      return Fail(errorf("failed to build shared key credential: %w",
                         Error("the account key is not valid base64")));
    }
  }
  return std::shared_ptr<ObjectStore>(std::make_shared<AzureObjectStore>(
      std::move(options), std::shared_ptr<TokenCredential>(std::move(*cred)), client));
}

}  // namespace tarnwick::storage::azure
