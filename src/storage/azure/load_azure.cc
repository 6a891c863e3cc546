#include "storage/azure/load_azure.h"

#include "logging/log.h"
#include "storage/azure/azure_store.h"
#include "storage/azure/credential.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/safe_text.h"

namespace tarnwick::storage::azure {

Result<std::shared_ptr<ObjectStore>> loadAzureStore(const Context& ctx,
                                                    const ObjectStoreSettings& settings,
                                                    std::vector<ConfigOption> options) {
  if (settings.AzureServiceURL.empty() || settings.AzureStorageAccountName.empty()) {
    return Fail("AzureServiceURL and AzureStorageAccountName must be configured");
  }
  logging::Infof(ctx, "Creating Azure client to storage account %s",
                 redactURL(settings.AzureServiceURL));
  auto client = std::make_shared<http::Client>();
  Environment env = processEnvironment();
  auto cred = NewDefaultAzureCredential(env, client);
  if (!cred.ok()) return Fail(errorf("failed to get azure credential: %w", cred.error()));
  const std::string& url = settings.AzureServiceURL;
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    return Fail(errorf("failed to build azure client: %w",
                       errorf("the service URL %s is not an http or https URL", redactURL(url))));
  }
  options.push_back(WithAzureStorageAccountName(settings.AzureStorageAccountName));
  std::string key = settings.AzureStoragePrivateKey;
  if (key.empty()) {
    auto it = env.find("AZURE_STORAGE_KEY");
    if (it != env.end()) key = it->second;
  }
  if (!key.empty()) {
    auto decoded = base64Decode(key);
    if (!decoded.ok() || decoded->empty()) {
      return Fail(errorf("failed to build shared key credential: %w",
                         Error("the account key is not valid base64")));
    }
    options.push_back(WithAzureSharedKeyCredential({settings.AzureStorageAccountName, key}));
  }
  return std::shared_ptr<ObjectStore>(std::make_shared<AzureObjectStore>(
      url, std::shared_ptr<TokenCredential>(std::move(*cred)), client, options));
}

}  // namespace tarnwick::storage::azure
