/*
 * Feeds JSON text straight to the response decoders and checks the decoded values or the error
 * text, then checks one encoded request body. No client or simulator takes part, so a failure here
 * points at the message code itself.
 */
#include "platform/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

using ::testing::HasSubstr;

TEST(DecodeMessages, ProfileMembers) {
  struct Case {
    std::string body;
    std::optional<int64_t> retain;
    std::string error;  // substring; empty for success
  };
  // The integer rows sit on the edge of the range: 9223372036854775807 is kept exactly, and one
  // more is an error instead of wrapping or being rounded. A body of null decodes as a response
  // with nothing set, while an empty or cut-off body is a parse error.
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
  // The first element is valid and the second has a numeric id. Array positions count from zero,
  // so the error names data[1].
  Result<GetRecordingsResponse> recs =
      decodeRecordings(R"({"data":[{"contentId":"a","device":{"id":"d","name":"n"}},)"
                       R"({"contentId":"b","device":{"id":3}}]})");
  ASSERT_FALSE(recs.ok());
  EXPECT_EQ(recs.error().message(),
            "cannot read member \"data[1].device.id\": want string, got number");

  // A null device decodes to an empty one, and a null array element still takes its place, hence a
  // size of two.
  Result<GetRecordingsResponse> ok =
      decodeRecordings(R"({"data":[{"contentId":"a","device":null},null]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->Data.size(), 2u);
  EXPECT_EQ(ok->Data[0].Device.ID, "");

  Result<PatchRecordingsResponse> patch =
      decodePatchResponse(R"({"deletions":[{"contentId":"c","error":5}]})");
  ASSERT_FALSE(patch.ok());
  EXPECT_THAT(patch.error().message(), HasSubstr("deletions[0].error"));
}

TEST(EncodeMessages, SizeIsADecimalString) {
  PostRecordingsRequest req;
  PostRecording r;
  r.SizeInBytes = -12;
  req.Recordings.push_back(r);
  // The quotes around -12 are part of the match, so a plain JSON number would fail. The negative
  // value shows that the sign is kept.
  EXPECT_THAT(encodeBody(req), HasSubstr(R"("sizeInBytes":"-12")"));
}

}  // namespace
}  // namespace tarnwick::platform
