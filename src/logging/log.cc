/*
 * Turns a message with its tags and pairs into one JSON line and hands it to the journal or
 * standard error. writeLine() encodes first, without a lock: secrets are removed, the members are
 * sorted by name and written as JSON, and a line that cannot be encoded or grows too long is
 * replaced by a simpler one. emit() then takes gWriteMu, which guards the choice of output and the
 * state kept after a fatal line, and delivers to the test sink if set, else the journal, else
 * standard error. The journal also gets the tags as separate fields, built from the tags rather
 * than from the line.
 */
#include "logging/log.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
// The entries name the agent, not this file, as their source.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "logging/journal.h"
#include "util/file_descriptor.h"
#include "util/json_text.h"
#include "util/safe_text.h"

namespace tarnwick::logging {
namespace {

// Only the exact text "true" turns debugging on; "1" or "TRUE" leaves it off.
bool readDebugEnv() {
  const char* v = std::getenv("LOG_DEBUG");
  return v != nullptr && std::strcmp(v, "true") == 0;
}

// Fixed during static initialisation, before main() loads any .env file.
bool gDebug = readDebugEnv();

std::mutex gWriteMu;
// Owned here; null means that lines take their normal way out.
std::function<void(std::string_view)>* gSink = nullptr;  // guarded by gWriteMu
bool gQuietAfterFatal = false;                           // guarded by gWriteMu
// Once true it stays true, and emit() drops every later line.
bool gFatalWritten = false;                              // guarded by gWriteMu
// Whether lines go to the journal: decided at the first line, from the environment the
// process started with.
enum class Journal { kUndecided, kNo, kYes };
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
Journal gJournal = Journal::kUndecided;  // guarded by gWriteMu

// Thrown while a value is being encoded and caught in encodeBounded(), which then writes the
// fallback line.
struct EncodeError {
  std::string text;
};

std::string timeText(TimePoint t) {
  return formatTimestamp(t);
}

void appendValue(std::string& out, const LogValue& value);

void appendNumber(std::string& out, double d) {
  // JSON has no form for NaN or the infinities, so the half-built line is given up by throwing.
  if (std::isnan(d) || std::isinf(d)) {
    throw EncodeError{"json: unsupported value: " + std::string(std::isnan(d) ? "NaN"
                                                                : d > 0       ? "+Inf"
                                                                              : "-Inf")};
  }
  out += sprintf("%v", d);
}

void appendValue(std::string& out, const LogValue& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          appendJSONString(out, timeText(x));
        } else if constexpr (std::is_same_v<T, LogList>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            appendValue(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          // A body too long or too deeply nested to be worth reading as JSON in a log line
          // is written as cut text instead.
          if (x.text.size() > kMaxLogValue || !checkJSONDepth(x.text).ok()) {
            appendJSONString(out, cutText(x.text, kMaxLogValue));
            return;
          }
          // Malformed text would make the whole line unreadable as JSON, so it is never copied in
          // as it stands. Compacting also takes out line breaks between tokens, which keeps the
          // entry on one line.
          auto compact = compactJSON(x.text);
          if (!compact.ok()) {
            throw EncodeError{"json: error calling MarshalJSON for type json.RawMessage: " +
                              compact.error().message()};
          }
          out += *compact;
        }
      },
      value.v);
}

// Plain text form of a value for the fallback line.
std::string plainText(const LogValue& value) {
  // Unlike appendValue() this raises no EncodeError, so the value that broke the JSON line can
  // still be shown. Lists are separated by spaces, as in "[1 2]", and raw JSON is given unchecked.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sprintf("%v", x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          return timeText(x);
        } else if constexpr (std::is_same_v<T, LogList>) {
          std::string s = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) s += ' ';
            s += plainText(x[i]);
          }
          return s + "]";
        } else {
          return x.text;
        }
      },
      value.v);
}

