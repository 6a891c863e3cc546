// The JSON messages of the platform's API: the records the client sends and receives, the
// encoders that write request bodies (compact JSON and a line feed, with <, > and & escaped)
// and the decoders that read answers. Decoders ignore unknown members, read missing or null
// members as empty or zero, and refuse a member of the wrong type. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io.h"
#include "util/result.h"

namespace tarnwick::platform {

struct GetSiteInfoResponse {
  std::string ID;
  std::string Name;
  std::optional<int64_t> RetainRecordingsSeconds;  // none: no retention period applies
  bool operator==(const GetSiteInfoResponse&) const = default;
};

struct GetDeviceInfoResponse {
  std::string ID;
  std::string Name;
  std::optional<int64_t> RetainRecordingsSeconds;
  bool operator==(const GetDeviceInfoResponse&) const = default;
};

struct GetDeviceResponse {
  std::string ID;
  std::string Name;
  bool operator==(const GetDeviceResponse&) const = default;
};

struct GetRecordingsDevice {
  std::string ID;
  std::string Name;
  bool operator==(const GetRecordingsDevice&) const = default;
};

struct GetRecordingsResponseItem {
  std::string ContentID;
  GetRecordingsDevice Device;
  bool operator==(const GetRecordingsResponseItem&) const = default;
};

struct GetRecordingsResponse {
  std::vector<GetRecordingsResponseItem> Data;
};

struct PostTopic {
  std::string Topic;
  std::string TopicVersion;
  std::string SchemaEncoding;
  std::string SchemaName;
  std::string Encoding;  // the topic's message encoding
};

struct PostRecording {
  std::string Path;
  std::string DeviceName;
  std::string DataStart;
  std::string DataEnd;
  std::string Ctime;
  int64_t SizeInBytes = 0;  // sent as decimal digits in a JSON string
  std::string ContentID;
  std::vector<PostTopic> Topics;
};

struct PostRecordingsRequest {
  // Raw schema bytes by topic version; sent in standard base64.
  std::map<std::string, std::string> SchemasByTopicVersion;
  std::vector<PostRecording> Recordings;
};

struct PostRecordingResponseItem {
  std::string ContentID;
  std::string RecordingID;
  bool operator==(const PostRecordingResponseItem&) const = default;
};

struct PostRecordingResponseError {
  std::string ContentID;
  std::string Error;
  bool operator==(const PostRecordingResponseError&) const = default;
};

struct PostRecordingsResponse {
  std::string RequestID;
  std::vector<PostRecordingResponseItem> Data;
  std::vector<PostRecordingResponseError> Errors;
};

struct ErrorInfo {
  std::string Message;
  bool Retryable = false;
};

struct PatchRecordingsDeletion {
  std::string ContentID;
  std::string DeviceName;
  std::string EdgeDeletedAt;
  std::optional<ErrorInfo> Error;
};

struct PatchRecordingsPendingUpload {
  std::string ContentID;
  std::string DeviceName;
  std::optional<ErrorInfo> Error;  // none when the upload succeeded
};

struct PatchRecordingsRequest {
  std::vector<PatchRecordingsDeletion> Deletions;            // left out when empty
  std::vector<PatchRecordingsPendingUpload> PendingUploads;  // left out when empty
};

struct PatchResponseItem {
  std::string ContentID;
  std::string DeviceName;
  std::optional<std::string> Error;
};

struct PatchRecordingsResponse {
  std::string RequestID;
  std::vector<PatchResponseItem> PendingUploads;
  std::vector<PatchResponseItem> Deletions;
};

struct ImportRequest {
  std::string Filename;
  std::string DeviceID;
  std::string ContentID;
};

struct ImportResponse {
  std::string Link;
};

// Request bodies as sent.
std::string encodeBody(const PostRecordingsRequest& req);
std::string encodeBody(const PatchRecordingsRequest& req);

// The body of req, the text encodeBody gives, read as a stream an item at a time: the
// report of a whole collection pass is never held as one text. Its length is known before
// the first read. req must outlive the reader.
class PatchBodyReader final : public Reader, public Rewinder {
 public:
  explicit PatchBodyReader(const PatchRecordingsRequest& req);
  int64_t length() const { return length_; }
  Result<size_t> read(char* buf, size_t n) override;
  Status rewind() override;
  std::optional<int64_t> remainingBytes() const override { return length_ - read_; }

 private:
  // The next piece of the body into piece_; false after the last.
  bool next();

  const PatchRecordingsRequest& req_;
  int64_t length_ = 0;
  int64_t read_ = 0;
  std::string piece_;
  size_t at_ = 0;        // in piece_
  int stage_ = 0;        // 0: the opening brace, 1: the lists, 2: the end, 3: done
  size_t list_ = 0;      // 0: deletions, 1: pending uploads
  size_t item_ = 0;      // in the list
  bool listed_ = false;  // a list was written
};
std::string encodeBody(const ImportRequest& req);

// Answer decoders.
Result<GetSiteInfoResponse> decodeSiteInfo(std::string_view body);
Result<GetDeviceInfoResponse> decodeDeviceInfo(std::string_view body);
Result<GetDeviceResponse> decodeDevice(std::string_view body);
Result<GetRecordingsResponse> decodeRecordings(std::string_view body);
Result<PostRecordingsResponse> decodePostResponse(std::string_view body);
Result<PatchRecordingsResponse> decodePatchResponse(std::string_view body);
Result<ImportResponse> decodeImportResponse(std::string_view body);

}  // namespace tarnwick::platform
