// The loops' own behaviour: the reconciliation loop acts at once and logs a failed cycle;
// the others wait one interval before their first cycle; a stopped loop ends the cycle in
// flight, a hung platform request included.
#include "runtime/loops.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "database/db_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/file_descriptor.h"

namespace tarnwick::runtime {
namespace {

TEST(ReconciliationLoopTest, FirstCycleAtOnceAndFailuresAreLogged) {
  std::atomic<int> cycles = 0;
  testing::LogCapture logs;
  {
    std::jthread loop =
        startReconciliationLoop(Context::background(), std::chrono::hours(1), [&](const Context&) {
          ++cycles;
          return Status(Fail("walk failed"));
        });
    ASSERT_TRUE(logs.waitFor("Reconciliation failure: walk failed"));
    EXPECT_EQ(cycles.load(), 1);
  }  // stopping joins the loop while it waits for its next firing
  for (const auto& l : logs.withMessage("Reconciliation failure: walk failed"))
    EXPECT_EQ(l["severity"], "ERROR");
}

TEST(ReconciliationLoopTest, EndedContextStopsTheLoop) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  std::atomic<int> cycles{0};
  std::jthread loop =
      startReconciliationLoop(ctx, std::chrono::milliseconds(1), [&](const Context&) {
        ++cycles;
        return OkStatus();
      });
  loop.join();  // returns on its own: the first firing finds the context ended
  EXPECT_EQ(cycles.load(), 1);
}

// A platform that takes a request and never answers it.
class SilentPlatform {
 public:
  SilentPlatform() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    ok_ = fd_.get() >= 0 && ::bind(fd_.get(), sa, len) == 0 && ::listen(fd_.get(), 16) == 0 &&
          ::getsockname(fd_.get(), sa, &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  bool ok() const { return ok_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection and reads its request's head; false when none came in time.
  bool takeRequest() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return false;
    held_ = FileDescriptor(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(held_.get(), buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  FileDescriptor fd_;
  FileDescriptor held_;  // the connection whose request goes unanswered
  bool ok_ = false;
  int port_ = 0;
};

TEST(LoopStopTest, StopEndsAHungPlatformRequestAtOnce) {
  SilentPlatform platform;
  ASSERT_TRUE(platform.ok());
  testing::TempDir dir;
  auto pool = database::testing::openMigrated(dir.file("index.db"));
  controller::ImportSettings settings;
  settings.db = database::testing::openHandle(pool);
  settings.client = platform::NewConsoleClient("device", platform.url(), "test", "token");
  auto imports = std::make_shared<const controller::Imports>(std::move(settings));

  testing::LogCapture logs;
  std::jthread loop =
      startCommandMonitoringLoop(Context::background(), imports, {std::chrono::milliseconds(1)});
  ASSERT_TRUE(platform.takeRequest());
  auto stopped = std::async(std::launch::async, [&] {
    loop.request_stop();
    loop.join();
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(1)), std::future_status::ready)
      << "the loop went on waiting for the platform";
  stopped.wait();
  auto failures = logs.startingWith("failed to check commands: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0]["message"].get<std::string>().find("context canceled"), std::string::npos)
      << failures[0]["message"];
}

}  // namespace
}  // namespace tarnwick::runtime
