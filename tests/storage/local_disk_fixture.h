// A temporary directory holding a store root and a directory outside it, with helpers
// to read and write files directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "storage/local_disk.h"
#include "testing/temp_dir.h"

namespace tarnwick::storage {

class LocalDiskFixture : public ::testing::Test {
 protected:
  // Creates only the outside directory; the root is left for the store to make. A derived SetUp
  // must call this before it uses root_, outside_ or store_.
  void SetUp() override {
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    std::filesystem::create_directories(outside_);
    auto store = NewLocalDiskObjectStore(ctx_, root_.string(), topics_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
  }

  // Makes missing parent directories and replaces existing content. A link at p is followed, so
  // tests can change a target through it.
  static void writeFile(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // A missing file reads as "", the same as an empty one; use exists to tell them apart.
  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A read of 0 bytes means the end. An error marks the test as failed and returns what was read
  // so far.
  static std::string readAll(ReadSeekCloser& r) {
    std::string out;
    char buf[7];  // small on purpose: many reads
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n.ok()) {
        ADD_FAILURE() << n.error().message();
        return out;
      }
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }
  // Every file and directory under dir, relative, sorted.
  // Symbolic links are listed, never followed.
  static std::vector<std::string> tree(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir))) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      out.push_back(name);
      // symlink_status looks at the link itself, so a link to a directory is listed but not
      // entered, and a link loop can't make this recurse forever.
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(e.path()))) continue;
      for (const std::string& sub : tree(e.path()))
        out.push_back(name + "/" + sub);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Context ctx_ = Context::background();
  tarnwick::testing::TempDir dir_{"localdisk"};
  // Initialized from dir_, so it must stay declared after it. root_ and outside_ are empty until
  // SetUp.
  std::filesystem::path base_ = dir_.path(), root_, outside_;
  TopicMap topics_;
  std::shared_ptr<LocalDiskObjectStore> store_;
};

}  // namespace tarnwick::storage
