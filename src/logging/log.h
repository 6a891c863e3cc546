// Structured logging: one JSON object per line on standard error with the members
// `message`, `severity`, `timestamp`, the context's tags and the call's pairs, keys
// sorted. A line that cannot be encoded is replaced by the "failed to marshal log line"
// line. Every text of a line (message, tags, pairs) has the agent's secrets removed
// (removeSecrets in util/safe_text.h) before it is encoded for any sink. Lines are bounded: each
// text value (tags and pairs) is cut to kMaxLogValue bytes, the message to kMaxLogMessage, a JSON
// value too long or too deeply nested is written as cut text, and a line still longer than
// kMaxLogLine is replaced by its cut message and the member `lineCut` (the size it had). Every
// function here is safe from any thread; each line is written with a single write under a lock, so
// lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/format.h"
#include "util/time_text.h"

namespace tarnwick::logging {

inline constexpr size_t kMaxLogValue = 4096;
inline constexpr size_t kMaxLogMessage = 16 * 1024;
inline constexpr size_t kMaxLogLine = 64 * 1024;

enum class Severity { kDebug, kInfo, kWarn, kError, kFatal };
const char* severityName(Severity s);

// A value that is already JSON text (a request body), inserted as compact JSON.
struct RawJSON {
  std::string text;
};

struct LogValue;
using LogList = std::vector<LogValue>;
struct LogValue {
  using Variant =
      std::variant<std::string, int64_t, uint64_t, double, bool, TimePoint, LogList, RawJSON>;
  Variant v;
  LogValue(const char* s) : v(std::string(s)) {}                     // NOLINT
  LogValue(std::string s) : v(std::move(s)) {}                       // NOLINT
  LogValue(std::string_view s) : v(std::string(s)) {}                // NOLINT
  LogValue(int v_) : v(int64_t{v_}) {}                               // NOLINT
  LogValue(long v_) : v(int64_t{v_}) {}                              // NOLINT
  LogValue(long long v_) : v(static_cast<int64_t>(v_)) {}            // NOLINT
  LogValue(unsigned v_) : v(uint64_t{v_}) {}                         // NOLINT
  LogValue(unsigned long v_) : v(uint64_t{v_}) {}                    // NOLINT
  LogValue(unsigned long long v_) : v(static_cast<uint64_t>(v_)) {}  // NOLINT
  LogValue(double d) : v(d) {}                                       // NOLINT
  LogValue(bool b) : v(b) {}                                         // NOLINT
  LogValue(TimePoint t) : v(t) {}                                    // NOLINT
  LogValue(LogList l) : v(std::move(l)) {}                           // NOLINT
  LogValue(RawJSON j) : v(std::move(j)) {}                           // NOLINT
};
using Pairs = std::vector<std::pair<std::string, LogValue>>;

// True when the environment variable LOG_DEBUG was exactly "true" at process start.
bool debugEnabled();

// Writes one line. The formatted operations below build the message and call this.
void writeLine(const Context& ctx, Severity severity, std::string message, const Pairs& pairs);

// Encodes a line as the writer would write it (without the newline); for tests and
// benchmarks.
std::string encodeLine(const Tags& tags, Severity severity, const std::string& message,
                       const Pairs& pairs, TimePoint when);

template <class... A>
void Debugf(const Context& ctx, std::string_view fmt, const A&... a) {
  if (debugEnabled()) writeLine(ctx, Severity::kDebug, sprintf(fmt, a...), {});
}
template <class... A>
void Infof(const Context& ctx, std::string_view fmt, const A&... a) {
  writeLine(ctx, Severity::kInfo, sprintf(fmt, a...), {});
}
template <class... A>
void Warnf(const Context& ctx, std::string_view fmt, const A&... a) {
  writeLine(ctx, Severity::kWarn, sprintf(fmt, a...), {});
}
template <class... A>
void Errorf(const Context& ctx, std::string_view fmt, const A&... a) {
  writeLine(ctx, Severity::kError, sprintf(fmt, a...), {});
}

inline void Infow(const Context& ctx, std::string message, const Pairs& pairs) {
  writeLine(ctx, Severity::kInfo, std::move(message), pairs);
}
inline void Errorw(const Context& ctx, std::string message, const Pairs& pairs) {
  writeLine(ctx, Severity::kError, std::move(message), pairs);
}

// The exit request raised by Panicf and turned into the process's exit status by Main.
struct Exit {
  int Code;
};

// Writes the FATAL line, then raises Exit{1}. Only for the start-up path under Main.
template <class... A>
[[noreturn]] void Panicf(const Context& ctx, std::string_view fmt, const A&... a) {
  writeLine(ctx, Severity::kFatal, sprintf(fmt, a...), {});
  throw Exit{1};
}

// A context with the parent's tags followed by the given pairs.
inline Context AddTags(const Context& ctx, Tags tags) {
  return ctx.withTags(std::move(tags));
}

// Runs routine; returns 0 when it returns and the exit request's code when it raised one.
int Main(const std::function<void()>& routine);

// Once set, the FATAL line is the last line the process writes: lines that other tasks
// try to write after it are dropped while the process exits. Set by the agent at start.
void setQuietAfterFatal(bool on);

// Redirects the line writer (tests); nullptr restores standard error.
void setLineSinkForTesting(std::function<void(std::string_view line)> sink);
void setDebugForTesting(bool on);

}  // namespace tarnwick::logging
