/*
 * Checks how platform messages are read from and written to JSON. Reading exists in two forms,
 * from a whole body and from a stream that hands over one recording at a time, and the tests hold
 * the stream to the items and errors of the whole-body decoder. Writing is likewise compared
 * between the full text and a reader that gives it out in pieces. Small read sizes are used
 * throughout to cut tokens at awkward places, and refusals must name the member that caused them.
 */
#include "platform/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/recordings_stream.h"

namespace tarnwick::platform {
namespace {

using ::testing::HasSubstr;

TEST(DecodeMessages, ProfileMembers) {
  struct Case {
    std::string body;
    // Stays empty both when the member is absent and in refused cases, where it is not compared.
    std::optional<int64_t> retain;
    std::string error;  // substring; empty for success
  };
  // The largest 64-bit value, 9223372036854775807, is kept and one more is refused. A negative
  // number passes unchanged, so its meaning is left to the caller, and a body of null reads as an
  // empty message.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"a","name":"b","retainRecordingsSeconds":9223372036854775807})", INT64_MAX,
            ""},
           {R"({"id":"a","name":"b","retainRecordingsSeconds":-5})", -5, ""},
           {"null", std::nullopt, ""},
           {R"({"id":"a","retainRecordingsSeconds":9223372036854775808})", std::nullopt,
            "does not fit a 64-bit integer"},
           {R"({"id":"a","retainRecordingsSeconds":1.5})", std::nullopt,
            "cannot read member \"retainRecordingsSeconds\": want integer, got number"},
           {R"({"id":"a","retainRecordingsSeconds":"60"})", std::nullopt,
            "want integer, got string"},
           {R"({"name":true})", std::nullopt,
            "cannot read member \"name\": want string, got boolean"},
           {"", std::nullopt, "parse"},
           {R"({"id":"a")", std::nullopt, "parse"},
           {"\"text\"", std::nullopt, "want a JSON object, got string"},
       }) {
    Result<GetSiteInfoResponse> got = decodeSiteInfo(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
      EXPECT_EQ(got->RetainRecordingsSeconds, c.retain) << c.body;
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.body;
    }
  }
}

TEST(DecodeMessages, NestedMembersNameTheirPlace) {
  // The first element is valid, so the refusal must carry the index of the second and the full
  // path down to its id.
  Result<GetRecordingsResponse> recs =
      decodeRecordings(R"({"data":[{"contentId":"a","device":{"id":"d","name":"n"}},)"
                       R"({"contentId":"b","device":{"id":3}}]})");
  ASSERT_FALSE(recs.ok());
  EXPECT_EQ(recs.error().message(),
            "cannot read member \"data[1].device.id\": want string, got number");

  Result<GetRecordingsResponse> ok =
      decodeRecordings(R"({"data":[{"contentId":"a","device":null},null]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // A null element still takes its place in the list, so positions match the body; a null device
  // reads as one with empty fields.
  ASSERT_EQ(ok->Data.size(), 2u);
  EXPECT_EQ(ok->Data[0].Device.ID, "");

  Result<PatchRecordingsResponse> patch =
      decodePatchResponse(R"({"deletions":[{"contentId":"c","error":5}]})");
  ASSERT_FALSE(patch.ok());
  EXPECT_THAT(patch.error().message(), HasSubstr("deletions[0].error"));
}

// The answer to a report is read an element at a time: what it gives, and each refusal,
// is what reading it as a whole gives (the first refusal in member order, the last of a
// member given twice, a null element as an empty one).
TEST(DecodeMessages, PatchAnswersElementByElement) {
  struct Case {
    std::string body;
    // An item of list deletions with id "b", no device and error "gone" is written "
    // deletions:b//gone", after the request id. If both lists are empty a single space is added,
    // so a body of null gives " ".
    std::string want;  // the items as "list:contentId/deviceName/error", or the refusal
  } cases[] = {
      {R"({"requestId":"r","deletions":[{"contentId":"a","deviceName":"d"},null,)"
       R"({"contentId":"b","error":"gone","x":{"y":[1,{"z":2}]}}],"pendingUploads":[]})",
       "r deletions:a/d/ deletions:// deletions:b//gone"},
      {R"({"deletions":[{"contentId":"a"}],"deletions":[{"contentId":"b"}]})", " deletions:b//"},
      {"null", " "},
      {R"({"deletions":null,"pendingUploads":[{"contentId":"p"}]})", " pendingUploads:p//"},
      {R"({"deletions":[{"contentId":"a"},7,{"contentId":5}]})",
       "cannot read member \"deletions[1]\": want object, got number"},
      {R"({"deletions":[{"contentId":"a"},{"contentId":5}]})",
       "cannot read member \"deletions[1].contentId\": want string, got number"},
      {R"({"deletions":[[1]]})", "cannot read member \"deletions[0]\": want object, got array"},
      {R"({"deletions":{"contentId":"a"}})",
       "cannot read member \"deletions\": want array, got object"},
      {R"({"deletions":[5],"pendingUploads":[5],"requestId":3})",
       "cannot read member \"requestId\": want string, got number"},
      {R"({"deletions":[5],"pendingUploads":[{"error":1}]})",
       "cannot read member \"pendingUploads[0].error\": want string, got number"},
      {R"({"other":[[1],5],"deletions":[]})", " "},
      {"[1]", "want a JSON object, got array"},
  };
  // Which refusal wins depends on the message's member order, not on the text: a bad requestId is
  // reported before bad lists that precede it in the body, and a bad pendingUploads entry before a
  // bad deletions entry. Within one list the earliest bad element wins, so [a, 7, {5}] is refused
  // at index 1.
  for (const Case& c : cases) {
    Result<PatchRecordingsResponse> got = decodePatchResponse(c.body);
    std::string text;
    if (!got.ok()) {
      text = got.error().message();
    } else {
      text = got->RequestID;
      for (const auto* list : {&got->Deletions, &got->PendingUploads}) {
        for (const PatchResponseItem& i : *list) {
          // The list is told apart by address, since both hold the same item type.
          text += list == &got->Deletions ? " deletions:" : " pendingUploads:";
          text += i.ContentID + "/" + i.DeviceName + "/" + i.Error.value_or("");
        }
      }
      if (got->Deletions.empty() && got->PendingUploads.empty()) text += " ";
    }
    EXPECT_EQ(text, c.want) << c.body;
  }
  Result<PatchRecordingsResponse> bad = decodePatchResponse("{\"deletions\":[");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("parse error"));
}

