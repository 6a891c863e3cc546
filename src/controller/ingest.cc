/*
 * Turns one file of the recording store into a row of the index. The path is first brought to its
 * clean form and refused if it lies in the inbox; then the file is opened and summarized, stat'ed
 * by path, given a device name and handed to the index in a single call. Each step returns at its
 * first failure, so nothing reaches the index unless every earlier step succeeded. Metrics and the
 * log line for an indexed recording follow only a successful write.
 */
#include <chrono>

#include "controller/controller.h"
#include "logging/close.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "summary/summarizer.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/utils.h"

namespace tarnwick::controller {

Result<std::string> canonicalRecordingPath(const std::string& path) {
  // Absolute paths and empty ones are left for the store and the caller to refuse with
  // their own messages.
  if (path.empty() || path.front() == '/') return path;
  // Tested on the raw text, before cleaning can change how the path ends.
  if (path.back() == '/') {
    return Fail(Error(sprintf("%q names a folder, not a recording file", path), kUnacceptablePath));
  }
  if (!isValidUTF8(path)) {
    return Fail(Error(sprintf("%q is not valid UTF-8; recording names must be UTF-8 text", path),
                      kUnacceptablePath));
  }
  return cleanPath(path);
}

// Expects the clean form, since the comparison is purely textual. With the prefix "inbox", both
// "inbox" and "inbox/a.mcap" match but "inbox2/a.mcap" does not, because of the added slash.
// Without the check for an empty prefix, every path starting with "/" would match.
bool Controller::inInbox(const std::string& path) const {
  if (f_.inboxPrefix.empty()) return false;
  return path == f_.inboxPrefix || path.rfind(f_.inboxPrefix + "/", 0) == 0;
}

IngestResult Controller::IngestFromPath(const Context& ctx, const std::string& deviceName,
                                        const std::string& rawPath, bool autoImport) const {
  // One file is one recording however its path is spelled: the content ID, the row and
  // the upload name all use the clean form.
  auto canonical = canonicalRecordingPath(rawPath);
  if (!canonical.ok()) return {canonical.error(), false};
  const std::string& path = *canonical;
  if (inInbox(path)) {
    return {Error(sprintf("%s lies in the import inbox: its files are imported copies, not "
                          "recordings",
                          path),
                  kUnacceptablePath),
            false};
  }
  auto& m = metrics::agent();

  auto readTimer = metrics::NewTimerMillis(m.recording_summary_read_ms);
  auto stream = f_.store->Get(ctx, f_.recordingBucket, path);
  if (!stream.ok()) {
    return {errorf("failed to locate %s: %w", joinPath({f_.recordingBucket, path}), stream.error()),
            false};
  }
  // Closes the stream on every return from here on. Declared after stream, it is destroyed first,
  // so its reference is still valid then.
  struct Closer {
    const Context& ctx;
    ReadSeekCloser& s;
    ~Closer() { CloseSilencingError(ctx, s, "file reader for ingest"); }
  } closer{ctx, **stream};

  auto summary = summary::SummarizeInput(**stream);
  if (!summary.ok()) {
    return {errorf("failed to summarize input %s: %w", path, summary.error()), false};
  }
  readTimer.Finish();

  auto statTimer = metrics::NewTimerMillis(m.recording_stat_ms);
  auto stats = f_.store->Stat(ctx, f_.recordingBucket, path);
  if (!stats.ok()) return {errorf("failed to stat input file: %w", stats.error()), false};
  statTimer.Finish();

  std::string device = deviceName;
  // The caller's name wins; the device's own is only a fallback.
  if (device.empty() && f_.deviceInfo) device = f_.deviceInfo->Name;
  if (device.empty()) return {Error("deviceName is required"), false};

  database::RecordingInfo info;
  info.Bucket = f_.recordingBucket;
  info.Path = path;
  info.Ctime = stats->CreationTime;
  info.DeviceName = device;
  info.Filesize = stats->SizeBytes;
  // Points into the local summary, which outlives the IndexRecording call below.
  info.Summary = &*summary;

  auto indexTimer = metrics::NewTimerMillis(m.recording_index_ms);
  Status indexed = f_.db->IndexRecording(ctx, info, autoImport);
  if (!indexed.ok()) {
    if (isKind(indexed.error(), database::kRecordingAlreadyIndexed)) {
      return {ErrRecordingAlreadyIndexed(f_.recordingBucket, path), false};
    }
    // The only failure returned with true: the file was read, but the index did not take it. A
    // duplicate returns false, like the failures before it.
    return {errorf("failed to import recording: %w", indexed.error()), true};
  }
  indexTimer.Finish();
  m.recordings_indexed.inc();
  // Decimal gigabytes: a file of 2,500,000,000 bytes adds 2.5.
  m.recordings_gigabytes.add(static_cast<double>(stats->SizeBytes) / 1e9);
  logging::Infow(ctx, "indexed recording",
                 {{"bucket", f_.recordingBucket},
                  {"path", path},
                  {"ctime", stats->CreationTime},
                  {"channels", uint64_t{summary->ChannelCount}}});
  return {};
}

}  // namespace tarnwick::controller
