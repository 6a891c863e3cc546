#include "platform/messages.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "util/format.h"
#include "util/hash.h"
#include "util/json_text.h"

namespace tarnwick::platform {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string withBody(const ojson& value) {
  return dumpJSON(value) + "\n";
}

Error typeError(const std::string& path, std::string_view want, const json& got) {
  return errorf("cannot read member %q: want %s, got %s", path, want, got.type_name());
}

std::string memberPath(const std::string& parent, const char* key) {
  return parent.empty() ? std::string(key) : parent + "." + key;
}

// A member of obj, or nullptr when it is missing or null.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readString(const json& obj, const std::string& parent, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_string()) return Fail(typeError(memberPath(parent, key), "string", *v));
  out = v->get<std::string>();
  return OkStatus();
}

Status readOptString(const json& obj, const std::string& parent, const char* key,
                     std::optional<std::string>& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_string()) return Fail(typeError(memberPath(parent, key), "string", *v));
  out = v->get<std::string>();
  return OkStatus();
}

Status readOptInt(const json& obj, const std::string& parent, const char* key,
                  std::optional<int64_t>& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  std::string path = memberPath(parent, key);
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(errorf("cannot read member %q: %d does not fit a 64-bit integer", path, u));
    }
    out = static_cast<int64_t>(u);
    return OkStatus();
  }
  if (!v->is_number_integer()) return Fail(typeError(path, "integer", *v));
  out = v->get<int64_t>();
  return OkStatus();
}

// Calls each(element, path) for every element of an array member; missing or null is empty.
template <class F>
Status forEach(const json& obj, const std::string& parent, const char* key, F&& each) {
  const json* v = member(obj, key);
  if (v == nullptr) return OkStatus();
  std::string path = memberPath(parent, key);
  if (!v->is_array()) return Fail(typeError(path, "array", *v));
  for (size_t i = 0; i < v->size(); ++i) {
    const json& el = (*v)[i];
    std::string elPath = sprintf("%s[%d]", path, i);
    if (el.is_null()) {
      TW_RETURN_IF_ERROR(each(json::object(), elPath));
      continue;
    }
    if (!el.is_object()) return Fail(typeError(elPath, "object", el));
    TW_RETURN_IF_ERROR(each(el, elPath));
  }
  return OkStatus();
}

// Parses the whole answer, which must be an object (null reads as an empty one).
Result<json> parseObject(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseJSON(body));
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) return Fail(errorf("want a JSON object, got %s", doc.type_name()));
  return doc;
}

template <class T>
Result<T> decodeProfile(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseObject(body));
  T out;
  TW_RETURN_IF_ERROR(readString(doc, "", "id", out.ID));
  TW_RETURN_IF_ERROR(readString(doc, "", "name", out.Name));
  TW_RETURN_IF_ERROR(readOptInt(doc, "", "retainRecordingsSeconds", out.RetainRecordingsSeconds));
  return out;
}

ojson errorInfoJSON(const ErrorInfo& e) {
  ojson o = ojson::object();
  o["message"] = e.Message;
  o["retryable"] = e.Retryable;
  return o;
}

Status readPatchItems(const json& doc, const char* key, std::vector<PatchResponseItem>& out) {
  return forEach(doc, "", key, [&](const json& el, const std::string& path) -> Status {
    PatchResponseItem item;
    TW_RETURN_IF_ERROR(readString(el, path, "contentId", item.ContentID));
    TW_RETURN_IF_ERROR(readString(el, path, "deviceName", item.DeviceName));
    TW_RETURN_IF_ERROR(readOptString(el, path, "error", item.Error));
    out.push_back(std::move(item));
    return OkStatus();
  });
}

}  // namespace

std::string encodeBody(const PostRecordingsRequest& req) {
  ojson schemas = ojson::object();
  for (const auto& [version, bytes] : req.SchemasByTopicVersion) {
    schemas[version] = base64Encode(bytes);
  }
  ojson recordings = ojson::array();
  for (const PostRecording& r : req.Recordings) {
    ojson topics = ojson::array();
    for (const PostTopic& t : r.Topics) {
      ojson o = ojson::object();
      o["topic"] = t.Topic;
      o["topicVersion"] = t.TopicVersion;
      o["schemaEncoding"] = t.SchemaEncoding;
      o["schemaName"] = t.SchemaName;
      o["encoding"] = t.Encoding;
      topics.push_back(std::move(o));
    }
    ojson o = ojson::object();
    o["path"] = r.Path;
    o["deviceName"] = r.DeviceName;
    o["dataStart"] = r.DataStart;
    o["dataEnd"] = r.DataEnd;
    o["ctime"] = r.Ctime;
    o["sizeInBytes"] = sprintf("%d", r.SizeInBytes);
    o["contentId"] = r.ContentID;
    o["topics"] = std::move(topics);
    recordings.push_back(std::move(o));
  }
  ojson body = ojson::object();
  body["schemasByTopicVersion"] = std::move(schemas);
  body["recordings"] = std::move(recordings);
  return withBody(body);
}

