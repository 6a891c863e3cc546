/*
 * Fetches the agent's status from its local API over HTTP and prints it as text lines or as the
 * raw JSON body. runStatusCommand builds the address with statusURL, sends one request under a
 * deadline, checks the answer and, without the json flag, passes the body to statusSummary; error
 * messages go to stderr, so stdout carries nothing but a status. The readers text, number and
 * present take a missing or null member as empty, zero or false, so an absent detail leaves a gap
 * in the summary instead of failing it.
 */
#include "runtime/status_command.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "http/client.h"
#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/time_text.h"
#include "util/utils.h"

namespace tarnwick::runtime {
namespace {

constexpr auto kAskTimeout = std::chrono::seconds(10);

// A span of seconds as "3s", "4m 10s", "2h 5m", "3d 4h".
std::string spanText(double seconds) {
  // Rounding comes before the split into units, so 59.6 becomes 60 and prints as "1m 0s", not
  // "60s". A negative span counts as 0.
  auto s = static_cast<int64_t>(std::max(0.0, std::round(seconds)));
  if (s < 60) return sprintf("%ds", s);
  if (s < 3600) return sprintf("%dm %ds", s / 60, s % 60);
  // The remainder is cut, not rounded: 7530 seconds give 2 hours and 330 left over, of which 330 /
  // 60 = 5 minutes show.
  if (s < 86400) return sprintf("%dh %dm", s / 3600, s % 3600 / 60);
  return sprintf("%dd %dh", s / 86400, s % 86400 / 3600);
}

using Json = nlohmann::json;

// find on a value that is no object returns end(), so a section of the wrong type reads as empty
// here and needs no check by the caller.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

double number(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// Only null and absence count as missing; 0, false and an empty string are present.
bool present(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

// "3m 10s ago" for a timestamp member, or the fallback when it is null or unreadable.
std::string agoText(const Json& j, const char* key, TimePoint now, const std::string& fallback) {
  auto t = parseTimestamp(text(j, key));
  if (!t.ok()) return fallback;
  // A timestamp ahead of this clock gives a negative span, which spanText shows as "0s ago".
  return spanText(std::chrono::duration<double>(now - *t).count()) + " ago";
}

std::string progressBar(double fraction, int width) {
  // Without the clamp, more bytes sent than the total would make width - full negative, which as a
  // string length is a huge number. Adding 0.5 rounds to the nearest cell: 0.37 of 20 cells is
  // 7.4, so 7 are filled.
  fraction = std::clamp(fraction, 0.0, 1.0);
  int full = static_cast<int>(fraction * width + 0.5);
  return "[" + std::string(full, '#') + std::string(width - full, '-') + "]";
}

std::string platformLine(const Json& p, TimePoint now) {
  if (p.value("connected", false)) {
    return "Platform:  connected, last contact " + agoText(p, "lastSuccessAt", now, "never") + "\n";
  }
  std::string line = sprintf("Platform:  CUT OFF, %d calls failed in a row, last contact %s",
                             static_cast<int64_t>(number(p, "consecutiveFailures")),
                             agoText(p, "lastSuccessAt", now, "never"));
  if (present(p, "lastError")) line += "\n           last error: " + text(p, "lastError");
  return line + "\n";
}

std::string uploadLine(const Json& u) {
  double sent = number(u, "bytesSent"), total = number(u, "bytesTotal");
  double fraction = total > 0 ? sent / total : 0;
  char percent[8];
  // The clamp holds the text to "100%" at most, which fits the buffer with its terminator. The
  // percentage is truncated while the bar rounds, so 0.98 shows 98% beside a full bar of 20 cells.
  std::snprintf(percent, sizeof percent, "%3d%%",
                static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100));
  std::string line = sprintf("  %s %s  %s of %s", progressBar(fraction, 20), percent,
                             bytesText(sent), bytesText(total));
  if (double rate = number(u, "bytesPerSecond"); rate > 0) line += ", " + bytesText(rate) + "/s";
  // Tested for presence, not for a positive value, because 0 seconds left is a real estimate.
  if (present(u, "etaSeconds")) line += ", about " + spanText(number(u, "etaSeconds")) + " left";
  line += "  " + text(u, "path") + " -> " + text(u, "destination");
  std::vector<std::string> notes;
  if (number(u, "attempt") > 1)
    notes.push_back(sprintf("attempt %d", static_cast<int64_t>(number(u, "attempt"))));
  if (number(u, "resumedFromBytes") > 0)
    notes.push_back("resumed at " + bytesText(number(u, "resumedFromBytes")));
  if (!notes.empty()) line += " (" + CommaJoinS(notes) + ")";
  return line + "\n";
}

std::string diskText(const Json& d) {
  if (!d.is_object()) return "";
  std::string path = text(d, "path");
  if (!present(d, "freeBytes") || !present(d, "totalBytes")) return path + " not measured";
  double free = number(d, "freeBytes"), total = number(d, "totalBytes");
  // Truncated, so a disk with 999 of 1000 bytes free shows 99%; a total of 0 skips the division.
  int64_t percent = total > 0 ? static_cast<int64_t>(free * 100 / total) : 0;
  return sprintf("%s %s free of %s (%d%%)", path, bytesText(free), bytesText(total), percent);
}

// A count that could not be taken prints as "?", which keeps it apart from a true 0.
std::string countText(const Json& j, const char* key) {
  return present(j, key) ? sprintf("%d", static_cast<int64_t>(number(j, key))) : "?";
}

std::string retentionLine(const Json& r) {
  std::string line = "Retention: ";
  if (present(r, "periodSeconds")) {
    line += spanText(number(r, "periodSeconds")) + " (" + text(r, "profile") + " profile)";
  } else {
    line += "none in force";
  }
  line += sprintf(", %d due", static_cast<int64_t>(number(r, "due")));
  if (int64_t waiting = static_cast<int64_t>(number(r, "deletionsWaitingCount")); waiting > 0) {
    line += sprintf(", %d failed deletions waiting", waiting);
  }
  return line + "\n";
}

}  // namespace

std::string statusURL(const std::string& listenAddress, int64_t port) {
  std::string host = listenAddress;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "::1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return sprintf("http://%s:%d/v1/status", host, port);
}

Result<std::string> statusSummary(const std::string& answer, TimePoint now) {
  TW_ASSIGN_OR_RETURN(Json s, parseJSON(answer));
  if (!s.is_object() || !s.contains("platform") || !s["platform"].is_object()) {
    return Fail("the answer is no status of a Tarnwick Agent");
  }
  std::string out = sprintf("Tarnwick Agent %s, up %s, mode %s", text(s, "version"),
                            spanText(number(s, "uptimeSeconds")), text(s, "mode"));
  // The summary's copy of the answer is not const, so [] on a missing key inserts null, which
  // fails is_object; an answer with neither device nor site just omits that part.
  if (s["device"].is_object()) {
    out += sprintf(", device %s (%s)", text(s["device"], "name"), text(s["device"], "id"));
  } else if (s["site"].is_object()) {
    out += sprintf(", site %s", text(s["site"], "id"));
  }
  out += "\n" + platformLine(s["platform"], now);

  // value returns a new object, not a reference into s; binding it to a const reference keeps it
  // alive to the end of the function.
  const Json& b = s.value("backlog", Json::object());
  std::string unreported = countText(b, "unreported");
  // StatusSource caps this count at 1000, so a longer backlog reads "more than 1000".
  if (b.value("unreportedCapped", false)) unreported = "more than " + unreported;
  out += sprintf("Backlog:   %s not yet reported, %s imports waiting, %d failed imports waiting",
                 unreported, countText(b, "importsWaiting"),
                 static_cast<int64_t>(number(b, "failedImports")));
  if (int64_t paused = static_cast<int64_t>(number(b, "importsPausedForSpace")); paused > 0) {
    out += sprintf(" (%d paused for a full inbox)", paused);
  }
  out += "\n";
  const Json& uploads = b.value("uploads", Json::array());
  if (uploads.is_array() && !uploads.empty()) {
    out += sprintf("Uploads:   %d in progress\n", static_cast<int64_t>(uploads.size()));
    for (const Json& u : uploads)
      out += uploadLine(u);
  }
  out += retentionLine(s.value("retention", Json::object()));

  const Json& st = s.value("storage", Json::object());
  if (present(st, "root")) out += "Disk:      storage root " + diskText(st["root"]) + "\n";
  out += "           vardir " + diskText(st.value("vardir", Json::object()));
  if (present(st, "databaseBytes")) out += ", index " + bytesText(number(st, "databaseBytes"));
  out += "\n";
  const Json& w = s.value("watch", Json::object());
  if (w.value("enabled", false)) {
    out += "Watch:     " + text(w, "state") + " " + text(w, "root") + "\n";
  }
  if (present(s, "indexError")) out += "Index:     " + text(s, "indexError") + "\n";
  return out;
}

int runStatusCommand(const config::VantreoConfig& cfg, bool json) {
  // The local API is never reached through a proxy of the environment.
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  http::ClientOptions options;
  // Connecting gets at most half of the 10 seconds that kAskTimeout allows the whole call.
  options.connectTimeout = std::chrono::seconds(5);
  options.maxResponseBytes = 4 * 1024 * 1024;
  http::Client client(options);
  auto [ctx, cancel] = Context::background().withTimeout(kAskTimeout);
  std::string url = statusURL(cfg.ListenAddress, cfg.Port);
  http::Request req;
  req.url = url;
  auto answer = client.send(ctx, std::move(req));
  cancel();
  // Every failure of the call itself ends here, whatever its cause, and the printed error tells
  // them apart; an HTTP answer with another status than 200 does not.
  if (!answer.ok()) {
    writeAll(STDERR_FILENO, sprintf("The agent is not running: nothing answers at %s (%s)\n", url,
                                    answer.error()));
    return kStatusNotRunning;
  }
  if (answer->status != 200) {
    writeAll(STDERR_FILENO, sprintf("Unexpected answer %d from %s\n", answer->status, url));
    return kStatusUnreadable;
  }
  auto parsed = parseJSON(answer->body);
  // Checked before the output form is chosen, so the JSON form does not print the body of some
  // other service that happens to listen on this port.
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("platform")) {
    writeAll(STDERR_FILENO, sprintf("The answer of %s is no agent status\n", url));
    return kStatusUnreadable;
  }
  // Read ahead of the printing so that both forms return the same exit status; a missing member
  // counts as cut off.
  bool connected = (*parsed)["platform"].value("connected", false);
  if (json) {
    writeAll(STDOUT_FILENO, answer->body);
  } else {
    auto summary = statusSummary(answer->body, nowUTC());
    if (!summary.ok()) {
      writeAll(STDERR_FILENO,
               sprintf("The answer of %s is no agent status: %s\n", url, summary.error()));
      return kStatusUnreadable;
    }
    writeAll(STDOUT_FILENO, *summary);
  }
  return connected ? kStatusConnected : kStatusCutOff;
}

}  // namespace tarnwick::runtime
