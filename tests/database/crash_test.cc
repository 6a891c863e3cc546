// Crash safety: a child process indexes recordings without pause and is killed with SIGKILL
// at arbitrary points, many times over. Afterwards the file must be intact and every
// recording either whole (row, topics, links) or absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "db_test_util.h"
#include "testing/temp_dir.h"
#include "util/format.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::TempDir;
using testing::queryInt;

// Recording i carries (i % 7) + 1 topics: one shared by all, the rest its own or shared with
// recordings of the same remainder.
int topicCount(int i) {
  return i % 7 + 1;
}

summary::Summary summaryFor(int i) {
  std::vector<summary::Topic> topics{testing::topic("/shared")};
  for (int t = 1; t < topicCount(i); ++t) {
    topics.push_back(
        testing::topic(t % 2 == 0 ? sprintf("/own-%d-%d", i, t) : sprintf("/by-count-%d", t)));
  }
  return testing::summaryWith(topics);
}

// The child: index recordings first, first + 1, ... and report each one that committed.
[[noreturn]] void indexForever(const std::string& path, int first, int reportFd) {
  auto opened = sql::Pool::Open(path);
  if (!opened.ok()) _exit(2);
  auto db = NewDB(Context::background(), *opened);
  if (!db.ok()) _exit(3);
  for (int i = first;; ++i) {
    auto s = summaryFor(i);
    Status st = (*db)->IndexRecording(Context::background(),
                                      testing::info(sprintf("rec-%d.mcap", i), &s), false);
    if (!st.ok()) _exit(4);
    if (write(reportFd, &i, sizeof i) != sizeof i) _exit(5);
  }
}

TEST(CrashTest, KilledWritersLeaveWholeRecordingsOnly) {
  TempDir dir;
  std::string path = dir.file("controller.db");
  testing::openMigrated(path).reset();  // closed before any fork

  constexpr int kRounds = 25;
  std::mt19937 rng(20240305);
  std::vector<int> committed;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int first = round * 1000;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      indexForever(path, first, fds[1]);
    }
    close(fds[1]);
    // Kill after a random number of commits, so the kill lands anywhere in the next one.
    int want = std::uniform_int_distribution<int>(1, 15)(rng);
    for (int n = 0; n < want; ++n) {
      int i = 0;
      ASSERT_EQ(read(fds[0], &i, sizeof i), static_cast<ssize_t>(sizeof i)) << "child died early";
      committed.push_back(i);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Commits reported after the ones we waited for still count.
    int i = 0;
    while (read(fds[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i))
      committed.push_back(i);
    close(fds[0]);
  }

  auto pool = testing::openPool(path);
  auto check = pool->QueryRowxContext(Context::background(), "pragma integrity_check");
  ASSERT_TRUE(check.ok());
  std::string result;
  ASSERT_TRUE(sql::scanColumn(**check, "integrity_check", result).ok());
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(queryInt(*pool, "select count(*) from pragma_foreign_key_check"), 0);

  // Every commit the child reported is there.
  for (int i : committed) {
    EXPECT_EQ(queryInt(*pool, "select count(*) from recordings where path = ?",
                       {sprintf("rec-%d.mcap", i)}),
              1)
        << i;
  }
  // Every recording present is whole: its links and topics are all there.
  auto rows = pool->SelectContext(Context::background(), "select id, path from recordings");
  ASSERT_TRUE(rows.ok());
  EXPECT_GE(rows->size(), committed.size());
  for (const sql::Row& row : *rows) {
    int64_t id = 0;
    std::string p;
    ASSERT_TRUE(sql::scanColumn(row, "id", id).ok());
    ASSERT_TRUE(sql::scanColumn(row, "path", p).ok());
    int i = std::stoi(p.substr(4));
    EXPECT_EQ(queryInt(*pool,
                       "select count(*) from recording_topics rt join topics t on t.id = "
                       "rt.topic_id where rt.recording_id = ?",
                       {static_cast<long long>(id)}),
              topicCount(i))
        << p;
  }
  EXPECT_EQ(queryInt(*pool,
                     "select count(*) from recording_topics where recording_id not in "
                     "(select id from recordings)"),
            0);
}

}  // namespace
}  // namespace tarnwick::database