// A line's members by name, in the order of their names, each name once (a later value
// replaces an earlier one). The names are those of the tags and pairs being written, or
// literals: they outlive the members.
class Members {
 public:
  Members() { items_.reserve(8); }
  void insert_or_assign(std::string_view name, LogValue value) {
    // The items are kept sorted at all times, which the binary search relies on. The search finds
    // the first name not less than the new one: either the same name, or the place to insert. With
    // "message" and "severity" present, "error" goes in at the front.
    auto it = std::lower_bound(items_.begin(), items_.end(), name,
                               [](const auto& item, std::string_view n) { return item.first < n; });
    if (it != items_.end() && it->first == name) {
      it->second = std::move(value);
    } else {
      items_.emplace(it, name, std::move(value));
    }
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string_view, LogValue>> items_;
};

// value with the agent's secrets removed from every text in it, each text then cut to
// kMaxLogValue bytes.
LogValue bounded(LogValue value) {
  if (auto* s = std::get_if<std::string>(&value.v)) {
    *s = removeSecrets(*s);
    // The cut comes after the removal of secrets, because a secret cut in half might no longer be
    // recognised.
    if (s->size() > kMaxLogValue) *s = cutText(*s, kMaxLogValue);
  } else if (auto* raw = std::get_if<RawJSON>(&value.v)) {
    // Not cut here: a shortened JSON text would no longer parse. appendValue() writes it as a cut
    // string when it is too long.
    raw->text = removeSecrets(raw->text);
  } else if (auto* list = std::get_if<LogList>(&value.v)) {
    // Each element gets its own bound, but their number has none; the limit on the whole line in
    // encodeLine() covers long lists.
    for (LogValue& el : *list)
      el = bounded(std::move(el));
  }
  return value;
}

// The order of insertion decides who wins: pairs replace tags of the same name, and the three
// fixed members replace both, so a tag called "severity" cannot hide the real one. The message is
// only cut here; its secrets must already be gone, as encodeLine() sees to.
Members buildMembers(const Tags& tags, Severity severity, const std::string& message,
                     const Pairs& pairs, TimePoint when) {
  Members m;
  for (const auto& [k, v] : tags) {
    m.insert_or_assign(k, bounded(std::visit([](const auto& x) { return LogValue(x); }, v)));
  }
  for (const auto& [k, v] : pairs)
    m.insert_or_assign(k, bounded(v));
  m.insert_or_assign("message", LogValue(cutText(message, kMaxLogMessage)));
  m.insert_or_assign("timestamp", LogValue(timeText(when)));
  m.insert_or_assign("severity", LogValue(severityName(severity)));
  return m;
}

std::string encodeMembers(const Members& m) {
  std::string out;
  out.reserve(256);
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, k);
    out += ':';
    appendValue(out, v);
  }
  out += '}';
  return out;
}

// One journal entry; false when the journal did not take it. Requires gWriteMu.
bool sendToJournal(const Tags& tags, Severity severity, std::string_view line) {
  std::vector<std::string> fields =
      journalFields(tags, severity, line, program_invocation_short_name);
  // The entries point into the strings of fields, which must stay alive and unchanged until the
  // call returns.
  std::vector<iovec> iov(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    iov[i].iov_base = fields[i].data();
    iov[i].iov_len = fields[i].size();
  }
  // The call returns 0 on success and a negative errno value on failure.
  return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

void emit(std::string line, Severity severity, const Tags& tags) {
  line += '\n';
  // Held until the line is delivered, so that lines from several threads do not mix and the fatal
  // flag is tested and set in one step.
  std::lock_guard lock(gWriteMu);
  if (gFatalWritten) return;
  // Set after the test above, so the first fatal line itself still goes out and only those after
  // it are dropped.
  if (severity == Severity::kFatal && gQuietAfterFatal) gFatalWritten = true;
  if (gSink) {
    (*gSink)(std::string_view(line.data(), line.size() - 1));
    return;
  }
  // The answer is kept for the life of the process; a later change of standard error is not
  // noticed.
  if (gJournal == Journal::kUndecided) {
    // libsystemd drops entries silently when no journal socket exists at all.
    gJournal = streamIsJournal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO) &&
                       ::access(kJournalSocket, F_OK) == 0
                   ? Journal::kYes
                   : Journal::kNo;
  }
  // A journal that refuses the entry (gone, full) gets the line on its stream instead.
  if (gJournal == Journal::kYes &&
      sendToJournal(tags, severity, std::string_view(line.data(), line.size() - 1))) {
    return;
  }
  // This is the one output that includes the newline; the sink and the journal get the line
  // without it.
  writeAll(STDERR_FILENO, std::string_view(line.data(), line.size()));  // failures ignored
}

}  // namespace

const char* severityName(Severity s) {
  switch (s) {
    case Severity::kDebug:
      return "DEBUG";
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarn:
      return "WARN";
    case Severity::kError:
      return "ERROR";
    case Severity::kFatal:
      return "FATAL";
  }
  // Reached only by a value outside the enumeration, treated as INFO here and in
  // journalPriority().
  return "INFO";
}

bool debugEnabled() {
  return gDebug;
}
void setDebugForTesting(bool on) {
  gDebug = on;
}

namespace {

// The line that replaces one longer than kMaxLogLine (many values, each within its bound):
// the message, cut shorter, and the size of the line that was not written.
std::string oversizedLine(const std::string& line, Severity severity, const std::string& message,
                          TimePoint when) {
  // Tags and pairs are left out altogether, since their number is what can make a line too long.
  // The message has already had its secrets removed by encodeLine().
  Members m;
  m.insert_or_assign("message", LogValue(cutText(message, kMaxLogValue)));
  m.insert_or_assign("timestamp", LogValue(timeText(when)));
  m.insert_or_assign("severity", LogValue(severityName(severity)));
  m.insert_or_assign("lineCut", LogValue(line.size()));
  return encodeMembers(m);
}

std::string encodeBounded(const Tags& tags, Severity severity, const std::string& message,
                          const Pairs& pairs, TimePoint when);

}  // namespace

