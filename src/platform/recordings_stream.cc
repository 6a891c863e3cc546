/*
 * Parses a JSON list of recordings as it arrives and passes each item to the callback as soon as
 * it is complete. streamRecordings wraps the Reader in a ReaderBuf, which feeds the parser up to
 * 16 KiB at a time; the parser calls RecordingsSax, which keeps a stack of the open containers to
 * know which member a value belongs to. The two share the buffer's state: events reset its byte
 * count, and its read error takes the place of the syntax error it causes. A callback that returns
 * false ends the parse, and items passed on before that are not taken back.
 */
#include "platform/recordings_stream.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "util/format.h"

namespace tarnwick::platform {
namespace {

using json = nlohmann::json;

// An input stream buffer over a Reader that also bounds the bytes read between two
// parser events, so that no single token can grow without end.
class ReaderBuf final : public std::streambuf {
 public:
  explicit ReaderBuf(Reader& r) : r_(r) {}

  void eventSeen() { sinceEvent_ = 0; }
  const std::optional<Error>& error() const { return error_; }

 protected:
  // Runs when buf_ is used up. The parser can only be shown an end of input, so the cause of a
  // failure is kept in error_ for parse_error and streamRecordings; once it is set, no further
  // read is made.
  int_type underflow() override {
    if (error_) return traits_type::eof();
    // Tested before a read, on the sum of whole reads: four full ones since the last event make
    // 65536 bytes, which is not over the limit, so a fifth is made and a sixth refused.
    if (sinceEvent_ > kMaxStreamedToken) {
      error_ = Error(sprintf("a token of the answer is longer than %d bytes", kMaxStreamedToken));
      return traits_type::eof();
    }
    Result<size_t> n = r_.read(buf_, sizeof buf_);
    if (!n.ok()) {
      // What went wrong, without the HTTP client's naming of the request.
      error_ = n.error().causes().empty() ? n.error() : n.error().causes().front();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    sinceEvent_ += *n;
    setg(buf_, buf_, buf_ + *n);
    // to_int_type keeps a 0xFF byte apart from eof(), which a signed char of -1 would equal.
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  Reader& r_;
  char buf_[16 * 1024];
  size_t sinceEvent_ = 0;
  std::optional<Error> error_;
};

// What a container of the answer is to the reader.
enum class Role { kTop, kData, kItem, kDevice, kOther };

// One open container. Inside the device of an item the stack holds kTop (key "data"), kData, kItem
// (key "device") and kDevice.
struct Frame {
  Role role;
  bool object;
  std::string key;  // the member being read, in an object
};

// The SAX events of the answer, turned into items.
class RecordingsSax {
 public:
  RecordingsSax(ReaderBuf& buf, const std::function<Status(GetRecordingsResponseItem&&)>& onItem)
      : buf_(buf), onItem_(onItem) {}

  const std::optional<Error>& error() const { return error_; }
  bool sawTop() const { return sawTop_; }

  bool null() { return scalar("null", true); }
  bool boolean(bool) { return scalar("boolean", false); }
  bool number_integer(json::number_integer_t) { return scalar("number", false); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number", false); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number", false); }
  bool binary(json::binary_t&) { return scalar("binary", false); }
  bool string(json::string_t& s) {
    buf_.eventSeen();
    if (stack_.empty()) return fail(sprintf("the answer is a string, not an object"));
    Frame& parent = stack_.back();
    if (parent.role == Role::kItem && parent.key == "contentId") {
      item_.ContentID = std::move(s);
      return true;
    }
    if (parent.role == Role::kDevice && (parent.key == "id" || parent.key == "name")) {
      (parent.key == "id" ? item_.Device.ID : item_.Device.Name) = std::move(s);
      return true;
    }
    // A text anywhere else is skipped, or refused where a container belongs, as in "device": "x".
    return scalar("string", false);
  }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool key(json::string_t& k) {
    buf_.eventSeen();
    // The name stays until the next key of the same object, so childRole, wantsText and where can
    // still read it when the value starts.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t at, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_) {
      // A failed read looks like a truncated text to the parser, so the buffer's own error is
      // preferred to the syntax error that follows from it.
      error_ = buf_.error() ? *buf_.error()
                            : Error(sprintf("invalid JSON at byte %d: %s", at, e.what()));
    }
    return false;
  }

 private:
  // Where a value that starts now sits: its role and its name for messages.
  Role childRole() const {
    if (stack_.empty()) return Role::kTop;
    const Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::kTop:
        return parent.key == "data" ? Role::kData : Role::kOther;
      case Role::kData:
        return Role::kItem;
      case Role::kItem:
        return parent.key == "device" ? Role::kDevice : Role::kOther;
      default:
        // Whatever lies under an unknown member stays kOther, so a "device" nested in there never
        // reaches item_.
        return Role::kOther;
    }
  }

