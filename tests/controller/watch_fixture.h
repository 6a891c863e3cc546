// Shared set-up of the watch-mode tests: a storage root in a temporary folder, a migrated
// index database, the local store over the root and the watch with its ingestion for a
// device.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controller/directory_watch.h"
#include "controller/ingestion.h"
#include "database/db_test_util.h"
#include "storage/local_disk.h"
#include "testing/temp_dir.h"

namespace tarnwick::controller::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable wins over the path compiled in, so one binary can read its fixtures
// from another source tree. Only a null pointer selects the default: a variable set to an empty
// string still counts as set and leaves a path relative to the working directory.
inline fs::path fixturePath(const std::string& name) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  return fs::path(src ? src : TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures" / name;
}

class WatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // weakly_canonical accepts a last component that does not exist yet, as here before the folder
    // is created. Resolving the root once keeps links in the temporary folder's own path out of
    // every path built from root_.
    root_ = fs::weakly_canonical(dir_.path() / "root");
    fs::create_directories(root_);
    pool_ = database::testing::openMigrated(dir_.file("controller.db"));
    db_ = database::testing::openHandle(pool_);
    // Needs root_ and db_ in place, so it comes last.
    watch_ = makeWatch("active", "*.mcap");
  }

  // An empty storageRoot means root_. Another value changes only the root text given to the watch:
  // the object store is over root_ either way, so a test can spell the same folder differently.
  std::shared_ptr<DirectoryWatch> makeWatch(const std::string& ignoreSuffix,
                                            const std::string& pattern,
                                            std::string storageRoot = "") {
    auto store = storage::NewLocalDiskObjectStore(ctx_, root_.string(), {});
    EXPECT_TRUE(store.ok());
    auto matcher = pathmatch::BuildMatcher(pattern);
    EXPECT_TRUE(matcher.ok());
    IngestionSettings is;
    is.db = db_;
    is.store = *store;
    is.deviceInfo = DeviceInfo{"robot-1", "device-1"};
    is.autoImportFunc = *matcher;
    DirectoryWatchSettings ws;
    ws.db = db_;
    ws.store = *store;
    // The ingestion gets the same database handle and store as the watch, so what one writes the
    // other sees.
    ws.ingestion = std::make_shared<const Ingestion>(std::move(is));
    ws.storageRoot = storageRoot.empty() ? root_.string() : storageRoot;
    ws.ignoreSuffix = ignoreSuffix;
    return std::make_shared<DirectoryWatch>(std::move(ws));
  }

  // Copies a recording fixture to a path under the root (parents made as needed).
  fs::path place(const std::string& fixture, const std::string& rel) const {
    fs::path to = root_ / rel;
    fs::create_directories(to.parent_path());
    // Overwriting lets a test place a second fixture at the same path to stand for a changed file.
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

  // The condition is pasted into the SQL text, so it must be a complete boolean expression with
  // its literals already quoted.
  int64_t count(const std::string& where) const {
    return database::testing::queryInt(*pool_, "select count(*) from recordings where " + where);
  }

  // Members are destroyed in reverse order: the watch goes first, then the handle and the pool,
  // and the temporary folder that holds the database file after them. Keep dir_ above whatever
  // uses its files.
  Context ctx_ = Context::background();
  tarnwick::testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<database::sql::Pool> pool_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<DirectoryWatch> watch_;
};

}  // namespace tarnwick::controller::testing