// The report's body read as a stream is the text of the whole, however it is read, and
// its length is known before the first read.
TEST(EncodeMessages, PatchBodyStreamsTheWholeText) {
  PatchRecordingsRequest r;
  // The angle brackets in the device name each grow from one byte to six when escaped, so a length
  // counted from the raw fields would be too short.
  for (int i = 0; i < 5; ++i)
    r.Deletions.push_back({"c" + std::to_string(i), "robot<" + std::to_string(i) + ">",
                           "2024-03-01T12:00:00Z", std::nullopt});
  // Only the third deletion carries an error, so errorInfo must appear there and be left out of
  // the others.
  r.Deletions[2].Error = ErrorInfo{"gone", true};
  r.PendingUploads.push_back({"p", "robot-1", std::nullopt});
  const std::string want =
      R"({"deletions":[{"contentId":"c0","deviceName":"robot\u003c0\u003e",)"
      R"("edgeDeletedAt":"2024-03-01T12:00:00Z"},{"contentId":"c1","deviceName":)"
      R"("robot\u003c1\u003e","edgeDeletedAt":"2024-03-01T12:00:00Z"},{"contentId":"c2",)"
      R"("deviceName":"robot\u003c2\u003e","edgeDeletedAt":"2024-03-01T12:00:00Z",)"
      R"("errorInfo":{"message":"gone","retryable":true}},{"contentId":"c3","deviceName":)"
      R"("robot\u003c3\u003e","edgeDeletedAt":"2024-03-01T12:00:00Z"},{"contentId":"c4",)"
      R"("deviceName":"robot\u003c4\u003e","edgeDeletedAt":"2024-03-01T12:00:00Z"}],)"
      R"("pendingUploads":[{"contentId":"p","deviceName":"robot-1"}]})"
      "\n";
  EXPECT_EQ(encodeBody(r), want);
  // One byte at a time cuts inside escapes and member names; 100000 is larger than the whole body,
  // so a single read must return less than was asked for.
  for (size_t step : {1, 2, 7, 64, 100000}) {
    PatchBodyReader body(r);
    EXPECT_EQ(body.length(), static_cast<int64_t>(want.size())) << step;
    std::string got;
    std::string buf(step, '\0');
    for (;;) {
      // Checked before every read, including the last one, where it must be 0 just before the read
      // that returns 0.
      EXPECT_EQ(body.remainingBytes(), static_cast<int64_t>(want.size() - got.size()));
      Result<size_t> n = body.read(buf.data(), step);
      ASSERT_TRUE(n.ok());
      // A read of zero bytes marks the end of the body.
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, want) << step;
  }
  // Empty lists are left out rather than written as [], and the closing newline is kept.
  EXPECT_EQ(encodeBody(PatchRecordingsRequest{}), "{}\n");
}

