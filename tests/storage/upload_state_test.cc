/*
 * Holds the saved state of an unfinished upload to its rules, working on real files in a temporary
 * folder. A state goes from fresh(), which builds it from a resume token and a part size, through
 * save() to disk, and back through load(), which gives nothing when the file is absent or
 * unreadable. Several tests change the file at path() between the two and then count the logged
 * warnings. The expiry works on a whole folder instead, handing old states to an abort callback
 * before they are gone from disk.
 */
#include "storage/upload_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;

using tarnwick::testing::LogCapture;
using tarnwick::testing::TempDir;

// The change time ends in odd nanoseconds (…789), so a save that rounded it would make the loaded
// state fail matches().
UploadState expectedState() {
  UploadState s;
  s.provider = "s3_compatible";
  s.bucket = "inbox";
  s.key = "recordingId=r1/cam/front.mcap";
  s.source = {20 << 20, UTCTimeFromUnixNanos(1700000000123456789)};
  return s;
}

// The members depend on their order: file needs dir, and dir needs tmp. The uploads folder is not
// made here, so the first save has to create it, and a test that saves nothing must make it before
// placing entries there.
struct Fixture {
  TempDir tmp;
  std::string dir = tmp.file("uploads");
  UploadStateFile file{dir, uploadStateName("s3_compatible", "inbox", "k", "c1", "d1"),
                       expectedState()};
};

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the caller loads it. The parent folder must exist already.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The iterator gives names in no fixed order and throws when the folder is missing, so callers
// save first and compare just the count.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

TEST(UploadStateTest, SavedStateLoadsBackPrivateAndAlone) {
  Fixture f;
  UploadState saved = f.file.fresh("upload-id-1", 5 << 20);
  ASSERT_TRUE(f.file.save(saved).ok());

  auto loaded = f.file.load(Context::background());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, saved);
  EXPECT_TRUE(f.file.matches(*loaded));

  // The mode also holds the file type, which the mask 0777 removes before the permissions are
  // compared.
  struct stat st {};
  ASSERT_EQ(::stat(f.file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a session address is a capability";
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(namesIn(f.dir).size(), 1u) << "no temporary file is left behind";
}

// The first token has 400 characters and the second five, so writing over the old file without
// cutting it would leave a tail behind the new text.
TEST(UploadStateTest, SaveReplacesTheWholeState) {
  Fixture f;
  ASSERT_TRUE(f.file.save(f.file.fresh(std::string(400, 'x'), 5 << 20)).ok());
  UploadState second = f.file.fresh("short", 8 << 20);
  ASSERT_TRUE(f.file.save(second).ok());
  auto loaded = f.file.load(Context::background());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, second) << "nothing of the longer first state remains";
  EXPECT_EQ(namesIn(f.dir).size(), 1u);
}

// Nothing was saved, so even the folder is absent; both load() and remove() must take that as an
// ordinary case.
TEST(UploadStateTest, MissingStateLoadsAsNoneWithoutWarning) {
  Fixture f;
  LogCapture logs;
  EXPECT_FALSE(f.file.load(Context::background()).has_value());
  f.file.remove(Context::background());
  EXPECT_TRUE(logs.messages("WARN").empty());
}

// The first load of a damaged file logs and deletes it, so the second finds no file and stays
// silent. That is why two loads give one warning.
TEST(UploadStateTest, CorruptStateIsDiscardedWithOneWarning) {
  std::string valid = encodeUploadState(Fixture().file.fresh("id", 5 << 20));
  auto without = [&](const std::string& member) {
    auto doc = nlohmann::json::parse(valid);
    doc.erase(member);
    return doc.dump();
  };
  auto with = [&](const std::string& member, const nlohmann::json& value) {
    auto doc = nlohmann::json::parse(valid);
    doc[member] = value;
    return doc.dump();
  };
  // In the "huge" case the JSON itself is valid, since leading spaces are allowed, so a loader
  // that merely parsed the text would accept it.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"not an object", "[1,2]"},
      {"no token", without("resumeToken")},
      {"empty token", with("resumeToken", "")},
      {"no part size", without("partSize")},
      {"part size as text", with("partSize", "5")},
      {"negative part size", with("partSize", -1)},
      {"bad time", with("created", "yesterday")},
      {"huge", std::string(100000, ' ') + valid},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    // Saving first creates the folder that writeText needs.
    ASSERT_TRUE(f.file.save(f.file.fresh("id", 5 << 20)).ok());
    writeText(f.file.path(), text);
    LogCapture logs;
    EXPECT_FALSE(f.file.load(Context::background()).has_value());
    EXPECT_FALSE(fs::exists(f.file.path())) << "discarded";
    EXPECT_FALSE(f.file.load(Context::background()).has_value());
    EXPECT_EQ(logs.messages("WARN").size(), 1u);
  }
}

// matches() covers source and destination, namesDestination() the destination alone. A size of
// 20971521 instead of 20971520 fails the first and passes the second; another bucket fails both.
TEST(UploadStateTest, StateOfAnotherSourceOrDestinationDoesNotMatch) {
  Fixture f;
  const std::pair<const char*, std::function<void(UploadState&)>> cases[] = {
      {"size", [](UploadState& s) { s.source.size += 1; }},
      {"change time", [](UploadState& s) { s.source.changeTime += std::chrono::nanoseconds(1); }},
      {"key", [](UploadState& s) { s.key += "x"; }},
      {"bucket", [](UploadState& s) { s.bucket = "other"; }},
      {"provider", [](UploadState& s) { s.provider = "aws"; }},
  };
  UploadState same = f.file.fresh("id", 5 << 20);
  EXPECT_TRUE(f.file.matches(same));
  EXPECT_TRUE(f.file.namesDestination(same));
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    UploadState other = same;
    change(other);
    EXPECT_FALSE(f.file.matches(other));
    // Another source is still this destination; anything else is not.
    bool sourceOnly = std::string_view(name) == "size" || std::string_view(name) == "change time";
    EXPECT_EQ(f.file.namesDestination(other), sourceOnly);
  }
}