std::string encodeBody(const PatchRecordingsRequest& req) {
  // Written an element at a time, the text each element's tree gives: a report of a whole
  // collection pass holds no tree of all its deletions besides their text.
  std::string out = "{";
  auto list = [&](std::string_view key, const auto& items, const auto& element) {
    if (items.empty()) return;
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += dumpJSON(element(items[i]));
    }
    out += ']';
  };
  list("deletions", req.Deletions, [](const PatchRecordingsDeletion& d) {
    ojson o = ojson::object();
    o["contentId"] = d.ContentID;
    o["deviceName"] = d.DeviceName;
    o["edgeDeletedAt"] = d.EdgeDeletedAt;
    if (d.Error) o["errorInfo"] = errorInfoJSON(*d.Error);
    return o;
  });
  list("pendingUploads", req.PendingUploads, [](const PatchRecordingsPendingUpload& u) {
    ojson o = ojson::object();
    o["contentId"] = u.ContentID;
    o["deviceName"] = u.DeviceName;
    if (u.Error) o["errorInfo"] = errorInfoJSON(*u.Error);
    return o;
  });
  out += "}\n";
  return out;
}

std::string encodeBody(const ImportRequest& req) {
  ojson body = ojson::object();
  body["filename"] = req.Filename;
  body["deviceId"] = req.DeviceID;
  body["contentId"] = req.ContentID;
  return withBody(body);
}

Result<GetSiteInfoResponse> decodeSiteInfo(std::string_view body) {
  return decodeProfile<GetSiteInfoResponse>(body);
}

Result<GetDeviceInfoResponse> decodeDeviceInfo(std::string_view body) {
  return decodeProfile<GetDeviceInfoResponse>(body);
}

Result<GetDeviceResponse> decodeDevice(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseObject(body));
  GetDeviceResponse out;
  TW_RETURN_IF_ERROR(readString(doc, "", "id", out.ID));
  TW_RETURN_IF_ERROR(readString(doc, "", "name", out.Name));
  return out;
}

Result<GetRecordingsResponse> decodeRecordings(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseObject(body));
  GetRecordingsResponse out;
  TW_RETURN_IF_ERROR(
      forEach(doc, "", "data", [&](const json& el, const std::string& path) -> Status {
        GetRecordingsResponseItem item;
        TW_RETURN_IF_ERROR(readString(el, path, "contentId", item.ContentID));
        const json* device = member(el, "device");
        if (device != nullptr) {
          std::string devicePath = path + ".device";
          if (!device->is_object()) return Fail(typeError(devicePath, "object", *device));
          TW_RETURN_IF_ERROR(readString(*device, devicePath, "id", item.Device.ID));
          TW_RETURN_IF_ERROR(readString(*device, devicePath, "name", item.Device.Name));
        }
        out.Data.push_back(std::move(item));
        return OkStatus();
      }));
  return out;
}

Result<PostRecordingsResponse> decodePostResponse(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseObject(body));
  PostRecordingsResponse out;
  TW_RETURN_IF_ERROR(readString(doc, "", "requestId", out.RequestID));
  TW_RETURN_IF_ERROR(
      forEach(doc, "", "data", [&](const json& el, const std::string& path) -> Status {
        PostRecordingResponseItem item;
        TW_RETURN_IF_ERROR(readString(el, path, "contentId", item.ContentID));
        TW_RETURN_IF_ERROR(readString(el, path, "recordingId", item.RecordingID));
        out.Data.push_back(std::move(item));
        return OkStatus();
      }));
  TW_RETURN_IF_ERROR(
      forEach(doc, "", "errors", [&](const json& el, const std::string& path) -> Status {
        PostRecordingResponseError item;
        TW_RETURN_IF_ERROR(readString(el, path, "contentId", item.ContentID));
        TW_RETURN_IF_ERROR(readString(el, path, "error", item.Error));
        out.Errors.push_back(std::move(item));
        return OkStatus();
      }));
  return out;
}

Result<PatchRecordingsResponse> decodePatchResponse(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseObject(body));
  PatchRecordingsResponse out;
  TW_RETURN_IF_ERROR(readString(doc, "", "requestId", out.RequestID));
  TW_RETURN_IF_ERROR(readPatchItems(doc, "pendingUploads", out.PendingUploads));
  TW_RETURN_IF_ERROR(readPatchItems(doc, "deletions", out.Deletions));
  return out;
}

Result<ImportResponse> decodeImportResponse(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseObject(body));
  ImportResponse out;
  TW_RETURN_IF_ERROR(readString(doc, "", "link", out.Link));
  return out;
}

}  // namespace tarnwick::platform
