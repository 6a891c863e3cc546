/*
 * Builds a Google Cloud Storage store from the environment and client options: loadGCSStore makes
 * one HTTP client, storeOptions settles the endpoint and loads the credential with it, and the
 * store gets that same client.
 */
#include "storage/gcs/load_gcs.h"

#include <cstdlib>

#include "storage/gcs/gcs_store.h"
#include "util/format.h"

namespace tarnwick::storage::gcs {

namespace {

Result<GCSOptions> storeOptions(const std::vector<ClientOption>& clientOptions,
                                std::shared_ptr<http::Client> client) {
  GCSOptions out;
  const char* emulator = std::getenv("STORAGE_EMULATOR_HOST");
  bool authenticate = true;
  std::string credentialsFile;
  if (emulator != nullptr && *emulator != '\0') {
    std::string host = emulator;
    out.endpoint = host.find("://") == std::string::npos ? "http://" + host : host;
    authenticate = false;
  }
  // Options apply in order over the emulator's settings, so later ones win: credentials_file after
  // without_authentication turns authorization back on, the reverse order turns it off. An
  // endpoint alone leaves that choice unchanged.
  for (const ClientOption& opt : clientOptions) {
    if (opt.name == "endpoint") {
      out.endpoint = opt.value;
    } else if (opt.name == "credentials_file") {
      credentialsFile = opt.value;
      authenticate = true;
    } else if (opt.name == "without_authentication") {
      authenticate = false;
    } else {
      return Fail(errorf("unknown client option %q", opt.name));
    }
  }
  // Leaves the credential null, meaning no authorization, even when a credentials file was named
  // earlier.
  if (!authenticate) return out;
  TW_ASSIGN_OR_RETURN(out.credential, credentialsFile.empty()
                                          ? defaultCredential(http::processEnvironment(), client)
                                          : credentialFromFile(credentialsFile, client));
  return out;
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> loadGCSStore(const Context& ctx,
                                                  const std::vector<ClientOption>& clientOptions) {
  auto client = std::make_shared<http::Client>(storeClientOptions());
  auto opts = storeOptions(clientOptions, client);
  if (!opts.ok()) return Fail(errorf("failed to get GCS connection: %w", opts.error()));
  return std::shared_ptr<ObjectStore>(
      std::make_shared<GCSObjectStore>(ctx, std::move(*opts), client));
}

}  // namespace tarnwick::storage::gcs
