// Captures the log lines the process writes while the object lives (they no longer reach
// standard error) and restores the normal writer when it goes. Lines are kept as written;
// lines() parses them (each is one JSON object), the other accessors filter on the
// "message" and "severity" fields. waitFor() waits, with a deadline, for lines that another
// thread writes. One capture at a time; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnwick::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line, as written.
  std::vector<std::string> texts() const;
  // Every line, parsed.
  std::vector<nlohmann::json> lines() const;
  // The lines whose message is message, or begins with prefix.
  std::vector<nlohmann::json> withMessage(const std::string& message) const;
  std::vector<nlohmann::json> startingWith(const std::string& prefix) const;
  size_t count(const std::string& message) const { return withMessage(message).size(); }
  // The messages of every line, or of the lines of one severity ("WARN").
  std::vector<std::string> messages(const std::string& severity = "") const;
  // True once at least n lines carry the message, false when the timeout passes first.
  bool waitFor(const std::string& message, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Forgets the lines captured so far.
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> texts_;  // guarded by mu_
};

}  // namespace tarnwick::testing
