// libFuzzer target: the cloud answers the agent decodes, on the same arbitrary bytes: an
// OAuth token answer (accepted and refused), the S3 credentials document, and the error
// answers of S3, Azure Blob and Cloud Storage.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/token.h"
#include "storage/azure/azure_store.h"
#include "storage/gcs/gcs_store.h"
#include "storage/s3/credentials.h"
#include "storage/s3/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace st = tarnwick::storage;
  std::string body(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 400}) {
    tarnwick::http::Response resp;
    resp.status = status;
    resp.body = body;
    (void)tarnwick::http::parseTokenResponse(resp, "token").ok();
    (void)st::gcs::apiError(resp).message();
    tarnwick::http::Request req;
    req.method = "GET";
    req.url = "https://account.blob.example/c/b?sig=x";
    (void)st::azure::blobServiceError(req, resp).message();
    (void)st::s3::serviceError("GetObject", status, body, "NoSuchKey").message();
  }
  (void)st::s3::parseCredentialsDocument(body).ok();
  return 0;
}
