/*
 * Fills tokens from files once BindConfig has set the token and file members. For each table row
 * LoadTokenFiles first refuses a double setting, then prefers the file option, and turns to the
 * credentials directory only if neither is set. Tokens filled before a failing row keep their new
 * value.
 */
#include "config/secrets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/format.h"

namespace tarnwick::config {
namespace {

struct TokenOption {
  const char* key;
  const char* fileKey;
  std::string VantreoConfig::*token;
  std::string VantreoConfig::*file;
};

constexpr TokenOption kTokenOptions[] = {
    {"tarnwick_device_token", "tarnwick_device_token_file", &VantreoConfig::TarnwickDeviceToken,
     &VantreoConfig::TarnwickDeviceTokenFile},
    {"tarnwick_site_token", "tarnwick_site_token_file", &VantreoConfig::TarnwickSiteToken,
     &VantreoConfig::TarnwickSiteTokenFile},
};

Result<std::string> readToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(errorf("read %s: failed", path));
  std::string token = text.str();
  // Order matters: "abc\r\n" loses '\n' and then '\r', while "abc\n\n" keeps one '\n'. An empty
  // file gives an empty token, not an error.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!token.empty() && token.back() == '\r') token.pop_back();
  return token;
}

}  // namespace

Status LoadTokenFiles(VantreoConfig& cfg, const EnvLookup& env) {
  EnvLookup lookup = env ? env : [](const std::string& n) { return std::getenv(n.c_str()); };
  const char* credentials = lookup("CREDENTIALS_DIRECTORY");
  for (const TokenOption& o : kTokenOptions) {
    std::string& token = cfg.*o.token;
    const std::string& file = cfg.*o.file;
    if (!file.empty() && !token.empty()) {
      return Fail(errorf("%s and %s are both set: give the token one way", o.key, o.fileKey));
    }
    std::string path = file;
    if (path.empty() && token.empty() && credentials != nullptr && *credentials != '\0') {
      std::filesystem::path candidate = std::filesystem::path(credentials) / o.key;
      std::error_code ec;
      // With ec given, a failed check counts as absent instead of throwing.
      if (std::filesystem::exists(candidate, ec)) path = candidate.string();
    }
    // Nothing to read: a token given directly, or not at all, stays as it is.
    if (path.empty()) continue;
    auto read = readToken(path);
    if (!read.ok()) return Fail(errorf("failed to read %s: %w", o.fileKey, read.error()));
    token = std::move(*read);
  }
  return OkStatus();
}

std::vector<std::string> TokensOnCommandLine(const std::vector<std::string>& fromCommandLine) {
  std::vector<std::string> out;
  for (const std::string& key : fromCommandLine) {
    // site_token has no row in kTokenOptions but would be just as visible on a command line. A new
    // token option has to be added to this test as well as to the table.
    if (key == "tarnwick_device_token" || key == "tarnwick_site_token" || key == "site_token") {
      out.push_back(key);
    }
  }
  return out;
}

}  // namespace tarnwick::config
