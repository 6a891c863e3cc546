// The agent's Prometheus metrics: a small registry of counters, gauges and histograms
// (no labels, but for build_info's version), every metric the agent exports created once
// at process start, the text exposition format and the millisecond timer. Every update and read is
// safe from any thread without a lock of the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::metrics {

// Anything that takes observations; every histogram is one.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(double value) = 0;
};

class Counter {
 public:
  Counter(std::string name, std::string help);
  // Adds a non-negative amount; negative amounts are ignored (a counter never goes down).
  void add(double v);
  void inc() { add(1); }
  double value() const;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_, help_;
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  Gauge(std::string name, std::string help);
  void set(double v);
  void add(double v);
  double value() const;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_, help_;
  std::atomic<double> value_{0};
};

class Histogram : public Observer {
 public:
  Histogram(std::string name, std::string help, std::vector<double> upperBounds);
  void Observe(double value) override;

  struct Snapshot {
    std::vector<double> upperBounds;
    std::vector<uint64_t> cumulativeCounts;  // one per bound, then the +Inf count
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_, help_;
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // non-cumulative, last is +Inf
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
  mutable std::mutex snapMu_;  // serialises snapshots against each other only
};

std::vector<double> linearBuckets(double start, double width, int count);
std::vector<double> exponentialBuckets(double start, double factor, int count);

// Builds "namespace_subsystem_name", leaving out empty parts with their underscore.
std::string buildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name);

// The agent's metrics, created once at process start with the namespace and subsystem
// read from PROMETHEUS_METRICS_NAMESPACE and PROMETHEUS_METRICS_SUBSYSTEM.
struct AgentMetrics {
  AgentMetrics(const std::string& ns, const std::string& subsystem);

  Counter recordings_indexed;
  Counter recordings_imported;
  Counter recordings_import_failures;
  Counter import_sent_bytes;
  Gauge imports_in_progress;
  Counter recordings_deleted;
  Counter watch_refused_files;
  Gauge recordings_gigabytes;
  Gauge imports_gigabytes;
  Histogram import_time_seconds;
  Histogram import_throughput_mbps;
  Histogram recording_summary_read_ms;
  Histogram recording_stat_ms;
  Histogram recording_index_ms;
  Histogram deletion_mark_ms;
  Histogram deletion_sweep_ms;
  Histogram control_plane_patch_recordings_deleted_ms;
  Histogram control_plane_post_recordings_ms;
  Histogram recording_upload_ms;
  Histogram control_plane_patch_recordings_imported_ms;
  Histogram pending_import_request_poll_ms;
  Gauge database_recordings_count;
  Gauge database_topics_count;
  Gauge database_recording_reports_count;
  Gauge database_size_bytes;
  Gauge storage_root_free_bytes;
  Gauge vardir_free_bytes;
  Gauge storage_root_size_bytes;
  Gauge vardir_size_bytes;
  Gauge recordings_unreported;
  Gauge import_requests_waiting;
  Gauge platform_last_success_timestamp_seconds;
  Gauge platform_consecutive_failures;
  Counter recording_submission_failures;
  // build_info{version="..."} 1: the version of the running agent.
  std::string build_info_name;

  // The text exposition (format 0.0.4) of these metrics, without process metrics.
  std::string exposition() const;
};

// Sample value and help text forms of the text exposition format.
std::string formatValue(double v);
std::string escapeHelp(const std::string& help);

// The process-wide metrics.
AgentMetrics& agent();

// The full exposition served on /metrics: the agent's metrics and the process metrics.
// The refresher, when one is set, runs first (it brings the gauges read from the index up
// to date).
std::string gatherText();
// Sets the refresher of gatherText; set once at start-up, before the endpoint serves.
void setRefresher(std::function<void()> refresh);

// A timer bound to an observer; Finish() observes the whole milliseconds since creation.
class Timer {
 public:
  explicit Timer(Observer& obs) : obs_(&obs), start_(std::chrono::steady_clock::now()) {}
  void Finish();

 private:
  Observer* obs_;
  std::chrono::steady_clock::time_point start_;
};

inline Timer NewTimerMillis(Observer& obs) {
  return Timer(obs);
}

}  // namespace tarnwick::metrics