  // Whether the value that starts now must be a text.
  bool wantsText() const {
    if (stack_.empty()) return false;
    const Frame& parent = stack_.back();
    return (parent.role == Role::kItem && parent.key == "contentId") ||
           (parent.role == Role::kDevice && (parent.key == "id" || parent.key == "name"));
  }

  std::string where() const {
    if (stack_.empty()) return "the answer";
    const Frame& parent = stack_.back();
    // index_ counts the items already passed on, which makes it the place of the current one:
    // after two items, a number as the device's ID is reported at "data[2].device.id".
    std::string item = sprintf("data[%d]", index_);
    switch (parent.role) {
      case Role::kTop:
        return sprintf("member %q", parent.key);
      case Role::kData:
        return sprintf("member %q", item);
      case Role::kItem:
        return sprintf("member %q", item + "." + parent.key);
      case Role::kDevice:
        return sprintf("member %q", item + ".device." + parent.key);
      default:
        return "a member";
    }
  }

  // A value that is not a container: refused where the reader wants a container or a
  // text (null, where allowed, reads as absent).
  bool scalar(std::string_view type, bool isNull) {
    buf_.eventSeen();
    Role role = childRole();
    if (role == Role::kTop) return fail(sprintf("the answer is a %s, not an object", type));
    // A null item reads as an empty one, as decodeRecordings reads it.
    if (isNull && role == Role::kItem) return emit({});
    // Comes before the type checks, so that a null "data", "device" or text is passed over instead
    // of refused.
    if (isNull) return true;
    if (role == Role::kData || role == Role::kItem || role == Role::kDevice) {
      return fail(sprintf("cannot read %s: want %s, got %s", where(),
                          role == Role::kData ? "array" : "object", type));
    }
    if (wantsText()) return fail(sprintf("cannot read %s: want string, got %s", where(), type));
    return true;
  }

  bool open(bool object) {
    buf_.eventSeen();
    Role role = childRole();
    if (role == Role::kTop && !object) return fail("the answer is an array, not an object");
    if (role == Role::kData && object) {
      return fail(sprintf("cannot read %s: want array, got object", where()));
    }
    if ((role == Role::kItem || role == Role::kDevice) && !object) {
      return fail(sprintf("cannot read %s: want object, got array", where()));
    }
    // A text member has the role kOther, so the role checks above let a container through here.
    if (wantsText()) {
      return fail(
          sprintf("cannot read %s: want string, got %s", where(), object ? "object" : "array"));
    }
    // Without this reset, a member missing from this item would keep what the previous one left
    // behind.
    if (role == Role::kItem) item_ = {};
    if (role == Role::kTop) sawTop_ = true;
    stack_.push_back({role, object, {}});
    return true;
  }

  bool close() {
    buf_.eventSeen();
    Role role = stack_.back().role;
    stack_.pop_back();
    // An item is passed on only at its closing brace, so one cut off halfway never reaches
    // onItem_.
    if (role != Role::kItem) return true;
    return emit(std::move(item_));
  }

  bool emit(GetRecordingsResponseItem item) {
    ++index_;
    Status st = onItem_(std::move(item));
    if (!st.ok()) return fail(st.error());
    return true;
  }

  bool fail(std::string why) { return fail(Error(std::move(why))); }
  // Keeps the first error and returns false, which the callbacks hand to the parser as the order
  // to stop.
  bool fail(Error err) {
    if (!error_) error_ = std::move(err);
    return false;
  }

  ReaderBuf& buf_;
  const std::function<Status(GetRecordingsResponseItem&&)>& onItem_;
  std::vector<Frame> stack_;
  GetRecordingsResponseItem item_;
  size_t index_ = 0;
  bool sawTop_ = false;
  std::optional<Error> error_;
};

}  // namespace

Status streamRecordings(Reader& body,
                        const std::function<Status(GetRecordingsResponseItem&&)>& onItem) {
  ReaderBuf buf(body);
  std::istream in(&buf);
  RecordingsSax sax(buf, onItem);
  // Strict parsing also refuses anything but whitespace after the closing brace.
  bool ok = json::sax_parse(in, &sax, json::input_format_t::json, /*strict=*/true);
  if (sax.error()) return Fail(*sax.error());
  // A read that fails after the closing brace looks like a normal end: the parse succeeds and
  // parse_error is not called, so only this check reports it.
  if (buf.error()) return Fail(*buf.error());
  if (!ok || !sax.sawTop()) return Fail("the answer is not a JSON object");
  return OkStatus();
}

}  // namespace tarnwick::platform
