// Shared set-up of the watch-mode tests: a storage root in a temporary folder, a migrated
// index database, the local store over the root and a controller for a device, plus log
// capture with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "database/db_test_util.h"
#include "storage/local_disk.h"

namespace tarnwick::controller::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path fixturePath(const std::string& name) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  return fs::path(src ? src : TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures" / name;
}

// Captures log lines; waits are bounded so that a missing line fails instead of hanging.
class Logs {
 public:
  Logs() {
    logging::setLineSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
      cv_.notify_all();
    });
  }
  ~Logs() { logging::setLineSinkForTesting(nullptr); }

  std::vector<nlohmann::json> withMessage(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_)
      if (l.value("message", "") == message) out.push_back(l);
    return out;
  }
  std::vector<nlohmann::json> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines whose message begins with prefix.
  std::vector<nlohmann::json> startingWith(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : all())
      if (l.value("message", "").rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  size_t count(const std::string& message) const { return withMessage(message).size(); }
  // True once at least n lines carry the message, false after the deadline.
  bool waitFor(const std::string& message, size_t n = 1,
               std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t c = 0;
      for (const auto& l : lines_)
        c += l.value("message", "") == message ? 1 : 0;
      return c >= n;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
};

class WatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::weakly_canonical(dir_.path() / "root");
    fs::create_directories(root_);
    pool_ = database::testing::openMigrated(dir_.file("controller.db"));
    db_ = database::testing::openHandle(pool_);
    controller_ = makeController("active", "*.mcap");
  }

  std::shared_ptr<Controller> makeController(const std::string& ignoreSuffix,
                                             const std::string& pattern,
                                             std::string storageRoot = "") {
    auto store = storage::NewLocalDiskObjectStore(ctx_, root_.string(), {});
    EXPECT_TRUE(store.ok());
    auto matcher = pathmatch::BuildMatcher(pattern);
    EXPECT_TRUE(matcher.ok());
    ControllerFields f;
    f.db = db_;
    f.store = *store;
    f.siteMode = SiteMode::kHosted;
    f.deviceInfo = DeviceInfo{"robot-1", "device-1"};
    f.storageRoot = storageRoot.empty() ? root_.string() : storageRoot;
    f.ignoreSuffix = ignoreSuffix;
    f.autoImportFunc = *matcher;
    return std::make_shared<Controller>(std::move(f));
  }

  // Copies a recording fixture to a path under the root (parents made as needed).
  fs::path place(const std::string& fixture, const std::string& rel) const {
    fs::path to = root_ / rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(fixturePath(fixture), to, fs::copy_options::overwrite_existing);
    return to;
  }

  // Live recording paths with their auto-import flag, in path order.
  std::vector<std::pair<std::string, bool>> live() const {
    std::vector<std::pair<std::string, bool>> out;
    Status st = pool_->SelectContext(
        ctx_, "select path, auto_import from recordings where deleted_at is null order by path", {},
        [&](const database::sql::Row& row) -> Status {
          std::string path;
          bool autoImport = false;
          TW_RETURN_IF_ERROR(database::sql::scanColumn(row, "path", path));
          TW_RETURN_IF_ERROR(database::sql::scanColumn(row, "auto_import", autoImport));
          out.emplace_back(path, autoImport);
          return OkStatus();
        });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return out;
  }

  int64_t count(const std::string& where) const {
    return database::testing::queryInt(*pool_, "select count(*) from recordings where " + where);
  }

  Context ctx_ = Context::background();
  database::testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<database::sql::DB> pool_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<Controller> controller_;
};

}  // namespace tarnwick::controller::testing
