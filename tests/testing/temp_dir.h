// A folder of a test's own under the system's temporary directory: made (empty, mode 0700,
// a unique name beginning with the given prefix) when the object is created and removed
// with everything in it when the object goes. path() is the folder, file(name) the path of
// an entry in it (not created). The test fails at once when the folder cannot be made.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnwick-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
