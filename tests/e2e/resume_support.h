// Helpers of the end-to-end tests of uploads that resume after the agent was killed: a
// large, valid MCAP recording registered with the agent, and the upload state the agent
// saved under its vardir.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "storage/upload_state.h"
#include "summary/synthetic.h"

namespace tarnwick::e2e {

// Writes a recording of about `bytes` bytes at root/path and registers it for device
// "robot-1" through the agent's API on apiPort; its content ID, or "" on failure.
inline std::string addLargeRecording(const std::filesystem::path& root, int apiPort,
                                     const std::string& path, uint64_t bytes) {
  std::filesystem::path file = root / path;
  std::filesystem::create_directories(file.parent_path());
  summary::bench::writeSyntheticMcap(file.string(), bytes);
  nlohmann::json body = {{"path", path}, {"deviceName", "robot-1"}};
  httplib::Client api("127.0.0.1", apiPort);
  auto r = api.Post("/v1/recordings", body.dump(), "application/json");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  auto listed = api.Get("/v1/recordings");
  if (!listed || listed->status != 200) return "";
  for (const auto& rec : nlohmann::json::parse(listed->body)) {
    if (rec["path"] == path) return rec["contentId"];
  }
  ADD_FAILURE() << "not listed: " << path;
  return "";
}

// The first readable upload state in the agent's vardir, once there is one.
inline std::optional<storage::UploadState> savedUploadState(const std::filesystem::path& vardir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(vardir / "uploads", ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto state = storage::decodeUploadState(text);
    if (state.ok()) return *state;
  }
  return std::nullopt;
}

}  // namespace tarnwick::e2e
