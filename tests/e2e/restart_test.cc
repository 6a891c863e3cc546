// What a restart must not forget, end to end: the real agent binary against the platform
// simulator, killed at the moments that matter. An upload that succeeded is not sent again
// when its flag could not be written before the kill; a deletion the platform accepted is
// carried out after the kill without a new report. A trigger in the agent's own database
// stands in for the disk that refused the write.
#include <signal.h>

#include "e2e/sync_fixture.h"

namespace tarnwick::e2e {
namespace {

class RestartE2ETest : public SyncE2ETest {
 protected:
  void dbExec(const std::string& statement) {
    auto db = database::sql::Pool::Open((dir_ / "var" / "controller.db").string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto r = (*db)->ExecContext(Context::background(), statement);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error().message();
  }
  size_t logged(const std::string& text) {
    std::string log = readFile(dir_ / "logs" / "agent.err");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  }
};

TEST_F(RestartE2ETest, AnUploadWhoseFlagWasNotWrittenIsNotSentAgainAfterARestart) {
  startSimulator();
  startAgent();
  std::string id = addRecording("again/run.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  dbExec(
      "create trigger no_flag before update of uploaded on import_requests begin select "
      "raise(abort, 'disk I/O error'); end");
  // The report of the upload (the next pass, which knows it was sent) hangs until the kill.
  admin("/admin/faults", {{"action", "hang"}, {"method", "PATCH"}});
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(eventually([&] { return simState()["hanging"] == 1; }, kDeadline));
  EXPECT_EQ(receivedUploads(), (std::map<std::string, int>{{id, 1}}));
  EXPECT_GE(logged("failed to mark import request uploaded"), 1u);
  EXPECT_EQ(dbCount("select count(*) from import_requests where uploaded is null"), 1);

  agent_->stop(SIGKILL);
  admin("/admin/release", json::object());
  dbExec("drop trigger no_flag");
  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus({id}, "imported"));
  EXPECT_EQ(receivedUploads(), (std::map<std::string, int>{{id, 1}})) << "sent once";
  EXPECT_TRUE(
      eventually([&] { return dbCount("select count(*) from import_requests") == 0; }, kDeadline));
  EXPECT_TRUE(eventually(
      [&] {
        return !fs::exists(dir_ / "var" / "uploads") || fs::is_empty(dir_ / "var" / "uploads");
      },
      kDeadline))
      << "nothing is left beside the index";
  expectAgentHealthy();
}

TEST_F(RestartE2ETest, ADeletionThePlatformAcceptedIsCarriedOutAfterARestart) {
  startSimulator();
  startAgent();
  std::string id = addRecording("old/run.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  // The file goes, its row cannot: the agent is killed with the row marked and accepted.
  dbExec(
      "create trigger keep_row before delete on recordings begin select raise(abort, 'disk I/O "
      "error'); end");
  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus({id}, "deleted"));
  ASSERT_TRUE(
      eventually([&] { return logged("failed to delete recording " + id) > 0; }, kDeadline));
  EXPECT_FALSE(fs::exists(dir_ / "recordings" / "old" / "run.mcap"));
  agent_->stop(SIGKILL);
  EXPECT_EQ(dbCount("select count(*) from recordings where deleted_at is not null"), 1);

  // From now on the platform takes no report at all: the accepted deletion needs none.
  dbExec("drop trigger keep_row");
  admin("/admin/faults",
        {{"action", "status"}, {"status", 503}, {"method", "PATCH"}, {"count", 0}});
  startAgent(lastOptions_);
  ASSERT_TRUE(
      eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  EXPECT_GE(logged("Object already gone."), 1u);
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
