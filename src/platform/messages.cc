/*
 * Turns platform requests into JSON bodies and JSON answers into structs. Encoders build ordered
 * trees, so members go out in the order in which they are set here; the patch request is instead
 * produced piece by piece by PatchBodyReader, so that its body need not be in memory whole.
 * Decoders read members through shared helpers that treat missing and null alike, leaving the
 * field at its default, and that name the member's full path when a type is wrong.
 * decodePatchResponse keeps to the same rules while it consumes its lists during the parse.
 */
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

// Members of the root have an empty parent and get no dot; deeper calls build paths such as
// data[2].device.id.
std::string memberPath(const std::string& parent, const char* key) {
  return parent.empty() ? std::string(key) : parent + "." + key;
}

// A member of obj, or nullptr when it is missing or null.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves out untouched when the member is missing or null, so absence is not an error and the
// caller's default stands.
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
  // The parser stores non-negative integers as unsigned, so they are range-checked before the
  // cast: 9223372036854775807 passes, while 9223372036854775808 is refused instead of turning
  // negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(errorf("cannot read member %q: %d does not fit a 64-bit integer", path, u));
    }
    out = static_cast<int64_t>(u);
    return OkStatus();
  }
  // Negative integers pass here. Fractions, 5.0 included, and integers too large for 64 bits are
  // held as floating point and so are refused.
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
      // A null element is read as an empty object, so the callback still sees it and the elements
      // keep their positions.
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

// Both profiles carry the same three members, so one template serves them; T must have ID, Name
// and RetainRecordingsSeconds. Only the last, being optional, lets a caller tell an absent member
// from a given one.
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

}  // namespace

std::string encodeBody(const PostRecordingsRequest& req) {
  ojson schemas = ojson::object();
  // Each schema is sent under its version, as base64 because JSON strings cannot carry arbitrary
  // bytes; topics name their version in topicVersion.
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
    // Sent as a decimal string, not a JSON number, so a reader that holds numbers as doubles loses
    // no digits above 2^53.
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

// Drains the streaming reader into one string, so this form and the streamed one come from the
// same code. length() fixes the string's size up front, and the reads fill it from at onwards.
std::string encodeBody(const PatchRecordingsRequest& req) {
  PatchBodyReader body(req);
  std::string out(static_cast<size_t>(body.length()), '\0');
  size_t at = 0;
  while (at < out.size()) {
    Result<size_t> n = body.read(out.data() + at, out.size() - at);
    if (!n.ok() || *n == 0) break;
    at += *n;
  }
  return out;
}

PatchBodyReader::PatchBodyReader(const PatchRecordingsRequest& req) : req_(req) {
  // Written once to count it, then again as it is read: the text of an item at a time.
  while (next())
    length_ += static_cast<int64_t>(piece_.size());
  // Counting has run the pieces to their end, so without this the first read would find nothing.
  // The counted length_ is not reset.
  rewind().ignore();
}

Status PatchBodyReader::rewind() {
  stage_ = 0;
  list_ = item_ = 0;
  listed_ = false;
  piece_.clear();
  at_ = 0;
  read_ = 0;
  return OkStatus();
}

// Copies across piece borders until buf is full or the pieces run out. A 100-byte piece read with
// n = 64 gives 64 bytes, then the other 36 followed by the start of the next piece. For n above
// zero, a result of 0 therefore means the end.
Result<size_t> PatchBodyReader::read(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (at_ == piece_.size() && !next()) break;
    size_t k = std::min(n - got, piece_.size() - at_);
    std::copy_n(piece_.data() + at_, k, buf + got);
    at_ += k;
    got += k;
  }
  read_ += static_cast<int64_t>(got);
  return got;
}

