/*
 * Stores log lines as raw text from whichever thread logs them, and parses them only when a test
 * asks. The constructor installs a sink that appends under the mutex and signals waiters. The
 * filters build on lines(), which parses the copy made by texts(), so they work on a snapshot with
 * the mutex released.
 */
#include "testing/log_capture.h"

#include "logging/log.h"

namespace tarnwick::testing {
namespace {

std::string messageOf(const nlohmann::json& line) {
  return line.value("message", "");
}

}  // namespace

LogCapture::LogCapture() {
  logging::setLineSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(mu_);
    texts_.emplace_back(line);
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  // The sink captures this, so it is replaced before the members it writes to are destroyed.
  logging::setLineSinkForTesting(nullptr);
}

std::vector<std::string> LogCapture::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

std::vector<nlohmann::json> LogCapture::lines() const {
  std::vector<nlohmann::json> out;
  for (const auto& t : texts())
    out.push_back(nlohmann::json::parse(t));
  return out;
}

std::vector<nlohmann::json> LogCapture::withMessage(const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (auto& l : lines())
    if (messageOf(l) == message) out.push_back(std::move(l));
  return out;
}

std::vector<nlohmann::json> LogCapture::startingWith(const std::string& prefix) const {
  std::vector<nlohmann::json> out;
  for (auto& l : lines())
    if (messageOf(l).rfind(prefix, 0) == 0) out.push_back(std::move(l));
  return out;
}

std::vector<std::string> LogCapture::messages(const std::string& severity) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (severity.empty() || l.value("severity", "") == severity) out.push_back(messageOf(l));
  return out;
}

bool LogCapture::waitFor(const std::string& message, size_t n,
                         std::chrono::milliseconds timeout) const {
  // The predicate runs with the mutex held and recounts from the first stored line, so lines
  // captured before the call count too, and clear() takes them away.
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& t : texts_)
      seen += messageOf(nlohmann::json::parse(t)) == message ? 1 : 0;
    return seen >= n;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  texts_.clear();
}

}  // namespace tarnwick::testing
