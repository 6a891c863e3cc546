// The recursive watch over real directories: the three kinds of events, directories that
// appear later (mkdir -p, trees moved in), directories moved within and out of the tree,
// and the bounded queue.
#include "watch/recursive_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace tarnwick::watch {
namespace {

using tarnwick::testing::eventually;
namespace fs = std::filesystem;
using Kind = WatchEventKind;
using namespace std::chrono_literals;

class RecursiveWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::weakly_canonical(dir_.path() / "root");
    fs::create_directories(root_);
  }

  std::unique_ptr<RecursiveWatch> start(size_t capacity = kWatchQueueCapacity) {
    auto w = RecursiveWatch::Start(root_.string(), capacity);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return w.ok() ? std::move(*w) : nullptr;
  }

  std::string abs(const std::string& rel) const { return (root_ / rel).string(); }

  // Reads events until every wanted one has been seen (others are kept too), or until
  // the deadline; returns everything read.
  static std::vector<WatchEvent> readUntil(RecursiveWatch& w, std::vector<WatchEvent> wanted) {
    std::vector<WatchEvent> got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto missing = [&] {
      for (const auto& e : wanted)
        if (std::find(got.begin(), got.end(), e) == got.end()) return true;
      return false;
    };
    while (missing() && std::chrono::steady_clock::now() < deadline) {
      if (auto ev = w.nextFor(100ms)) got.push_back(*ev);
    }
    for (const auto& e : wanted)
      EXPECT_NE(std::find(got.begin(), got.end(), e), got.end())
          << "missing event for " << e.path << " of kind " << static_cast<int>(e.kind);
    return got;
  }

  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // Makes a file under the root, parents included.
  void place(const std::string& rel) const {
    fs::create_directories((root_ / rel).parent_path());
    touch(root_ / rel);
  }

  tarnwick::testing::TempDir dir_{"tarnwick-watch"};
  fs::path root_;
};

TEST_F(RecursiveWatchTest, ReportsCreateRemoveAndRename) {
  fs::create_directories(root_ / "sub");
  auto w = start();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->watchedDirectories(), 2u);

  touch(root_ / "a.mcap");
  fs::rename(root_ / "a.mcap", root_ / "sub/b.mcap");
  fs::remove(root_ / "sub/b.mcap");
  auto got = readUntil(*w, {{Kind::kCreate, abs("a.mcap")},
                            {Kind::kRename, abs("a.mcap")},
                            {Kind::kCreate, abs("sub/b.mcap")},
                            {Kind::kRemove, abs("sub/b.mcap")}});
  // In arrival order.
  EXPECT_EQ(got, (std::vector<WatchEvent>{{Kind::kCreate, abs("a.mcap")},
                                          {Kind::kRename, abs("a.mcap")},
                                          {Kind::kCreate, abs("sub/b.mcap")},
                                          {Kind::kRemove, abs("sub/b.mcap")}}));

  // A removed directory is reported once, by its parent.
  fs::remove(root_ / "sub");
  got = readUntil(*w, {{Kind::kRemove, abs("sub")}});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(eventually([&] { return w->watchedDirectories() == 1; }));
}

TEST_F(RecursiveWatchTest, ExistingEntriesAreNotReported) {
  place("old.mcap");
  place("deep/er/old.mcap");
  auto w = start();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->watchedDirectories(), 3u);
  EXPECT_EQ(w->nextFor(200ms), std::nullopt);
}

TEST_F(RecursiveWatchTest, DirectoriesMadeWithMkdirPAreWatchedAndScanned) {
  auto w = start();
  ASSERT_TRUE(w);
  // Everything is made before the watch can have caught up with the new directories; the
  // scan after each watch is added reports what it missed.
  fs::create_directories(root_ / "a/b/c");
  touch(root_ / "a/b/c/early.mcap");
  readUntil(*w, {{Kind::kCreate, abs("a")},
                 {Kind::kCreate, abs("a/b")},
                 {Kind::kCreate, abs("a/b/c")},
                 {Kind::kCreate, abs("a/b/c/early.mcap")}});
  EXPECT_TRUE(eventually([&] { return w->watchedDirectories() == 4; }));

  touch(root_ / "a/b/c/late.mcap");
  readUntil(*w, {{Kind::kCreate, abs("a/b/c/late.mcap")}});
}