// Loads the next piece of text, or returns false at the end. stage_ goes from 0 (opening brace)
// through 1 (the lists) and 2 (closing brace and newline) to 3 (done). One deletion and two
// pending uploads give five pieces: the opening brace, the deletions key with its only item and
// closing bracket, a comma with the pendingUploads key and first item, a comma with the second
// item and closing bracket, and the closing brace.
bool PatchBodyReader::next() {
  // The text of each item is the one its own tree gives, as in a tree of the whole body.
  piece_.clear();
  at_ = 0;
  // Moving to the next list or stage adds no text, so the loop runs on until a piece is filled;
  // read relies on not getting an empty one.
  while (piece_.empty()) {
    if (stage_ == 0) {
      piece_ = "{";
      stage_ = 1;
    } else if (stage_ == 1) {
      if (list_ == 2) {
        stage_ = 2;
        continue;
      }
      size_t count = list_ == 0 ? req_.Deletions.size() : req_.PendingUploads.size();
      // True at the end of a list and at once for an empty list, whose key is therefore left out
      // altogether. With both lists empty the body is just {} and a newline.
      if (item_ == count) {
        ++list_;
        item_ = 0;
        continue;
      }
      if (item_ == 0) {
        if (listed_) piece_ += ',';
        piece_ += list_ == 0 ? "\"deletions\":[" : "\"pendingUploads\":[";
        listed_ = true;
      } else {
        piece_ += ',';
      }
      ojson o = ojson::object();
      if (list_ == 0) {
        const PatchRecordingsDeletion& d = req_.Deletions[item_];
        o["contentId"] = d.ContentID;
        o["deviceName"] = d.DeviceName;
        o["edgeDeletedAt"] = d.EdgeDeletedAt;
        if (d.Error) o["errorInfo"] = errorInfoJSON(*d.Error);
      } else {
        const PatchRecordingsPendingUpload& u = req_.PendingUploads[item_];
        o["contentId"] = u.ContentID;
        o["deviceName"] = u.DeviceName;
        if (u.Error) o["errorInfo"] = errorInfoJSON(*u.Error);
      }
      piece_ += dumpJSON(o);
      if (++item_ == count) piece_ += ']';
    } else if (stage_ == 2) {
      piece_ = "}\n";
      stage_ = 3;
    } else {
      return false;
    }
  }
  return true;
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
  // The answer echoes every item of the request. Each element of its two lists is read as
  // soon as the parser has it, and dropped from the document, so that the answer to the
  // report of a whole collection pass is never held as one tree; what is read, and each
  // refusal, is what reading the whole tree member by member gives.
  TW_RETURN_IF_ERROR(checkJSONDepth(body));
  struct List {
    const char* key;
    std::vector<PatchResponseItem>* items;
    size_t next = 0;               // the index of the next element
    std::optional<Error> refusal;  // the first element refused; later ones are not read
  };
  PatchRecordingsResponse out;
  List lists[] = {{"pendingUploads", &out.PendingUploads, 0, std::nullopt},
                  {"deletions", &out.Deletions, 0, std::nullopt}};
  List* in = nullptr;  // the list whose member the parser is in
  json::parser_callback_t element = [&](int depth, json::parse_event_t event,
                                        json& parsed) -> bool {
    using Event = json::parse_event_t;
    // Keys at depth 1 are the answer's own members. The current list is cleared at each of them,
    // so elements of other members are not taken for list items.
    if (depth == 1 && event == Event::key) {
      in = nullptr;
      for (List& l : lists) {
        if (parsed == l.key) {
          // A member given twice counts as its last (as in the tree).
          l.items->clear();
          l.next = 0;
          l.refusal.reset();
          in = &l;
        }
      }
      return true;
    }
    // Depth 2 holds the direct elements of a list. An element is complete at a value event or at
    // the end of its object or array; deeper and half-read parts are left to the parser.
    bool whole = event == Event::value || event == Event::object_end || event == Event::array_end;
    if (in == nullptr || depth != 2 || !whole) return true;
    List& l = *in;
    std::string path = sprintf("%s[%d]", l.key, l.next++);
    // A refusal is kept instead of ending the parse, because a syntax error later in the body, or
    // a bad requestId, must win, as it would when a finished tree is read.
    if (l.refusal) return false;
    if (!parsed.is_null() && !parsed.is_object()) {
      l.refusal = typeError(path, "object", parsed);
      return false;
    }
    const json& el = parsed.is_null() ? json::object() : parsed;
    PatchResponseItem item;
    for (Status st : {readString(el, path, "contentId", item.ContentID),
                      readString(el, path, "deviceName", item.DeviceName),
                      readOptString(el, path, "error", item.Error)}) {
      if (!st.ok()) {
        l.refusal = st.error();
        return false;
      }
    }
    l.items->push_back(std::move(item));
    // Returning false removes the element from doc, where the list stays behind as an empty array
    // for the type check after the parse.
    return false;
  };
  json doc;
  try {
    doc = json::parse(body, element);
  } catch (const json::exception& e) {
    return Fail(std::string(e.what()));
  }
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return Fail(errorf("want a JSON object, got %s", doc.type_name()));
  TW_RETURN_IF_ERROR(readString(doc, "", "requestId", out.RequestID));
  for (List& l : lists) {
    const json* v = member(doc, l.key);
    if (v == nullptr) {
      l.items->clear();  // null: no list
      continue;
    }
    // Must come before the refusal: the values of an object given in place of the array also sit
    // at depth 2 and may have left a refusal, yet the error to report is the list's own wrong
    // type.
    if (!v->is_array()) return Fail(typeError(l.key, "array", *v));
    if (l.refusal) return Fail(*l.refusal);
  }
  return out;
}

// A missing or null link is not an error; Link then keeps its default.
Result<ImportResponse> decodeImportResponse(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, parseObject(body));
  ImportResponse out;
  TW_RETURN_IF_ERROR(readString(doc, "", "link", out.Link));
  return out;
}

}  // namespace tarnwick::platform