// A body handed out a few bytes at a time, as a slow network does.
class TrickleReader final : public Reader {
 public:
  // Takes its own copy of the text, so a literal can be passed; step must be at least 1, as a read
  // of 0 would look like the end.
  TrickleReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The least of the room, the step and what is left: with room for 4096, a step of 7 and 3
    // bytes remaining it gives 3, and then 0 from there on. at_ can never pass the size, so the
    // subtraction does not wrap.
    size_t k = std::min({n, step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

// Gathers the streamed items for comparison; on a refusal, those already handed over are dropped
// and only the error is returned.
Result<std::vector<GetRecordingsResponseItem>> streamed(const std::string& body, size_t step) {
  TrickleReader reader(body, step);
  std::vector<GetRecordingsResponseItem> items;
  Status st = streamRecordings(reader, [&](GetRecordingsResponseItem&& item) {
    items.push_back(std::move(item));
    return OkStatus();
  });
  if (!st.ok()) return Fail(st.error());
  return items;
}

// The streamed reading gives what the whole-body decoder gives, items and refusals alike,
// however the body is cut.
TEST(StreamRecordings, ReadsWhatTheDecoderReads) {
  const std::string cases[] = {
      R"({"data":[{"contentId":"a","device":{"id":"d","name":"n"}},{"contentId":"b"}]})",
      R"({"requestId":"x","data":[{"contentId":"a","device":null,"extra":{"k":[1,{"x":"y"}]}},null]})",
      R"({"data":null})",
      R"({})",
      R"({"other":[{"contentId":5}],"data":[]})",
      R"({"data":[{"contentId":"a","device":{"id":"d","name":"n","more":true}}],"tail":"t"})",
      R"({"data":[{"contentId":"a"},{"contentId":"b","device":{"id":3}}]})",
      R"({"data":[{"contentId":7}]})",
      R"({"data":[{"contentId":["a"]}]})",
      R"({"data":[{"device":[]}]})",
      R"({"data":{"contentId":"a"}})",
      R"({"data":[5]})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    // The whole-body result is the expected value, so a new case needs only a body and no expected
    // text.
    Result<GetRecordingsResponse> whole = decodeRecordings(body);
    // Each body is shorter than 4096 bytes, so the last step delivers it in one piece, while 1 and
    // 7 split it inside tokens.
    for (size_t step : {1, 7, 4096}) {
      auto items = streamed(body, step);
      // Both must agree on success before either value is read, as a failed result holds no items.
      ASSERT_EQ(items.ok(), whole.ok()) << (items.ok() ? "" : items.error().message());
      if (!whole.ok()) {
        EXPECT_EQ(items.error().message(), whole.error().message());
        continue;
      }
      EXPECT_EQ(*items, whole->Data);
    }
  }
}

TEST(StreamRecordings, RefusesWhatIsNoAnswer) {
  // Besides wrong types and cut-off bodies, this covers text after a complete object, which must
  // be refused even though the data was already read.
  for (const std::string& body : {std::string("[]"), std::string("\"a\""), std::string(""),
                                  std::string("{\"data\":["), std::string("{\"data\":[]} x")}) {
    auto items = streamed(body, 3);
    EXPECT_FALSE(items.ok()) << body;
  }
  // No single token may grow without end, even where nothing is read from it.
  std::string endless = "{\"data\":[],\"x\":\"" + std::string(200 * 1024, 'z') + "\"}";
  // The string is 204800 bytes long, over the 65536 limit, and sits in an ignored member after an
  // empty data list, so skipped values are bounded too.
  auto items = streamed(endless, 4096);
  ASSERT_FALSE(items.ok());
  EXPECT_THAT(items.error().message(), HasSubstr("longer than 65536 bytes"));
  // The handler's refusal ends the reading with its error.
  TrickleReader reader(R"({"data":[{"contentId":"a"},{"contentId":"b"}]})", 5);
  size_t seen = 0;
  Status st = streamRecordings(reader, [&](GetRecordingsResponseItem&&) -> Status {
    ++seen;
    return Fail("enough");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "enough");
  // The second recording is in the body but must not reach the handler after it has refused the
  // first.
  EXPECT_EQ(seen, 1u);
}

TEST(EncodeMessages, SizeIsADecimalString) {
  PostRecordingsRequest req;
  PostRecording r;
  // A negative size shows that the encoder only turns the number into quoted text, sign included,
  // and does not check its range.
  r.SizeInBytes = -12;
  req.Recordings.push_back(r);
  EXPECT_THAT(encodeBody(req), HasSubstr(R"("sizeInBytes":"-12")"));
}

}  // namespace
}  // namespace tarnwick::platform