// Whatever sits where a state file belongs, loading it neither blocks (a FIFO with no
// writer) nor follows a link (the target stays as it was): it is discarded like any
// unreadable state, and so is it by the expiry.
TEST(UploadStateTest, OnlyRegularFilesAreRead) {
  const std::pair<const char*, std::function<void(const std::string&, const std::string&)>>
      cases[] = {
          {"fifo", [](const std::string& path,
                      const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
          {"link to a state", [](const std::string& path,
                                 const std::string& target) { fs::create_symlink(target, path); }},
          {"directory",
           [](const std::string& path, const std::string&) { fs::create_directory(path); }}};
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    // Nothing is saved in this test, and mkfifo, the link and the directory all need an existing
    // parent.
    fs::create_directories(f.dir);
    std::string target = f.tmp.file("elsewhere.json");
    writeText(target, encodeUploadState(f.file.fresh("token", 5 << 20)));
    make(f.file.path(), target);
    LogCapture logs;
    EXPECT_FALSE(f.file.load(Context::background()).has_value());
    EXPECT_EQ(logs.startingWith("Discarding unreadable upload state").size(), 1u);
    EXPECT_TRUE(fs::exists(target)) << "a link's target is never touched";
    // Loading leaves a directory in place, so its absence is checked for the other two kinds only.
    if (std::string_view(name) != "directory") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.file.path())));
    }
    // A second entry under another name gives the expiry something to meet after load() has dealt
    // with the first. It is brand new, so it goes for being unreadable, not for its age.
    make(f.dir + "/" + uploadStateName("p", "b", "k2", "c", "d"), target);
    int expired = expireUploadStates(
        Context::background(), f.dir, kUploadStateRetention,
        [](const Context&, const UploadState&) { ADD_FAILURE() << "nothing to abort"; });
    // For the fifo and the link, load() already removed the first entry, leaving one to count. The
    // directory is still there, so both count.
    EXPECT_EQ(expired, std::string_view(name) == "directory" ? 2 : 1);
    EXPECT_TRUE(fs::exists(target));
  }
}

// The last check moves a letter across a boundary: "ab" + "c" and "a" + "bc" both join to "abc",
// so a name made from the bare joined parts would be the same for two requests.
TEST(UploadStateTest, NameTellsEveryPartOfTheRequestApart) {
  std::string base = uploadStateName("aws", "b", "k", "c", "d");
  EXPECT_EQ(base, uploadStateName("aws", "b", "k", "c", "d"));
  EXPECT_TRUE(base.ends_with(".json"));
  EXPECT_NE(base, uploadStateName("azure", "b", "k", "c", "d"));
  EXPECT_NE(base, uploadStateName("aws", "b2", "k", "c", "d"));
  EXPECT_NE(base, uploadStateName("aws", "b", "k2", "c", "d"));
  EXPECT_NE(base, uploadStateName("aws", "b", "k", "c2", "d"));
  EXPECT_NE(base, uploadStateName("aws", "b", "k", "c", "d2"));
  EXPECT_NE(uploadStateName("aws", "ab", "c", "c", "d"),
            uploadStateName("aws", "a", "bc", "c", "d"));
}

// The retention must lie between the two ages, 1 and 80 hours. The same now sets the ages and is
// passed to the expiry, so the run time of the test does not shift them.
TEST(UploadStateTest, ExpiryAbortsAndRemovesOnlyOldStates) {
  TempDir tmp;
  std::string dir = tmp.file("uploads");
  TimePoint now = nowUTC();
  auto saveAged = [&](const std::string& key, std::chrono::hours age) {
    UploadState expected = expectedState();
    expected.key = key;
    UploadStateFile file(dir, uploadStateName("p", "b", key, "c", "d"), expected);
    UploadState s = file.fresh("token-" + key, 5 << 20);
    // Replaces the time set by fresh(), as the expiry judges age by this field of the state.
    s.created = now - age;
    EXPECT_TRUE(file.save(s).ok());
    return file;
  };
  UploadStateFile old = saveAged("old", std::chrono::hours(80));
  UploadStateFile young = saveAged("young", std::chrono::hours(1));
  writeText(dir + "/" + uploadStateName("p", "b", "broken", "c", "d"), "{");
  writeText(dir + "/notes.txt", "not a state");

  std::vector<std::string> aborted;
  int removed = expireUploadStates(
      Context::background(), dir, kUploadStateRetention,
      [&](const Context&, const UploadState& s) { aborted.push_back(s.resumeToken); }, now);
  // The two are the old state and the broken one. The broken one yields no token, so the abort
  // callback sees just "token-old".
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(aborted, std::vector<std::string>{"token-old"});
  EXPECT_FALSE(fs::exists(old.path()));
  EXPECT_TRUE(fs::exists(young.path()));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt")) << "files that are not states stay";
}

// The null callback is fine here because there is no state to abort.
TEST(UploadStateTest, ExpiryOfAMissingFolderDoesNothing) {
  TempDir tmp;
  LogCapture logs;
  EXPECT_EQ(
      expireUploadStates(Context::background(), tmp.file("absent"), kUploadStateRetention, nullptr),
      0);
  EXPECT_TRUE(logs.messages("WARN").empty());
}

}  // namespace
}  // namespace tarnwick::storage
