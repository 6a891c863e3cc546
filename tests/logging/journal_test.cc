// Log lines for the journal: when standard error counts as the journal, the fields of an
// entry (the JSON line unchanged as MESSAGE, the priority, the tags), and that a line the
// journal does not take still reaches standard error unchanged.
#include "logging/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/background_process.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "util/file_descriptor.h"

namespace tarnwick::logging {
namespace {

// Builds the "device:inode" text that streamIsJournal compares with a descriptor. A failed fstat
// is recorded as a test failure but does not stop the helper: st starts zeroed, so it would return
// "0:0".
std::string streamOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalTest, StandardErrorIsTheJournalOnlyWhenItsDeviceAndInodeMatch) {
  testing::TempDir tmp("journal");
  // Both files are in one directory and so share a device number. Only the inode tells them apart,
  // which makes the check on b below prove that the inode is compared too.
  FileDescriptor a(::open((tmp.path() / "a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  FileDescriptor b(::open((tmp.path() / "b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(a.valid() && b.valid());
  const std::string streamA = streamOf(a.get());
  EXPECT_TRUE(streamIsJournal(streamA.c_str(), a.get()));
  EXPECT_FALSE(streamIsJournal(streamA.c_str(), b.get())) << "another file";
  EXPECT_FALSE(streamIsJournal(nullptr, a.get())) << "no JOURNAL_STREAM";
  // Malformed values must be refused, not half parsed. If streamA were "2049:77", the last two
  // would be "2049:77x", with a stray character after the inode, and "2049", with no inode.
  for (const std::string& bad :
       {std::string(""), std::string("x:y"), streamA + "x", streamA.substr(0, streamA.find(':'))}) {
    EXPECT_FALSE(streamIsJournal(bad.c_str(), a.get())) << bad;
  }
  EXPECT_FALSE(streamIsJournal(streamA.c_str(), -1));
}

TEST(JournalTest, PrioritiesFollowTheSeverities) {
  // These are syslog levels, where a lower number is more severe. Level 5, notice, has no severity
  // here, so the numbers step from 4 to 6.
  const std::pair<Severity, int> cases[] = {{Severity::kFatal, 2},
                                            {Severity::kError, 3},
                                            {Severity::kWarn, 4},
                                            {Severity::kInfo, 6},
                                            {Severity::kDebug, 7}};
  for (const auto& [severity, priority] : cases)
    EXPECT_EQ(journalPriority(severity), priority) << severityName(severity);
}

TEST(JournalTest, AnEntryCarriesTheLineUnchangedThePriorityAndTheTags) {
  EXPECT_EQ(journalFieldName("requestID"), "TARNWICK_REQUESTID");
  EXPECT_EQ(journalFieldName("upload-id.2"), "TARNWICK_UPLOAD_ID_2");
  // The limit of 64 counts the prefix: "TARNWICK_" takes 9 characters, which leaves room for 55 of
  // the 100.
  EXPECT_EQ(journalFieldName(std::string(100, 'k')).size(), 64u);

  // requestID is given twice and the later value wins, so the entry has one field for it. The
  // vectors are compared whole, which fixes the order of the fields as well.
  Tags tags = {{"requestID", std::string("r-1")},
               {"attempt", int64_t{3}},
               {"requestID", std::string("r-2")}};
  const std::string line =
      "{\"attempt\":3,\"message\":\"boom\",\"requestID\":\"r-2\",\"severity\":\"ERROR\"}";
  EXPECT_EQ(
      journalFields(tags, Severity::kError, line, "tarnwick-agent"),
      (std::vector<std::string>{"MESSAGE=" + line, "PRIORITY=3", "SYSLOG_IDENTIFIER=tarnwick-agent",
                                "TARNWICK_ATTEMPT=3", "TARNWICK_REQUESTID=r-2"}));

  // A tag value is bounded as in the line.
  Tags longTag = {{"path", std::string(10 * kMaxLogValue, 'p')}};
  auto fields = journalFields(longTag, Severity::kInfo, "{}", "x");
  // Three fixed fields come first, so the single tag is at index 3. The bound of twice
  // kMaxLogValue leaves room for the field name and a cut marker, yet fails if the tenfold value
  // gets through.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_LT(fields[3].size(), 2 * kMaxLogValue);
}

// The agent with JOURNAL_STREAM naming its standard error, where no journal listens: each
// line falls back to standard error, exactly as it is written anywhere else.
TEST(JournalTest, ALineTheJournalDoesNotTakeStillReachesStandardError) {
  if (std::filesystem::exists("/run/systemd/journal/socket")) {
    GTEST_SKIP() << "a journal runs here; the lines would go to it";
  }
  testing::TempDir tmp("journal-agent");
  const std::string errPath = (tmp.path() / "agent.err").string();
  // The file must exist before the agent starts, because JOURNAL_STREAM is made from its inode.
  // The same path is then given to the agent as standard error; a replaced file would have another
  // inode and the journal would not be tried.
  FileDescriptor err(::open(errPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(err.valid());
  // Empty tokens, which also cover values inherited from the caller's environment, make the agent
  // end by itself with a fatal line.
  auto agent = testing::BackgroundProcess::start(
      {testing::builtProgram("src/runtime/tarnwick-agent"), "--vardir", tmp.path().string(),
       "--disable-prometheus"},
      {{"JOURNAL_STREAM", streamOf(err.get())},
       {"TARNWICK_DEVICE_TOKEN", ""},
       {"TARNWICK_SITE_TOKEN", ""},
       {"SITE_TOKEN", ""}},
      (tmp.path() / "agent.out").string(), errPath, tmp.path().string());
  ASSERT_TRUE(agent->waitExit(std::chrono::seconds(30)));
  std::istringstream lines(agent->err());
  std::string last, line;
  // Earlier lines don't matter here: the loop leaves the final one in last, and that is the fatal
  // message.
  while (std::getline(lines, line))
    last = line;
  // With exceptions off, text that isn't JSON gives a discarded value, so the assertion below
  // fails and prints the whole output.
  auto fatal = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(fatal.is_object()) << agent->err();
  EXPECT_EQ(fatal["severity"], "FATAL");
  EXPECT_EQ(fatal["message"],
            "Missing required auth token (TARNWICK_SITE_TOKEN or TARNWICK_DEVICE_TOKEN)");
}

}  // namespace
}  // namespace tarnwick::logging
