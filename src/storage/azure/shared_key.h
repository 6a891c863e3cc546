// Azure Storage shared-key authorization: the SharedKey signature of a Blob service
// request and the read-only service SAS that Sign hands out. Pure functions of their
// inputs (the clock is an argument), safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/client.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::storage::azure {

// The service version every request and signature is made for.
inline constexpr std::string_view kServiceVersion = "2021-12-02";

// An account and its base64 key.
struct SharedKeyCredential {
  std::string accountName;
  std::string accountKey;
};

// The text a SharedKey signature covers, for a request whose x-ms-* headers are all set.
std::string sharedKeyStringToSign(const std::string& account, const http::Request& req);

// Adds "Authorization: SharedKey account:signature". Fails when the key is not base64.
Status signSharedKey(const SharedKeyCredential& cred, http::Request& req);

// The query of a service SAS for one blob with read permission only, valid from start
// until expiry: "sv=...&st=...&se=...&sr=b&sp=r&sig=...".
Result<std::string> readOnlyBlobSAS(const SharedKeyCredential& cred, std::string_view container,
                                    std::string_view blob, TimePoint start, TimePoint expiry);

// RFC 1123 dates as HTTP carries them: "Tue, 05 Mar 2024 07:08:09 GMT".
std::string formatHTTPDate(TimePoint t);
Result<TimePoint> parseHTTPDate(std::string_view text);

}  // namespace tarnwick::storage::azure
