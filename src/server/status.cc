/*
 * Turns an AgentStatus snapshot into the JSON text of the status route. statusJSON assembles the
 * document from small helpers, one per section, which take their part of the snapshot and return a
 * JSON value. They share one convention: a value that is not known is written as null instead of
 * being left out, so a reader finds the same members either way. The JSON type is the ordered one,
 * so members come out in the order in which the code lists them.
 */
#include "server/status.h"

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace tarnwick::server {
namespace {

using Json = nlohmann::ordered_json;

Json timeOrNull(const std::optional<TimePoint>& t) {
  return t ? Json(formatTimestamp(*t)) : Json(nullptr);
}

// For texts whose empty value means "none", such as lastError; texts where empty is a value of its
// own are written directly.
Json textOrNull(const std::string& s) {
  return s.empty() ? Json(nullptr) : Json(s);
}

// A known zero stays 0 and only a missing value becomes null, so a reader can tell "none waiting"
// from "could not be counted".
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json callJSON(const CallStatus& c) {
  return Json{{"lastSuccessAt", timeOrNull(c.lastSuccessAt)},
              {"lastFailureAt", timeOrNull(c.lastFailureAt)},
              {"lastError", textOrNull(c.lastError)},
              {"consecutiveFailures", c.consecutiveFailures}};
}

Json diskJSON(const DiskStatus& d) {
  return Json{
      {"path", d.path}, {"freeBytes", orNull(d.freeBytes)}, {"totalBytes", orNull(d.totalBytes)}};
}

// The totals over all calls are laid flat beside "connected", while each kind gets an object of
// its own under "calls".
Json platformJSON(const AgentStatus::Platform& p) {
  Json calls = Json::object();
  for (const auto& [kind, c] : p.calls)
    calls[kind] = callJSON(c);
  Json out{{"connected", p.connected}};
  Json all = callJSON(p.all);
  // Copied member by member, since the totals join an object that already holds "connected" and
  // must keep its place first.
  for (auto& [k, v] : all.items())
    out[k] = v;
  out["calls"] = std::move(calls);
  return out;
}

Json backlogJSON(const AgentStatus::Backlog& b) {
  // Made an array explicitly: a default Json is null, and an empty list must be written as [].
  Json uploads = Json::array();
  for (const UploadStatus& u : b.uploads) {
    uploads.push_back(Json{{"contentId", u.contentId},
                           {"path", u.path},
                           {"destination", u.destination},
                           {"bytesSent", u.bytesSent},
                           {"bytesTotal", u.bytesTotal},
                           {"bytesPerSecond", u.bytesPerSecond},
                           {"etaSeconds", orNull(u.etaSeconds)},
                           {"attempt", u.attempt},
                           {"resumedFromBytes", u.resumedFromBytes},
                           {"startedAt", formatTimestamp(u.startedAt)}});
  }
  return Json{{"unreported", orNull(b.unreported)},
              {"unreportedCapped", b.unreportedCapped},
              {"importsWaiting", orNull(b.importsWaiting)},
              {"importsUploaded", orNull(b.importsUploaded)},
              {"failedImports", b.failedImports},
              {"importsPausedForSpace", b.importsPausedForSpace},
              {"uploads", std::move(uploads)}};
}

Json retentionJSON(const AgentStatus::Retention& r) {
  Json waiting = Json::array();
  for (const WaitingDeletion& w : r.deletionsWaiting) {
    waiting.push_back(Json{{"contentId", w.contentId},
                           {"path", w.path},
                           {"failures", w.failures},
                           {"nextTryAt", formatTimestamp(w.nextTryAt)},
                           {"lastError", textOrNull(w.lastError)}});
  }
  // The count is passed on as the snapshot gives it, not taken from the length of the list beside
  // it.
  return Json{{"periodSeconds", orNull(r.periodSeconds)},
              {"profile", r.profile},
              {"fetchedAt", timeOrNull(r.fetchedAt)},
              {"due", r.due},
              {"lastPassAt", timeOrNull(r.lastPassAt)},
              {"marked", orNull(r.marked)},
              {"deletionsWaiting", std::move(waiting)},
              {"deletionsWaitingCount", r.deletionsWaitingCount}};
}

}  // namespace

std::string statusJSON(const AgentStatus& s) {
  // The ID decides whether there is a device at all; a device whose name is missing gets the name
  // "".
  Json device =
      s.deviceId ? Json{{"id", *s.deviceId}, {"name", s.deviceName.value_or("")}} : Json(nullptr);
  // The double braces matter: nlohmann makes an object of a list of pairs that start with a
  // string, while single braces would give a two-element array.
  Json site = s.siteId ? Json{{"id", *s.siteId}} : Json(nullptr);
  Json body{
      {"version", s.version},
      {"startedAt", formatTimestamp(s.startedAt)},
      {"uptimeSeconds", s.uptimeSeconds},
      {"mode", s.mode},
      {"device", std::move(device)},
      {"site", std::move(site)},
      {"platform", platformJSON(s.platform)},
      {"backlog", backlogJSON(s.backlog)},
      {"retention", retentionJSON(s.retention)},
      {"storage", Json{{"root", s.storage.root ? diskJSON(*s.storage.root) : Json(nullptr)},
                       {"vardir", diskJSON(s.storage.vardir)},
                       {"databaseBytes", orNull(s.storage.databaseBytes)}}},
      {"watch", Json{{"enabled", s.watch.enabled},
                     {"root", textOrNull(s.watch.root)},
                     {"state", s.watch.state}}},
      {"indexError", textOrNull(s.indexError)},
  };
  return dumpJSON(body) + "\n";
}

}  // namespace tarnwick::server
