/*
 * Checks checkRecordingID from both sides: a list of IDs that must pass, and a table of IDs that
 * must fail, each with a fragment of the message it must give. The length limit is tested at its
 * edge, since kMaxRecordingIDLength characters pass and one more is refused.
 */
#include "platform/recording_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::platform {
namespace {

TEST(RecordingIDTest, AcceptsTheIDsPlatformsHandOut) {
  for (const std::string& id :
       std::vector<std::string>{"rec-1", "0f8fad5b-d9cb-469f-a165-70867728950e", "01HZX3K9Q7_ab",
                                "a.b", "run..7", std::string(kMaxRecordingIDLength, 'x')}) {
    EXPECT_TRUE(checkRecordingID(id).ok()) << id;
  }
}

TEST(RecordingIDTest, RefusesWhatCouldLeaveOrBendAnObjectName) {
  struct Case {
    std::string id;
    std::string why;
  };
  // Some entries break two rules, and the fragment fixes which is reported: "..\\..\\x" holds
  // backslashes too, yet must be refused for how it begins. Dots elsewhere are fine, as "run..7"
  // above passes.
  const Case cases[] = {
      {"", "it is empty"},
      {"x/../../rt-victim3", "only ASCII letters"},
      {"a//b/./c", "only ASCII letters"},
      {"..\\..\\x", "begins with"},
      {"../../a", "begins with"},
      {"..", "begins with"},
      {".hidden", "begins with"},
      {"a\\b", "only ASCII letters"},
      {std::string("a\0b", 3), "only ASCII letters"},
      {"a b", "only ASCII letters"},
      {"caf\xc3\xa9", "only ASCII letters"},
      {"a%2Fb", "only ASCII letters"},
      {"a?b", "only ASCII letters"},
      {std::string(4096, 'x'), "4096 bytes long, more than 128"},
      {std::string(kMaxRecordingIDLength + 1, 'x'), "more than 128"},
  };
  for (const Case& c : cases) {
    Status st = checkRecordingID(c.id);
    ASSERT_FALSE(st.ok()) << c.id;
    EXPECT_TRUE(isKind(st.error(), kInvalidRecordingID)) << c.id;
    EXPECT_NE(st.error().message().find(c.why), std::string::npos) << st.error().message();
    // The 4096-byte ID would break this bound if the message quoted it whole.
    EXPECT_LT(st.error().message().size(), 200u) << "a huge ID is shown cut short";
    EXPECT_EQ(st.error().message().find('\0'), std::string::npos) << "shown escaped";
  }
}

}  // namespace
}  // namespace tarnwick::platform