std::string encodeLine(const Tags& tags, Severity severity, const std::string& message,
                       const Pairs& pairs, TimePoint when) {
  // No line carries the agent's own secrets, whatever text it quotes.
  const std::string clean = removeSecrets(message);
  // The cleaned message is used from here on, so the fallback and the oversized line quote no
  // secret from it either.
  std::string line = encodeBounded(tags, severity, clean, pairs, when);
  if (line.size() <= kMaxLogLine) return line;
  return oversizedLine(line, severity, clean, when);
}

namespace {

std::string encodeBounded(const Tags& tags, Severity severity, const std::string& message,
                          const Pairs& pairs, TimePoint when) {
  Members m = buildMembers(tags, severity, message, pairs, when);
  // Encoding can fail midway, but it writes to a string of its own, so nothing of the broken line
  // gets out.
  try {
    return encodeMembers(m);
  } catch (const EncodeError& e) {
    // Lists all members in name order. Pairs a=1 and b=NaN give a text that starts "map[a:1 b:",
    // while the error reads "json: unsupported value: NaN".
    std::string data = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) data += ' ';
      first = false;
      data += k;
      data += ':';
      data += plainText(v);
    }
    data += "]";
    Pairs fallback = {{"error", LogValue(e.text)},
                      {"originalMessage", LogValue(message)},
                      {"originalData", LogValue(data)}};
    // The tags are kept, but the pairs are replaced by the three fallback ones. These pass through
    // bounded() again, so the collected data is cut to kMaxLogValue like any other text.
    return encodeMembers(
        buildMembers(tags, severity, "failed to marshal log line", fallback, when));
  }
}

}  // namespace

// The severity is not checked against debugEnabled() here. The time is taken before emit() waits
// for the lock, so lines from different threads may appear slightly out of time order.
void writeLine(const Context& ctx, Severity severity, std::string message, const Pairs& pairs) {
  emit(encodeLine(ctx.tags(), severity, message, pairs, nowUTC()), severity, ctx.tags());
}

// An Exit thrown anywhere below routine unwinds the stack first, so destructors run before its
// code is returned. Other exceptions pass through.
int Main(const std::function<void()>& routine) {
  try {
    routine();
  } catch (const Exit& e) {
    return e.Code;
  }
  return 0;
}

bool streamIsJournal(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  uintmax_t dev = 0, ino = 0;
  char rest = 0;
  // The trailing %c detects extra text: "8:1234" fills two fields and is accepted, "8:1234x" fills
  // three and "8:" only one, and both are refused.
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &rest) != 2) {
    return false;
  }
  // The variable alone proves nothing, as a child process inherits it even when its standard error
  // was redirected; the file behind fd has to match.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

int journalPriority(Severity severity) {
  switch (severity) {
    case Severity::kDebug:
      return 7;
    case Severity::kInfo:
      return 6;
    case Severity::kWarn:
      return 4;
    case Severity::kError:
      return 3;
    case Severity::kFatal:
      return 2;
  }
  return 6;
}

std::string journalFieldName(std::string_view key) {
  std::string name = "TARNWICK_";
  for (char c : key) {
    // The prefix takes 9 of the 64 characters, which leaves 55 for the key; the rest of a longer
    // key is dropped.
    if (name.size() == 64) break;
    // Plain ranges do not depend on the locale, and each byte of a UTF-8 character becomes its own
    // "_". The key "request.id" gives "TARNWICK_REQUEST_ID".
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += alnum ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) : '_';
  }
  return name;
}

std::vector<std::string> journalFields(const Tags& tags, Severity severity, std::string_view line,
                                       std::string_view identifier) {
  std::vector<std::string> fields;
  fields.push_back("MESSAGE=" + std::string(line));
  fields.push_back("PRIORITY=" + std::to_string(journalPriority(severity)));
  fields.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
  // Keyed by the finished field name, so keys that differ only in case or punctuation, such as
  // "a.b" and "A_b", share one field and the later tag wins.
  std::map<std::string, std::string> byName;
  for (const auto& [k, v] : tags) {
    // The values come straight from the tags, not from the encoded line, so their secrets have to
    // be removed here as well.
    byName[journalFieldName(k)] =
        plainText(bounded(std::visit([](const auto& x) { return LogValue(x); }, v)));
  }
  for (const auto& [name, value] : byName)
    fields.push_back(name + "=" + value);
  return fields;
}

// Only a fatal line written while this is on silences the rest. Turning it off afterwards does not
// bring the output back, because gFatalWritten is not reset.
void setQuietAfterFatal(bool on) {
  std::lock_guard lock(gWriteMu);
  gQuietAfterFatal = on;
}

// The sink runs with gWriteMu held, so it must not log or call this function itself: the mutex is
// not recursive. An empty function restores the normal output.
void setLineSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(gWriteMu);
  // Under the lock no emit() can still be running the old sink.
  delete gSink;
  gSink = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
}

}  // namespace tarnwick::logging
