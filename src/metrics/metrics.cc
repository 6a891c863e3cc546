/*
 * Keeps the agent's counters, gauges and histograms in atomics and renders them as Prometheus
 * text. Updating code reaches the shared AgentMetrics object through agent() and changes values
 * without taking a lock. A scrape enters through gatherText, which runs the refresher, then has
 * exposition format the agent's families sorted by name, and appends the process metrics.
 * Histograms need more care than single values: Observe and snapshot rely on a fixed order of
 * writes and reads so that bucket counts and the total agree. The metric object is built during
 * static initialisation, and the refresher has its own mutex.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "metrics/process.h"
#include "util/version.h"

namespace tarnwick::metrics {
namespace {

// Adds through a compare-and-swap loop. When another thread changes the value first, the failed
// exchange reloads cur, so the sum is recomputed from the new value and neither addition is lost.
// Relaxed ordering is enough because the addition itself publishes no other data.
void atomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to the caller, and buildFQName leaves out both.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Starts a family; the caller appends the sample lines directly after it. The help text is escaped
// because a raw newline in it would end the HELP line early and leave the rest as a broken line.
void header(std::string& out, const std::string& name, const std::string& help, const char* type) {
  out += "# HELP " + name + " " + escapeHelp(help) + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

}  // namespace

// Writes the shortest digits that read back as the same double, switching to exponent form for
// small and large values. 600 has exponent 2 and becomes 600, 0.0001 stays fixed, 1000000 becomes
// 1e+06 and 0.00001 becomes 1e-05.
std::string formatValue(double v) {
  // NaN and the infinities must leave here, since their text has no exponent for the code below to
  // find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The 64 bytes suffice for both conversions: the shortest scientific form of a double takes at
  // most 24 characters, and the fixed form is used only for exponents from -4 to 5. That is why
  // the error codes are not examined.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  size_t e = sci.find('e');
  // Skips the letter e and parses the signed exponent; atoi accepts the leading plus, so "+06"
  // gives 6.
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, q);
}

// Escapes only backslash and newline. Double quotes pass unchanged, so this is not sufficient for
// label values, which need their quotes escaped too.
std::string escapeHelp(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Counter::Counter(std::string name, std::string help)
    : name_(std::move(name)), help_(std::move(help)) {}
void Counter::add(double v) {
  // The comparison is also false for NaN, which would otherwise turn the total into NaN for good.
  // Adding zero skips the atomic write.
  if (v > 0) atomicAdd(value_, v);
}
double Counter::value() const {
  return value_.load(std::memory_order_relaxed);
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
void Gauge::set(double v) {
  value_.store(v, std::memory_order_relaxed);
}
// Unlike a counter, a gauge accepts negative amounts, so a level can be raised and lowered with
// paired calls.
void Gauge::add(double v) {
  atomicAdd(value_, v);
}
double Gauge::value() const {
  return value_.load(std::memory_order_relaxed);
}

// The array is sized from bounds_, not from the parameter, which has already been moved from. This
// works because bounds_ is declared before buckets_ in the class. The bounds must be in ascending
// order for the scan in Observe.
Histogram::Histogram(std::string name, std::string help, std::vector<double> upperBounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(upperBounds)),
      buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // Runs to size() inclusive, because the extra last slot counts values above the highest bound.
  for (size_t i = 0; i <= bounds_.size(); ++i)
    buckets_[i].store(0);
}

// Upper bounds are inclusive. With bounds 5, 10, 15, both 7 and 10 land in slot 1, while 16 passes
// every bound and lands in slot 3, the +Inf slot.
void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i])
    ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  atomicAdd(sum_, value);
  // The count must be raised last and with release ordering: a snapshot that reads this count then
  // also sees the bucket increments of every observation it includes.
  count_.fetch_add(1, std::memory_order_release);
}

Histogram::Snapshot Histogram::snapshot() const {
  std::lock_guard lock(snapMu_);
  Snapshot s;
  s.upperBounds = bounds_;
  // Read the count first and the buckets after, retrying until they agree, so that a
  // scrape never shows a +Inf bucket that differs from _count.
  for (;;) {
    // Acquire pairs with the release in Observe, so the bucket total read below can't be less than
    // this count. It can be greater when an observation has reached its bucket but not yet this
    // count; the loop then tries again.
    uint64_t count = count_.load(std::memory_order_acquire);
    // Reset on each attempt, together with acc. Stored buckets of 2, 0 and 1 become the running
    // totals 2, 2 and 3.
    s.cumulativeCounts.assign(bounds_.size() + 1, 0);
    uint64_t acc = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      acc += buckets_[i].load(std::memory_order_relaxed);
      s.cumulativeCounts[i] = acc;
    }
    s.sum = sum_.load(std::memory_order_relaxed);
    if (acc == count) {
      s.count = count;
      return s;
    }
  }
}

// Multiplies for each bound instead of adding repeatedly, so rounding errors don't build up. A
// count of zero or less gives no bounds, which leaves a histogram with just its +Inf bucket.
std::vector<double> linearBuckets(double start, double width, int count) {
  std::vector<double> b;
  for (int i = 0; i < count; ++i)
    b.push_back(start + width * i);
  return b;
}

std::vector<double> exponentialBuckets(double start, double factor, int count) {
  std::vector<double> b;
  double v = start;
  for (int i = 0; i < count; ++i) {
    b.push_back(v);
    v *= factor;
  }
  return b;
}

std::string buildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name) {
  std::string out;
  // The underscore is added only when something precedes the part. An empty namespace with
  // subsystem "agent" and name "build_info" gives "agent_build_info", without a leading
  // underscore.
  for (const std::string* part : {&ns, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

namespace {
// Bounds 5, 10, 15 up to 600.
std::vector<double> lin120() {
  return linearBuckets(5, 5, 120);
}
std::vector<double> lin100() {
  return linearBuckets(1, 1, 100);
}
// Bounds 20, 30, 45 and so on, up to about 44337.
std::vector<double> exp20() {
  return exponentialBuckets(20, 1.5, 20);
}
}  // namespace

// Relies on the constructor's parameters being called ns and subsystem, so it is undefined again
// right after the constructor.
#define TW_NAME(n) buildFQName(ns, subsystem, n)
// A new metric needs a member, an initialiser here and an entry in one of the lists in exposition;
// without that entry it would be updated but not exported.
AgentMetrics::AgentMetrics(const std::string& ns, const std::string& subsystem)
    : recordings_indexed(TW_NAME("recordings_indexed"),
                         "Number of recordings indexed by the service"),
      recordings_imported(TW_NAME("recordings_imported"),
                          "Number of recordings imported to the velmora"),
      recordings_import_failures(TW_NAME("recordings_import_failures"),
                                 "Number of failed recording imports reported to the platform"),
      import_sent_bytes(TW_NAME("import_sent_bytes"),
                        "Bytes sent by imports, as handed to the network"),
      imports_in_progress(TW_NAME("imports_in_progress"), "Number of imports being uploaded"),
      recordings_deleted(TW_NAME("recordings_deleted"),
                         "Number of recordings physically deleted from recording storage"),
      watch_refused_files(TW_NAME("watch_refused_files"),
                          "Files in the watched tree refused for names that cannot be reported"),
      recordings_gigabytes(TW_NAME("recordings_gigabytes"), "Imported data volume in gigabytes"),
      imports_gigabytes(TW_NAME("imports_gigabytes"), "Gigabytes imported to the velmora"),
      import_time_seconds(TW_NAME("import_time_seconds"), "Seconds spent uploading an import",
                          lin120()),
      import_throughput_mbps(TW_NAME("import_throughput_mbps"),
                             "Speed at which imports are uploaded", lin100()),
      recording_summary_read_ms(TW_NAME("recording_summary_read_ms"),
                                "Milliseconds to read summary section of recording", exp20()),
      recording_stat_ms(TW_NAME("recording_stat_ms"), "Milliseconds to stat recording in storage",
                        exp20()),
      recording_index_ms(TW_NAME("recording_index_ms"), "Milliseconds to index recording in sqlite",
                         exp20()),
      deletion_mark_ms(TW_NAME("deletion_mark_ms"),
                       "Time to run the garbage collection marking routine", exp20()),
      deletion_sweep_ms(TW_NAME("deletion_sweep_ms"),
                        "Time to physically delete garbage-collected recordings from disk.",
                        exp20()),
      control_plane_patch_recordings_deleted_ms(
          TW_NAME("control_plane_patch_recordings_deleted_ms"),
          "Time to mark recordings in control plane as deleted", exp20()),
      control_plane_post_recordings_ms(
          TW_NAME("control_plane_post_recordings_ms"),
          "Time to asynchronously report new recordings to control plane.", exp20()),
      recording_upload_ms(TW_NAME("recording_upload_ms"),
                          "Time to upload a single recording to the configured inbox bucket.",
                          exp20()),
      control_plane_patch_recordings_imported_ms(
          TW_NAME("control_plane_patch_recordings_imported_ms"),
          "Time to update the control plane to reflect recordings as imported.", exp20()),
      pending_import_request_poll_ms(
          TW_NAME("pending_import_request_poll_ms"),
          "Time to execute a polling request against the control plane for pending import "
          "requests.",
          exp20()),
      database_recordings_count(TW_NAME("database_recordings_count"),
                                "Count of recordings currently indexed in database"),
      database_topics_count(TW_NAME("database_topics_count"),
                            "Count of unique topics/schemas currently indexed in database"),
      database_recording_reports_count(TW_NAME("database_recording_reports_count"),
                                       "Count of recording reports indexed in database"),
      database_size_bytes(TW_NAME("database_size_bytes"), "Size of database in bytes"),
      storage_root_free_bytes(TW_NAME("storage_root_free_bytes"),
                              "Free bytes on the file system of the storage root"),
      vardir_free_bytes(TW_NAME("vardir_free_bytes"),
                        "Free bytes on the file system of the vardir"),
      storage_root_size_bytes(TW_NAME("storage_root_size_bytes"),
                              "Size in bytes of the file system of the storage root"),
      vardir_size_bytes(TW_NAME("vardir_size_bytes"),
                        "Size in bytes of the file system of the vardir"),
      recordings_unreported(TW_NAME("recordings_unreported"),
                            "Indexed recordings not yet reported to the platform"),
      import_requests_waiting(TW_NAME("import_requests_waiting"),
                              "Import requests stored and not yet uploaded"),
      platform_last_success_timestamp_seconds(
          TW_NAME("platform_last_success_timestamp_seconds"),
          "Time of the last successful call to the platform, in seconds since the Unix epoch"),
      platform_consecutive_failures(TW_NAME("platform_consecutive_failures"),
                                    "Calls to the platform that failed since the last success"),
      recording_submission_failures(TW_NAME("recording_submission_failures"),
                                    "Number of submission requests to the platform that failed"),
      build_info_name(TW_NAME("build_info")) {}
#undef TW_NAME

std::string AgentMetrics::exposition() const {
  // Families are written sorted by name, as the standard registry does.
  std::vector<std::pair<std::string, std::string>> families;
  auto counter = [&](const Counter& c) {
    std::string s;
    header(s, c.name(), c.help(), "counter");
    s += c.name() + " " + formatValue(c.value()) + "\n";
    families.emplace_back(c.name(), std::move(s));
  };
  auto gauge = [&](const Gauge& g) {
    std::string s;
    header(s, g.name(), g.help(), "gauge");
    s += g.name() + " " + formatValue(g.value()) + "\n";
    families.emplace_back(g.name(), std::move(s));
  };
  auto histogram = [&](const Histogram& h) {
    std::string s;
    header(s, h.name(), h.help(), "histogram");
    // Every line of the family comes from this one snapshot, so the buckets, the +Inf line and
    // _count match even while observations continue.
    Histogram::Snapshot snap = h.snapshot();
    for (size_t i = 0; i < snap.upperBounds.size(); ++i) {
      s += h.name() + "_bucket{le=\"" + formatValue(snap.upperBounds[i]) + "\"} " +
           std::to_string(snap.cumulativeCounts[i]) + "\n";
    }
    s += h.name() + "_bucket{le=\"+Inf\"} " + std::to_string(snap.cumulativeCounts.back()) + "\n";
    s += h.name() + "_sum " + formatValue(snap.sum) + "\n";
    s += h.name() + "_count " + std::to_string(snap.count) + "\n";
    families.emplace_back(h.name(), std::move(s));
  };
  for (const Counter* c :
       {&recordings_indexed, &recordings_imported, &recordings_import_failures, &recordings_deleted,
        &import_sent_bytes, &watch_refused_files, &recording_submission_failures}) {
    counter(*c);
  }
  for (const Gauge* g :
       {&recordings_gigabytes, &imports_gigabytes, &imports_in_progress, &database_recordings_count,
        &database_topics_count, &database_recording_reports_count, &database_size_bytes,
        &storage_root_free_bytes, &vardir_free_bytes, &storage_root_size_bytes, &vardir_size_bytes,
        &recordings_unreported, &import_requests_waiting, &platform_last_success_timestamp_seconds,
        &platform_consecutive_failures}) {
    gauge(*g);
  }
  for (const Histogram* h :
       {&import_time_seconds, &import_throughput_mbps, &recording_summary_read_ms,
        &recording_stat_ms, &recording_index_ms, &deletion_mark_ms, &deletion_sweep_ms,
        &control_plane_patch_recordings_deleted_ms, &control_plane_post_recordings_ms,
        &recording_upload_ms, &control_plane_patch_recordings_imported_ms,
        &pending_import_request_poll_ms}) {
    histogram(*h);
  }
  // The one labelled series: which version runs, as the usual constant 1.
  std::string build;
  header(build, build_info_name, "The agent's version (label version); always 1", "gauge");
  build += build_info_name + "{version=\"" + kAgentVersion + "\"} 1\n";
  families.emplace_back(build_info_name, std::move(build));
  // Needed because the families were collected by type, not by name. Each pair sorts on its name
  // first.
  std::sort(families.begin(), families.end());
  std::string out;
  for (auto& [name, text] : families)
    out += text;
  return out;
}

// Created during static initialisation, before main() loads any .env file, so only the
// real environment names the namespace and subsystem.
static AgentMetrics* const gAgent = new AgentMetrics(envOrEmpty("PROMETHEUS_METRICS_NAMESPACE"),
                                                     envOrEmpty("PROMETHEUS_METRICS_SUBSYSTEM"));

// The object is not deleted here, so the reference stays valid while the process exits. The
// pointer is null until this file's static initialisation has run, so initialisers in other files
// must not depend on it.
AgentMetrics& agent() {
  return *gAgent;
}

namespace {
std::mutex gRefreshMu;
std::function<void()> gRefresh;  // guarded by gRefreshMu
}  // namespace

// Replaces the previous refresher; passing an empty function turns refreshing off.
void setRefresher(std::function<void()> refresh) {
  std::lock_guard lock(gRefreshMu);
  gRefresh = std::move(refresh);
}

std::string gatherText() {
  std::function<void()> refresh;
  {
    std::lock_guard lock(gRefreshMu);
    // Copies the function so that it runs without the lock. A slow refresh then doesn't block
    // setRefresher, and replacing the refresher can't destroy the one being run. Simultaneous
    // scrapes may run it in parallel, so it must tolerate that.
    refresh = gRefresh;
  }
  if (refresh) refresh();
  return agent().exposition() + processMetricsText();
}

// Truncates to whole milliseconds, so 1.9 ms is observed as 1 and 0.4 ms as 0. The start time
// isn't reset, so a second call would record another, longer observation. The observer must
// outlive the timer, which holds only a pointer to it.
void Timer::Finish() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  obs_->Observe(static_cast<double>(ms));
}

}  // namespace tarnwick::metrics