TEST_F(RecursiveWatchTest, TreesMovedInAreWatchedAndTheirFilesReported) {
  fs::path staging = dir_.path() / "staging";
  fs::create_directories(staging / "x/y/z");
  touch(staging / "x/top.mcap");
  touch(staging / "x/y/z/inner.mcap");
  auto w = start();
  ASSERT_TRUE(w);

  fs::rename(staging / "x", root_ / "x");
  readUntil(*w, {{Kind::kCreate, abs("x")},
                 {Kind::kCreate, abs("x/top.mcap")},
                 {Kind::kCreate, abs("x/y")},
                 {Kind::kCreate, abs("x/y/z")},
                 {Kind::kCreate, abs("x/y/z/inner.mcap")}});
  touch(root_ / "x/y/z/later.mcap");
  readUntil(*w, {{Kind::kCreate, abs("x/y/z/later.mcap")}});
}

TEST_F(RecursiveWatchTest, DirectoriesMovedWithinTheTreeReportTheirNewPaths) {
  fs::create_directories(root_ / "a/sub");
  auto w = start();
  ASSERT_TRUE(w);
  fs::rename(root_ / "a", root_ / "b");
  readUntil(*w, {{Kind::kRename, abs("a")}, {Kind::kCreate, abs("b")}});
  touch(root_ / "b/sub/f.mcap");
  auto got = readUntil(*w, {{Kind::kCreate, abs("b/sub/f.mcap")}});
  for (const auto& e : got)
    EXPECT_EQ(e.path.find(abs("a/")), std::string::npos) << e.path;
  EXPECT_EQ(w->watchedDirectories(), 3u);
}

TEST_F(RecursiveWatchTest, DirectoriesMovedOutAreForgotten) {
  fs::create_directories(root_ / "a/sub");
  fs::path outside = dir_.path() / "outside";
  auto w = start();
  ASSERT_TRUE(w);
  fs::rename(root_ / "a", outside);
  readUntil(*w, {{Kind::kRename, abs("a")}});
  EXPECT_TRUE(eventually([&] { return w->watchedDirectories() == 1; }));
  // Files made in the moved directory are not reported under their old path; a marker in
  // the tree shows the reader is past them.
  touch(outside / "sub/f.mcap");
  touch(root_ / "marker");
  auto got = readUntil(*w, {{Kind::kCreate, abs("marker")}});
  EXPECT_EQ(got, (std::vector<WatchEvent>{{Kind::kCreate, abs("marker")}}));
}

TEST_F(RecursiveWatchTest, AFullQueueDropsEventsButKeepsWatchingNewDirectories) {
  auto w = start(/*capacity=*/8);
  ASSERT_TRUE(w);
  for (int i = 0; i < 100; ++i)
    touch(root_ / ("f" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return w->dropped() == 92; })) << w->dropped();
  // The directory's own event is dropped too, but it is watched all the same.
  fs::create_directories(root_ / "late");
  ASSERT_TRUE(eventually([&] { return w->watchedDirectories() == 2; }));
  std::vector<WatchEvent> first;
  for (int i = 0; i < 8; ++i) {
    auto ev = w->nextFor(1s);
    ASSERT_TRUE(ev);
    first.push_back(*ev);
  }
  EXPECT_EQ(first.front(), (WatchEvent{Kind::kCreate, abs("f0")}));
  EXPECT_EQ(first.back(), (WatchEvent{Kind::kCreate, abs("f7")}));
  touch(root_ / "late/f.mcap");
  readUntil(*w, {{Kind::kCreate, abs("late/f.mcap")}});
}

TEST_F(RecursiveWatchTest, KernelOverflowCountsAsDroppedAndKeepsWatching) {
  fs::create_directories(root_ / "sub");
  auto w = start();
  ASSERT_TRUE(w);
  w->handleForTesting(-1, IN_Q_OVERFLOW, "");
  EXPECT_EQ(w->dropped(), 1u);
  EXPECT_EQ(w->watchedDirectories(), 2u);
  touch(root_ / "sub/f.mcap");
  readUntil(*w, {{Kind::kCreate, abs("sub/f.mcap")}});
}

TEST_F(RecursiveWatchTest, CloseEndsNextAndStopsEvents) {
  auto w = start();
  ASSERT_TRUE(w);
  std::thread consumer([&] { EXPECT_EQ(w->next(), std::nullopt); });
  w->close();
  consumer.join();
  w->close();  // idempotent
  EXPECT_EQ(w->watchedDirectories(), 0u);
  touch(root_ / "after.mcap");
  EXPECT_EQ(w->nextFor(100ms), std::nullopt);
}

TEST_F(RecursiveWatchTest, StartFailures) {
  auto missing = RecursiveWatch::Start((dir_.path() / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "inotify_add_watch " + (dir_.path() / "nope").string() + ": no such file or directory");
  touch(dir_.path() / "file");
  auto notDir = RecursiveWatch::Start((dir_.path() / "file").string());
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(),
            "inotify_add_watch " + (dir_.path() / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace tarnwick::watch
