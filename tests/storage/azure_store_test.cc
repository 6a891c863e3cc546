/*
 * Exercises the Azure blob store against two kinds of peer: Azurite for real storage behaviour,
 * and a scripted stub server for states Azurite cannot produce. The fixtures build on each other:
 * a plain one with its own container, one that adds resumable upload state on disk, and one that
 * damages uploads in transit. Where a test must count, alter or delay requests, it points a second
 * store at a relay in front of Azurite and uses the direct store to inspect the result. A few
 * tests need no server at all, because block planning, block IDs, signing and loading from
 * settings are worked out locally.
 */
#include "storage/azure/azure_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/azure/azure_blob_write_closer.h"
#include "storage/azure/credential.h"
#include "storage/azurite_peer.h"
#include "storage/gcs/credentials.h"
#include "storage/load.h"
#include "storage/pausing_relay.h"
#include "storage/store_data.h"
#include "testing/fault_proxy.h"
#include "testing/log_capture.h"
#include "testing/stub_server.h"
#include "testing/temp_dir.h"
#include "util/checksum.h"
#include "util/hash.h"
#include "util/json_text.h"
#include "util/utils.h"

namespace tarnwick::storage::azure {
namespace {

using storage::testing::Azurite;
using storage::testing::CountingSource;
using storage::testing::kDevAccount;
using storage::testing::kDevKey;
using storage::testing::pattern;
using storage::testing::readAll;
using storage::testing::waitForNextSecond;
using tarnwick::testing::StubServer;

// A store's options; without a key it signs nothing.
AzureOptions storeOptions(std::string url, std::string account, std::string key = "") {
  AzureOptions o;
  o.serviceURL = std::move(url);
  o.accountName = std::move(account);
  o.accountKey = std::move(key);
  return o;
}

// A token that Azurite's basic OAuth check accepts: its claims, no real signature.
std::string fakeStorageJWT() {
  // The token is valid from one minute ago until one hour from now, so it is in force when the
  // service checks it, even if the two clocks differ by some seconds.
  int64_t now = unixNanos(nowUTC()) / 1000000000;
  nlohmann::json claims = {{"iss", "https://sts.windows.net/tenant-1/"},
                           {"aud", "https://storage.azure.com"},
                           {"nbf", now - 60},
                           {"iat", now - 60},
                           {"exp", now + 3600},
                           {"oid", "00000000-0000-0000-0000-000000000001"},
                           {"tid", "tenant-1"}};
  return gcs::base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + gcs::base64URL(claims.dump()) +
         ".c2ln";
}

// Each test gets a store signing with the development account's key and a new container. The
// container name is "c" plus eight characters of a fresh UUID, so blobs left by one test are not
// seen by another.
class AzuriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_AZURITE();
    store_ =
        std::make_unique<AzureObjectStore>(storeOptions(azurite_.httpURL, kDevAccount, kDevKey),
                                           nullptr, std::make_shared<http::Client>());
    container_ = "c" + newUUIDv4().substr(0, 8);
    ASSERT_TRUE(store_->NewBucket(ctx_, container_, {}).ok());
  }

  // The metadata is a flat list of alternating keys and values, so {"k", "v"} is one entry and an
  // odd count is an input error.
  Status put(const std::string& path, const std::string& data,
             const std::vector<std::string>& meta = {}) {
    BufReadSeekCloser in(data);
    return store_->Put(ctx_, container_, path, in, meta);
  }
  // A negative offset counts from the end. EXPECT is used because gtest's ASSERT macros cannot
  // return from a function that yields a value; a failed open returns "", so the caller's
  // comparison usually fails too.
  std::string get(const std::string& path, int64_t offset = 0) {
    auto r = store_->GetAt(ctx_, container_, path, offset);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return "";
    std::string out = readAll(**r);
    EXPECT_TRUE((*r)->close().ok());
    return out;
  }

  Context ctx_ = Context::background();
  Azurite azurite_;
  std::unique_ptr<AzureObjectStore> store_;
  std::string container_;
};

TEST_F(AzuriteTest, PutStoresDataAndMetadata) {
  std::string data = pattern(100'000);
  // The space and plus sign check that the path survives URL encoding in both directions. The
  // mixed-case key is expected back in lower case, next to a CRC32C entry that the store adds by
  // itself.
  ASSERT_TRUE(
      put("dir/a b+c.mcap", data, {"Tarnwick_Content_ID", "abc", "tarnwick_site_id", "s1"}).ok());
  EXPECT_TRUE(get("dir/a b+c.mcap") == data);
  auto meta = store_->Metadata(ctx_, container_, "dir/a b+c.mcap");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(*meta, (MetadataMap{{"tarnwick_content_id", "abc"},
                                {"tarnwick_site_id", "s1"},
                                {kChecksumMetadataKey, crc32cBase64(crc32c(data))}}));
  auto stats = store_->Stat(ctx_, container_, "dir/a b+c.mcap");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->SizeBytes, 100'000);
  auto again = store_->Stat(ctx_, container_, "dir/a b+c.mcap");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CreationTime, stats->CreationTime);
  EXPECT_GT(stats->CreationTime.time_since_epoch().count(), 0);
}

TEST_F(AzuriteTest, PutOfAStreamLongerThanOneBlockStagesBlocks) {
  // Two full blocks and 12,345 bytes more: too long for a single request, and with a short last
  // block, so both the order of the blocks and the handling of the tail show in the comparison.
  std::string data = pattern(kPutBlockSize * 2 + 12345, 3);
  ASSERT_TRUE(put("big", data, {"k", "v"}).ok());
  EXPECT_TRUE(get("big") == data);
  EXPECT_EQ(store_->Metadata(ctx_, container_, "big")->at("k"), "v");
}

// Resumable uploads: blocks of kPutBlockSize under IDs derived from their bytes.
class AzuriteResumeTest : public AzuriteTest {
 protected:
  // The file name comes from the destination and two fixed IDs, not from the source's identity. An
  // attempt with a changed source therefore finds the file of the earlier attempt and has to
  // reject it by its content.
  UploadStateFile stateFile(SourceIdentity source) const {
    UploadState expected{"azure", container_, kBlob, source, "", 0, {}};
    return UploadStateFile(dir_.path(), uploadStateName("azure", container_, kBlob, "c1", "d1"),
                           expected);
  }
  // Size and change time are constants, so replacing data_ with other bytes of the same length
  // still looks like the same unchanged file.
  static SourceIdentity identity() { return {kSize, UTCTimeFromUnixNanos(1700000000000000000)}; }
  Status putResumable(CountingSource& source, const UploadStateFile& state,
                      AzureObjectStore* store = nullptr) {
    return (store ? *store : *store_)
        .PutResumable(ctx_, container_, kBlob, source, {"tarnwick_content_id", "c1"}, state);
  }
  // PutResumable through a relay; the blocks it staged.
  Result<int64_t> putCountingBlocks(CountingSource& source, const UploadStateFile& state) {
    // This relay injects no faults; it is there for its record of request lines.
    tarnwick::testing::FaultProxy relay(
        tarnwick::testing::portOfURL(azurite_.httpURL),
        [](int, const std::string&) { return tarnwick::testing::Fault::kNone; });
    AzureObjectStore viaRelay(storeOptions(relay.url() + "/" + kDevAccount, kDevAccount, kDevKey),
                              nullptr, std::make_shared<http::Client>());
    TW_RETURN_IF_ERROR(putResumable(source, state, &viaRelay));
    int64_t blocks = 0;
    // The trailing "&" matters: "comp=block&" matches a staged block, while the final commit has
    // "comp=blocklist" and must not be counted.
    for (const std::string& line : relay.requestLines())
      blocks += line.starts_with("PUT ") && line.find("comp=block&") != std::string::npos;
    return blocks;
  }
  // Fails while reading the third block: the first two are staged by then.
  void interruptFirstAttempt(const UploadStateFile& state) {
    // The source fails ten bytes into the third block. Two complete blocks can be staged by then,
    // but the upload cannot reach its commit.
    CountingSource failing(data_, 2 * kBlock + 10);
    ASSERT_FALSE(putResumable(failing, state).ok());
    ASSERT_TRUE(state.load(ctx_).has_value()) << "a failed upload keeps its state";
  }
  // Sums what the service holds for the blob without having committed it, which shows how much of
  // an interrupted upload is there to be reused.
  int64_t stagedBytes() {
    auto blocks = uncommittedBlocks(ctx_, *store_, container_, kBlob);
    EXPECT_TRUE(blocks.ok());
    int64_t total = 0;
    for (const auto& [id, size] : blocks.ok() ? *blocks : std::map<std::string, int64_t>{})
      total += size;
    return total;
  }
  // Compares the blob with data_, so a test that uploads other bytes has to assign them to data_
  // first. EXPECT_TRUE on the equality keeps megabytes of data out of the failure output.
  void expectStored() {
    EXPECT_TRUE(get(kBlob) == data_) << "the blob is byte-identical";
    auto meta = store_->Metadata(ctx_, container_, kBlob);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(*meta, (MetadataMap{{"tarnwick_content_id", "c1"},
                                  {kChecksumMetadataKey, crc32cBase64(crc32c(data_))}}))
        << "the checksum of the whole blob, as computed over the source in one go";
  }

  static constexpr int64_t kBlock = kPutBlockSize;
  // Four blocks: three full ones and a last one of 12,345 bytes. The counts of 4 in the tests
  // below follow from this, and the odd tail length lets a test single out the last block by its
  // Content-Length.
  static constexpr int64_t kSize = 3 * kBlock + 12345;
  static constexpr const char* kBlob = "recordingId=r1/cam/front.mcap";
  std::string data_ = pattern(kSize, 5);
  tarnwick::testing::TempDir dir_;
};

TEST_F(AzuriteResumeTest, InterruptedUploadStagesOnlyTheMissingBlocks) {
  UploadStateFile state = stateFile(identity());
  interruptFirstAttempt(state);
  int64_t staged = stagedBytes();
  ASSERT_GE(staged, 2 * kBlock);

  // Every block is read again, to check those staged against the source; only the
  // missing ones are staged.
  CountingSource source(data_);
  auto blocks = putCountingBlocks(source, state);
  ASSERT_TRUE(blocks.ok()) << blocks.error().message();
  // The added kBlock allows for the short last block. With exactly two blocks staged, the bound is
  // 2 * kBlock + 12,345, so at most two more may go out; with three staged it is kBlock + 12,345,
  // so only one.
  EXPECT_LE(*blocks * kBlock, kSize - staged + kBlock);
  EXPECT_LE(*blocks, 2);
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value()) << "success forgets the state";
}

// The blocks staged by the first attempt hold other bytes than the source now does (the
// state file still says it is the same file): none of them ends up in the blob.
TEST_F(AzuriteResumeTest, StagedBlocksOfOtherBytesAreStagedAgain) {
  UploadStateFile state = stateFile(identity());
  interruptFirstAttempt(state);
  ASSERT_GE(stagedBytes(), 2 * kBlock);
  // Size and identity stay the same, so the state file is accepted. Only the block IDs, which are
  // derived from the bytes, can show that the staged blocks no longer fit.
  data_ = pattern(kSize, 9);
  CountingSource source(data_);
  auto blocks = putCountingBlocks(source, state);
  ASSERT_TRUE(blocks.ok()) << blocks.error().message();
  EXPECT_EQ(*blocks, 4) << "every block is staged anew";
  expectStored();
}

// A state file that names another blob is forgotten, and nothing of it is used.
TEST_F(AzuriteResumeTest, StateNamingAnotherBlobIsDiscarded) {
  UploadStateFile state = stateFile(identity());
  // The state is valid except for its key and is saved under the name this upload looks up, so
  // loading finds it and must notice the mismatch itself.
  UploadState foreign = state.fresh(newBlockNonce(), kBlock);
  foreign.key = "recordingId=r2/other.mcap";
  ASSERT_TRUE(state.save(foreign).ok());
  CountingSource source(data_);
  tarnwick::testing::LogCapture logs;
  Status st = putResumable(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  expectStored();
  EXPECT_EQ(logs.startingWith("Discarding the upload state ").size(), 1u);
  EXPECT_FALSE(store_->Stat(ctx_, container_, "recordingId=r2/other.mcap").ok());
}

TEST_F(AzuriteResumeTest, ChangedSourceStartsAfresh) {
  interruptFirstAttempt(stateFile(identity()));
  SourceIdentity changed = identity();
  // The source still serves the same bytes; only the recorded size differs by one. That alone must
  // be enough to give up the earlier attempt.
  changed.size += 1;
  UploadStateFile state = stateFile(changed);
  CountingSource source(data_);
  Status st = putResumable(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(source.bytesRead(), kSize) << "no block of the old upload is used";
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value());
}

TEST_F(AzuriteResumeTest, BlocksOfAnotherUploadAreNotUsed) {
  // Staged under an ID that names other bytes: the blob never holds them.
  ASSERT_TRUE(stageBlock(ctx_, *store_, container_, kBlob, resumableBlockID("other bytes", 0),
                         "other bytes")
                  .ok());
  UploadStateFile state = stateFile(identity());
  // A saved state makes the next call a continuation, so it looks at the blocks already staged.
  // Without it the foreign block might not be considered at all.
  ASSERT_TRUE(state.save(state.fresh(newBlockNonce(), kBlock)).ok());
  CountingSource source(data_);
  auto blocks = putCountingBlocks(source, state);
  ASSERT_TRUE(blocks.ok()) << blocks.error().message();
  EXPECT_EQ(*blocks, 4);
  expectStored();
}

// A kept block whose ID names the source's bytes at its place but which holds others (its
// ID lies): the blob's range is read back after the commit, and every block is staged anew.
TEST_F(AzuriteResumeTest, KeptBlockOfOtherBytesUnderTheRightIDStartsAfresh) {
  std::string first = data_.substr(0, kBlock);
  std::string tampered = first;
  // One flipped bit leaves the length unchanged, so neither the size nor the ID gives the block
  // away. Only reading the content back can.
  tampered[kBlock / 3] ^= 0x20;
  ASSERT_TRUE(
      stageBlock(ctx_, *store_, container_, kBlob, resumableBlockID(first, 0), tampered).ok());
  UploadStateFile state = stateFile(identity());
  ASSERT_TRUE(state.save(state.fresh(newBlockNonce(), kBlock)).ok());
  CountingSource source(data_);
  tarnwick::testing::LogCapture logs;
  auto blocks = putCountingBlocks(source, state);
  ASSERT_TRUE(blocks.ok()) << blocks.error().message();
  // The first pass keeps block 0 and stages the other three. The read-back then finds the
  // difference, and the second pass stages all four.
  EXPECT_EQ(*blocks, 3 + 4) << "three blocks, then all four again";
  EXPECT_EQ(logs.startingWith("A block kept from the unfinished upload of ").size(), 1u);
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value());
}

// Bytes damaged on their way to the service: it refuses them by the MD5 each block and
// single blob carries, and they go out again; damage that does not stop fails the upload.
class AzuriteDamageTest : public AzuriteResumeTest {
 protected:
  // The result of the upload together with the number of bodies the relay really altered, so a
  // test can tell a recovered upload from one that was never disturbed.
  struct Outcome {
    Status status;
    int flipped = 0;
  };
  // Uploads through a relay that flips a byte of the bodies of the first `damaged` PUT
  // requests (the block list's aside) whose head holds `what`.
  Outcome upload(const std::string& data, const std::string& what, int damaged, bool resumable) {
    // Atomic because the relay calls back from its own threads. The counter moves only for
    // matching requests, since && stops early: with damaged = 2 the matches numbered 0 and 1 are
    // altered and later ones pass.
    std::atomic<int> seen{0};
    tarnwick::testing::FaultProxy relay(
        tarnwick::testing::portOfURL(azurite_.httpURL), [&](int, const std::string& head) {
          bool body = head.starts_with("PUT ") &&
                      head.find("comp=blocklist") == std::string::npos &&
                      head.find(what) != std::string::npos;
          return body && seen++ < damaged ? tarnwick::testing::Fault::kFlipByte
                                          : tarnwick::testing::Fault::kNone;
        });
    AzureObjectStore viaRelay(storeOptions(relay.url() + "/" + kDevAccount, kDevAccount, kDevKey),
                              nullptr, std::make_shared<http::Client>());
    CountingSource source(data);
    // The state carries the size of the data given here, which need not be kSize, so that it
    // agrees with the source being uploaded.
    UploadStateFile state = stateFile({static_cast<int64_t>(data.size()), identity().changeTime});
    Status st = resumable
                    ? viaRelay.PutResumable(ctx_, container_, kBlob, source,
                                            {"tarnwick_content_id", "c1"}, state)
                    : viaRelay.Put(ctx_, container_, kBlob, source, {"tarnwick_content_id", "c1"});
    return {std::move(st), relay.faults()};
  }
};

TEST_F(AzuriteDamageTest, DamagedBodiesAreSentAgainAndTheBlobHoldsTheSource) {
  struct Case {
    const char* name;
    int64_t size;
    const char* what;
    int damaged;
    bool resumable;
  };
  // Each case stays below the limit of three damaged sends in a row, so the upload has to recover.
  // An empty pattern matches any PUT that is not a block list. "Content-Length: 12345" picks out
  // the short last block, which is damaged twice and gets through the third time.
  for (const Case& c : {Case{"one Put Blob", 100'000, "", 2, false},
                        Case{"a staged block", kSize, "comp=block&", 1, false},
                        Case{"two blocks of a resumable upload", kSize, "comp=block&", 2, true},
                        Case{"the last block twice", kSize, "Content-Length: 12345", 2, false}}) {
    SCOPED_TRACE(c.name);
    data_ = pattern(c.size, 7);
    tarnwick::testing::LogCapture logs;
    Outcome out = upload(data_, c.what, c.damaged, c.resumable);
    ASSERT_TRUE(out.status.ok()) << out.status.error().message();
    EXPECT_EQ(out.flipped, c.damaged);
    auto warnings = logs.messages("WARN");
    // One warning per altered body: a resend must leave a trace in the log even though the upload
    // succeeds in the end.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& m) {
                              return m.find("arrived damaged") != std::string::npos;
                            }),
              c.damaged);
    expectStored();
  }
}

TEST_F(AzuriteDamageTest, DamageOnEveryAttemptFailsTheUploadAndCommitsNothing) {
  for (bool resumable : {false, true}) {
    SCOPED_TRACE(resumable ? "resumable" : "plain");
    // A budget of 1000 damaged bodies is far more than the retries can use up, so in effect no
    // block arrives intact.
    Outcome out = upload(data_, "comp=block&", 1000, resumable);
    ASSERT_FALSE(out.status.ok());
    EXPECT_NE(out.status.error().message().find("arrived damaged 3 times in a row"),
              std::string::npos)
        << out.status.error().message();
    EXPECT_FALSE(store_->Stat(ctx_, container_, kBlob).ok()) << "no blob was committed";
  }
  Outcome single = upload(pattern(1000), "", 1000, false);
  ASSERT_FALSE(single.status.ok());
  EXPECT_NE(single.status.error().message().find("arrived damaged 3 times in a row"),
            std::string::npos);
  // With a single Put Blob, every altered body belongs to the same request, so the count equals
  // the number of attempts exactly. The block uploads above check only the message and that
  // nothing was committed.
  EXPECT_EQ(single.flipped, kDamagedBlockAttempts);
}

TEST(AzureBlockIDs, EqualLengthBase64PerIndexAndBytes) {
  std::string nonce = newBlockNonce();
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_NE(nonce, newBlockNonce());
  std::string first = resumableBlockID("block", 0);
  EXPECT_EQ(first, resumableBlockID("block", 0)) << "the next attempt finds its blocks";
  EXPECT_NE(first, resumableBlockID("block", 1));
  EXPECT_NE(first, resumableBlockID("Block", 0)) << "other bytes, another ID";
  // Azure requires all block IDs of one blob to have the same length. Index 49,999 is the last of
  // the 50,000 blocks a blob may have, so this compares the shortest index with the longest, and a
  // 5-byte block with one of 4 MiB.
  EXPECT_EQ(first.size(), resumableBlockID(std::string(4 << 20, 'x'), 49999).size());
  EXPECT_TRUE(base64Decode(first).ok());
}

TEST_F(AzuriteTest, WriterStagesOneMebibyteBlocksAndCommitsAtClose) {
  std::string data = pattern(2 * 1024 * 1024 + 512 * 1024);
  AzureBlobWriteCloser w(ctx_, *store_, container_, "written", {{"a", "1"}});
  // Of the 2.5 MiB, write() stages two full blocks and holds back the remaining half. close()
  // stages that as the third block and then commits the list, which is when the blob becomes
  // visible.
  ASSERT_TRUE(w.write(data.data(), data.size()).ok());
  EXPECT_EQ(w.blockIDs().size(), 2u);
  EXPECT_FALSE(store_->Stat(ctx_, container_, "written").ok()) << "no blob before close";
  ASSERT_TRUE(w.close().ok());
  ASSERT_EQ(w.blockIDs().size(), 3u);
  for (const std::string& id : w.blockIDs())
    EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(get("written") == data);
  EXPECT_EQ(store_->Metadata(ctx_, container_, "written")->at("a"), "1");
}

TEST_F(AzuriteTest, WriterClosedWithoutDataMakesAnEmptyBlob) {
  auto w = store_->NewWriter(ctx_, container_, "empty", {});
  ASSERT_TRUE(w.ok());
  // No block was ever staged, yet close() must still create the blob. A writer that skipped the
  // commit for lack of data would lose empty files.
  ASSERT_TRUE((*w)->close().ok());
  EXPECT_EQ(store_->Stat(ctx_, container_, "empty")->SizeBytes, 0);
  EXPECT_EQ(get("empty"), "");
}

TEST_F(AzuriteTest, GetAtCountsNegativeOffsetsFromTheEnd) {
  std::string data = pattern(100);
  ASSERT_TRUE(put("hundred", data).ok());
  auto r = store_->GetAt(ctx_, container_, "hundred", -10);
  ASSERT_TRUE(r.ok());
  // An offset of -10 in 100 bytes starts at 90, and a seek by 0 reports that position. The later
  // seek to 5 goes back before the point where the reader was opened, so its range must not be
  // limited to the last ten bytes.
  EXPECT_EQ(*(*r)->seek(0, Whence::kCurrent), 90);
  EXPECT_EQ(readAll(**r), data.substr(90));
  EXPECT_EQ(*(*r)->seek(5, Whence::kStart), 5);
  char buf[5];
  ASSERT_TRUE(readFull(**r, buf, 5).ok());
  EXPECT_EQ(std::string(buf, 5), data.substr(5, 5));
  EXPECT_TRUE((*r)->close().ok());
}

TEST_F(AzuriteTest, MissingObjectsAndContainersMatchTheirKinds) {
  auto stat = store_->Stat(ctx_, container_, "nothing");
  ASSERT_FALSE(stat.ok());
  // A missing blob and a missing container are separate kinds, and an error must match just the
  // one that applies. The delete error below carries an added prefix, which must not hide its
  // kind.
  EXPECT_TRUE(isKind(stat.error(), kObjectNotFound));
  EXPECT_FALSE(isKind(stat.error(), kBucketNotFound));
  auto del = store_->Delete(ctx_, container_, "nothing");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(isKind(del.error(), kObjectNotFound));
  EXPECT_EQ(del.error().message().rfind("failed to delete object: ", 0), 0u);
  auto get = store_->Get(ctx_, container_, "nothing");
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(isKind(get.error(), kObjectNotFound));
  auto list = store_->List(ctx_, "no-such-container", "");
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(isKind(list.error(), kBucketNotFound));
}

TEST_F(AzuriteTest, ListDeleteAndCopy) {
  // Each blob holds its own path as content, so reading "copied" later proves which blob was the
  // source of the copy.
  for (const char* p : {"a/1", "a/2", "a/b/3", "c/4"})
    ASSERT_TRUE(put(p, p).ok());
  auto list = store_->List(ctx_, container_, "a/");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const Object& o : *list) {
    names.push_back(o.Path);
    EXPECT_EQ(o.Bucket, container_);
    EXPECT_GT(o.Updated.time_since_epoch().count(), 0);
  }
  // Listing goes by prefix, not by folder: "a/b/3" is included although it lies one level deeper,
  // and names come in sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"a/1", "a/2", "a/b/3"}));
  ASSERT_TRUE(store_->Copy(ctx_, {container_, "a/1", {}, {}}, {container_, "copied", {}, {}}).ok());
  EXPECT_EQ(get("copied"), "a/1");
  ASSERT_TRUE(store_->Delete(ctx_, container_, "a/1").ok());
  EXPECT_EQ(store_->List(ctx_, container_, "a/")->size(), 2u);
}

TEST_F(AzuriteTest, SignGivesAReadOnlyURL) {
  ASSERT_TRUE(put("signed.txt", "hello").ok());
  auto url = store_->Sign(container_, "signed.txt", "GET");
  ASSERT_TRUE(url.ok()) << url.error().message();
  // This client has no credentials of its own, so whatever access it gets comes from the signature
  // in the URL. The same URL must read the blob but be refused for a write.
  http::Client plain;
  auto resp = plain.send(ctx_, http::Request{"GET", *url, {}, {}, nullptr, -1});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->body, "hello");
  auto write = plain.send(
      ctx_, http::Request{"PUT", *url, {{"x-ms-blob-type", "BlockBlob"}}, "x", nullptr, -1});
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(write->status, 403);
}

TEST_F(AzuriteTest, RefusedInputFailsBeforeAnyRequest) {
  auto odd = put("x", "x", {"only-key"});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "metadata key/values must be even");
  // The line break would end the header and start a second one, so the value has to be refused and
  // not sent. The Stat below confirms that neither put created a blob.
  auto injected = put("x", "x", {"k", "v\r\nx-ms-meta-evil: 1"});
  ASSERT_FALSE(injected.ok());
  EXPECT_FALSE(store_->Stat(ctx_, container_, "x").ok());
  auto labels = store_->NewBucket(ctx_, container_ + "x", {"one"});
  ASSERT_FALSE(labels.ok());
  EXPECT_EQ(labels.error().message(), "number of key-value pairs must be even");
  // SetUp has already created this container. Creating it again is an error that carries the
  // service's own code, not a silent success.
  auto again = store_->NewBucket(ctx_, container_, {});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("ContainerAlreadyExists"), std::string::npos);
}

TEST(AzureSign, MethodAndKeyChecks) {
  AzureObjectStore store(storeOptions("https://acct.blob.core.windows.net", "acct"), nullptr,
                         std::make_shared<http::Client>());
  // The store has neither key nor token, yet PUT is turned down for its method: that check comes
  // before the one for the key, which the GET then reaches.
  auto put = store.Sign("c", "b", "PUT");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(), "only GET signing is supported");
  auto get = store.Sign("c", "b", "GET");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message(), "cannot sign without SharedKeyCredential");
  EXPECT_EQ(store.Scheme(), "https");
  // The space is escaped, but the slash stays, because it separates the parts of the blob's path.
  EXPECT_EQ(store.blobURL("c", "a b/c"), "https://acct.blob.core.windows.net/c/a%20b/c");
  auto n = store.Notifications(Context::background(), "c");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(isKind(n.error(), kNotImplemented));
}

// Bearer tokens from a local token endpoint, against Azurite over HTTPS.
class AzuriteBearerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_AZURITE();
    tokens_.server().Post(R"(/tenant-1/oauth2/v2.0/token)", [this](const httplib::Request& req,
                                                                   httplib::Response& res) {
      // Runs on the stub server's thread, hence the atomic counter. The test reads lastForm_ only
      // after its storage requests have returned, when the token request is over.
      ++calls_;
      lastForm_ = req.body;
      nlohmann::json body = {
          {"token_type", "Bearer"}, {"expires_in", 3600}, {"access_token", fakeStorageJWT()}};
      res.set_content(body.dump(), "application/json");
    });
    std::string authority = tokens_.start();
    http::ClientOptions tls;
    // Azurite's HTTPS certificate is verified against this CA file. The token endpoint gets a
    // separate client without it.
    tls.caFile = azurite_.caFile;
    auto client = std::make_shared<http::Client>(tls);
    auto cred = NewDefaultAzureCredential({{"AZURE_TENANT_ID", "tenant-1"},
                                           {"AZURE_CLIENT_ID", "client-1"},
                                           {"AZURE_CLIENT_SECRET", "s3cr3t-value"},
                                           {"AZURE_AUTHORITY_HOST", authority}},
                                          std::make_shared<http::Client>());
    ASSERT_TRUE(cred.ok());
    // No account key is passed, so the credential's bearer token is the only thing that can
    // authorize these requests.
    store_ = std::make_unique<AzureObjectStore>(storeOptions(azurite_.httpsURL, kDevAccount),
                                                std::move(*cred), client);
  }

  Context ctx_ = Context::background();
  Azurite azurite_;
  StubServer tokens_;
  std::atomic<int> calls_{0};
  std::string lastForm_;
  std::unique_ptr<AzureObjectStore> store_;
};

TEST_F(AzuriteBearerTest, RequestsCarryACachedToken) {
  tarnwick::testing::LogCapture logs;
  std::string container = "b" + newUUIDv4().substr(0, 8);
  ASSERT_TRUE(store_->NewBucket(ctx_, container, {}).ok());
  BufReadSeekCloser in("over tls");
  auto put = store_->Put(ctx_, container, "blob", in, {"k", "v"});
  ASSERT_TRUE(put.ok()) << put.error().message();
  auto r = store_->Get(ctx_, container, "blob");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(readAll(**r), "over tls");
  EXPECT_TRUE((*r)->close().ok());
  std::vector<std::string> lines = logs.texts();
  // Creating the container, writing and reading are at least three requests, so a count of one
  // shows that the token is kept and reused between them.
  EXPECT_EQ(calls_.load(), 1) << "one token serves every request until it nears expiry";
  EXPECT_NE(lastForm_.find("client_secret=s3cr3t-value"), std::string::npos);
  EXPECT_NE(lastForm_.find("scope=https%3A%2F%2Fstorage.azure.com%2F.default"), std::string::npos);
  // Looking for the first six characters of the secret also catches a log line that holds only its
  // beginning.
  for (const std::string& l : lines)
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST_F(AzuriteBearerTest, WithoutAValidTokenTheServiceRefuses) {
  AzureObjectStore anonymous(storeOptions(azurite_.httpsURL, kDevAccount), nullptr,
                             std::make_shared<http::Client>());
  auto r = anonymous.NewBucket(ctx_, "x", {});
  ASSERT_FALSE(r.ok());
  http::ClientOptions tls;
  tls.caFile = azurite_.caFile;
  // The key is valid base64, so the store accepts it and signs with it. The refusal therefore
  // comes from the service, as the error code shows.
  AzureObjectStore wrongKey(storeOptions(azurite_.httpsURL, kDevAccount, base64Encode("nope")),
                            nullptr, std::make_shared<http::Client>(tls));
  auto refused = wrongKey.NewBucket(ctx_, "y" + newUUIDv4().substr(0, 8), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("ERROR CODE: InvalidAuthenticationInfo"),
            std::string::npos)
      << refused.error().message();
}

// DeleteIfUnchanged deletes the blob that Stat described, and only it.
TEST_F(AzuriteTest, DeleteIfUnchangedDeletesOnlyTheBlobThatWasStatted) {
  // "HELLO" is as long as "hello", so the size cannot tell the two apart and the time has to. The
  // wait is needed because Last-Modified counts whole seconds: a rewrite within the same second
  // would carry the same value.
  struct Case {
    const char* name;
    std::string replacement;  // written after the Stat; empty: none
    bool later;               // written in a later second
  } cases[] = {{"unchanged", "", false},
               {"larger", "hello, world", false},
               {"same size, later", "HELLO", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(put("rec.mcap", "hello").ok());
    auto indexed = store_->Stat(ctx_, container_, "rec.mcap");
    ASSERT_TRUE(indexed.ok());
    if (c.later) waitForNextSecond();
    if (!c.replacement.empty()) {
      ASSERT_TRUE(put("rec.mcap", c.replacement).ok());
    }
    Status st = store_->DeleteIfUnchanged(ctx_, container_, "rec.mcap", *indexed);
    if (c.replacement.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      auto gone = store_->Stat(ctx_, container_, "rec.mcap");
      ASSERT_FALSE(gone.ok());
      EXPECT_TRUE(isKind(gone.error(), kObjectNotFound));
      // The unchanged case ends here with the blob gone. In the other cases the delete must fail
      // and the replacement must still be readable.
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
    EXPECT_NE(st.error().message().find(container_ +
                                        "/rec.mcap is not the object that was indexed (size 5"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(get("rec.mcap"), c.replacement);
  }
}

// A blob written between the check and the delete: Azurite refuses the delete's If-Match
// (412 ConditionNotMet), as the service does.
TEST_F(AzuriteTest, DeleteIfUnchangedSendsIfMatchThatCatchesALateReplacement) {
  ASSERT_TRUE(put("rec.mcap", "hello").ok());
  auto indexed = store_->Stat(ctx_, container_, "rec.mcap");
  ASSERT_TRUE(indexed.ok());
  // The relay runs the callback when the DELETE arrives and before Azurite gets it. The store's
  // own check has passed by then, so only the If-Match condition can protect the new blob.
  storage::testing::PausingRelay relay(tarnwick::testing::portOfURL(azurite_.httpURL), "DELETE",
                                       [&] { ASSERT_TRUE(put("rec.mcap", "HELLO").ok()); });
  ASSERT_TRUE(relay.ok());
  AzureObjectStore viaRelay(storeOptions(relay.url() + "/" + kDevAccount, kDevAccount, kDevKey),
                            nullptr, std::make_shared<http::Client>());
  Status st = viaRelay.DeleteIfUnchanged(ctx_, container_, "rec.mcap", *indexed);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
  // The service's answer must stay reachable inside the error, so a caller can see the status and
  // code behind the general kind.
  const ServiceError* refusal = findDetail<ServiceError>(st.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->httpStatus, 412);
  EXPECT_EQ(refusal->code, "ConditionNotMet");
  EXPECT_EQ(get("rec.mcap"), "HELLO");
  auto sent = relay.requests();
  ASSERT_GE(sent.size(), 2u);
  // The first request is the store's check and the second the delete itself. Header names are
  // compared in lower case because HTTP ignores their case; the value must be the quoted ETag.
  EXPECT_EQ(
      sent[1].rfind("DELETE /" + std::string(kDevAccount) + "/" + container_ + "/rec.mcap ", 0), 0u)
      << sent[1];
  EXPECT_NE(asciiLower(sent[1]).find("\r\nif-match: \"0x"), std::string::npos) << sent[1];
}

TEST_F(AzuriteTest, DeleteIfUnchangedOfAMissingBlobIsNotFound) {
  ASSERT_TRUE(put("gone-later", "hello").ok());
  auto indexed = store_->Stat(ctx_, container_, "gone-later");
  ASSERT_TRUE(indexed.ok());
  // Azurite answers the If-Match of a blob deleted meanwhile with 412, not 404.
  storage::testing::PausingRelay relay(
      tarnwick::testing::portOfURL(azurite_.httpURL), "DELETE",
      [&] { ASSERT_TRUE(store_->Delete(ctx_, container_, "gone-later").ok()); });
  ASSERT_TRUE(relay.ok());
  AzureObjectStore viaRelay(storeOptions(relay.url() + "/" + kDevAccount, kDevAccount, kDevKey),
                            nullptr, std::make_shared<http::Client>());
  // The two names reach "not found" by different ways: the first blob never existed, while the
  // second passes the check and vanishes before the delete. The 412 in the second case must not be
  // reported as a changed object.
  for (const char* name : {"never-there", "gone-later"}) {
    Status st = viaRelay.DeleteIfUnchanged(ctx_, container_, name, *indexed);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(isKind(st.error(), kObjectNotFound)) << name << ": " << st.error().message();
    EXPECT_FALSE(isKind(st.error(), kObjectChanged)) << name;
  }
}

// Copy states and broken bodies that Azurite cannot produce, from a scripted stub.
class AzureStubTest : public ::testing::Test {
 protected:
  void SetUp() override { url_ = stub_.start(); }
  void TearDown() override { stub_.stop(); }
  // The account is the first path segment here, as with Azurite, so the blob "dst" in container
  // "c" is requested at /acct/c/dst. The handlers in the tests below are registered under such
  // paths.
  std::unique_ptr<AzureObjectStore> makeStore() {
    return std::make_unique<AzureObjectStore>(storeOptions(url_ + "/acct", "acct", kDevKey),
                                              nullptr, std::make_shared<http::Client>());
  }

  Context ctx_ = Context::background();
  StubServer stub_;
  std::string url_;
};

TEST_F(AzureStubTest, CopyPollsUntilTheStatusLeavesPending) {
  std::atomic<int> polls{0};
  stub_.server().Put("/acct/c/dst", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_header("x-ms-copy-id", "copy-1");
    res.set_header("x-ms-copy-status", "pending");
  });
  stub_.server().Get("/acct/c/dst", [&](const httplib::Request&, httplib::Response& res) {
    // Polls 1 and 2 answer "pending" and the third "failed", so the loop has to end after exactly
    // three. The status and its description both appear in the error text.
    res.set_header("x-ms-copy-status", ++polls < 3 ? "pending" : "failed");
    res.set_header("x-ms-copy-status-description", "500 InternalError");
  });
  // HEAD is served by the GET handler.
  auto store = makeStore();
  auto r = store->Copy(ctx_, {"c", "src", {}, {}}, {"c", "dst", {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to copy file (failed: 500 InternalError)");
  EXPECT_EQ(polls.load(), 3);
}

TEST_F(AzureStubTest, CancelledCopyIsAborted) {
  std::atomic<int> aborts{0};
  std::atomic<int> abortStatus{204};
  // Guards cancelOnPoll, which the test thread sets and the server thread calls.
  std::mutex mu;
  CancelFunc cancelOnPoll;
  stub_.server().Put("/acct/c/dst", [&](const httplib::Request& req, httplib::Response& res) {
    // Starting and aborting a copy are both PUTs to the same path; the comp parameter tells them
    // apart. The abort must name the copy ID handed out at the start.
    if (req.get_param_value("comp") == "copy") {
      EXPECT_EQ(req.get_param_value("copyid"), "copy-1");
      EXPECT_EQ(req.get_header_value("x-ms-copy-action"), "abort");
      ++aborts;
      res.status = abortStatus.load();
      return;
    }
    res.status = 202;
    res.set_header("x-ms-copy-id", "copy-1");
    res.set_header("x-ms-copy-status", "pending");
  });
  stub_.server().Get("/acct/c/dst", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("x-ms-copy-status", "pending");
    std::lock_guard<std::mutex> g(mu);
    // Cancelling while a poll is being answered ensures that the copy has begun and has an ID. The
    // abort must still reach the server although the caller's context is already cancelled.
    cancelOnPoll();
  });
  auto store = makeStore();
  auto [ctx, cancel] = ctx_.withCancel();
  {
    std::lock_guard<std::mutex> g(mu);
    cancelOnPoll = cancel;
  }
  auto r = store->Copy(ctx, {"c", "src", {}, {}}, {"c", "dst", {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "copy aborted");
  EXPECT_EQ(aborts.load(), 1);

  // Now the service refuses the abort, and the error has to say that the copy may not have been
  // stopped. A new context is needed because the first one stays cancelled.
  abortStatus = 409;
  auto [ctx2, cancel2] = ctx_.withCancel();
  {
    std::lock_guard<std::mutex> g(mu);
    cancelOnPoll = cancel2;
  }
  auto r2 = store->Copy(ctx2, {"c", "src", {}, {}}, {"c", "dst", {}, {}});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message().rfind("copy aborted and abort failed with ", 0), 0u)
      << r2.error().message();
  EXPECT_EQ(aborts.load(), 2);
}

// Serves a 60,000-byte blob (read by one ranged request) whose body breaks after 10,000
// bytes the first `breaks` times it is downloaded.
void serveBreakingBlob(StubServer& stub, const std::string& data, std::atomic<int>& breaks,
                       std::atomic<int>& downloads) {
  // The data is copied into the handler, but breaks and downloads are captured by reference and
  // must outlive the requests.
  stub.server().Get("/acct/c/blob", [&, data](const httplib::Request& req, httplib::Response& res) {
    res.set_header("etag", "\"v1\"");
    res.set_header("x-ms-creation-time", "Tue, 05 Mar 2024 07:08:09 GMT");
    // A HEAD reports the length only. It neither counts as a download nor uses up a break.
    if (req.method == "HEAD") {
      res.set_header("Content-Length", std::to_string(data.size()));
      return;
    }
    ++downloads;
    size_t from = 0;
    size_t to = data.size();  // exclusive
    std::string range = req.get_header_value("x-ms-range");
    if (!range.empty()) {
      // Skips the six characters of "bytes=". For "bytes=10000-59999" this gives from = 10,000 and
      // to = 60,000, since the header's end is inclusive and to is not. With an open end, to keeps
      // the full size.
      from = std::stoul(range.substr(6));
      if (size_t dash = range.find('-'); dash + 1 < range.size()) {
        to = std::stoul(range.substr(dash + 1)) + 1;
      }
      // A ranged read must insist on the ETag seen first. Otherwise a resumed download could join
      // the halves of two different versions.
      EXPECT_EQ(req.get_header_value("If-Match"), "\"v1\"");
      res.status = 206;
    }
    bool breakIt = breaks > 0;
    // The decision is made once per request and copied into the provider, which may be called
    // several times for one body.
    if (breakIt) --breaks;
    std::string part = data.substr(from, to - from);
    res.set_content_provider(part.size(), "application/octet-stream",
                             [part, breakIt](size_t offset, size_t, httplib::DataSink& sink) {
                               // Returning false ends the response after 10,000 bytes although the
                               // headers promised more, so the client sees a broken transfer and
                               // not a short blob.
                               if (breakIt && offset >= 10'000) return false;
                               size_t n = std::min<size_t>(part.size() - offset,
                                                           breakIt ? 10'000 - offset : 65536);
                               sink.write(part.data() + offset, n);
                               return true;
                             });
  });
}

TEST_F(AzureStubTest, BrokenDownloadsResumeUpToThreeTimes) {
  std::string data = pattern(60'000);
  std::atomic<int> breaks{3};
  std::atomic<int> downloads{0};
  serveBreakingBlob(stub_, data, breaks, downloads);
  auto store = makeStore();
  auto r = store->Get(ctx_, "c", "blob");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string got0 = readAll(**r);
  EXPECT_EQ(got0.size(), data.size());
  EXPECT_TRUE(got0 == data) << "first difference at "
                            << std::distance(
                                   got0.begin(),
                                   std::mismatch(got0.begin(), got0.end(), data.begin()).first);
  // Three downloads deliver 10,000 bytes each before breaking, and the fourth the remaining
  // 30,000. Resuming at a wrong offset would show as a difference in the data above.
  EXPECT_EQ(downloads.load(), 4);
  EXPECT_TRUE((*r)->close().ok());

  // One break more than the reader may resume: the first download and its three resumptions all
  // fail. The loop below reads by hand because an error is the expected outcome; a read of 0 bytes
  // would mean a normal end.
  breaks = 4;
  auto r2 = store->Get(ctx_, "c", "blob");
  ASSERT_TRUE(r2.ok());
  std::string got;
  char buf[65536];
  bool failed = false;
  for (;;) {
    auto n = (*r2)->read(buf, sizeof buf);
    if (!n.ok()) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(failed) << "a fourth break is not resumed";
  EXPECT_TRUE((*r2)->close().ok());
}

TEST_F(AzureStubTest, FailedStageIsNeverCommitted) {
  std::atomic<int> commits{0};
  stub_.server().Put("/acct/c/w", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("comp") == "blocklist") {
      ++commits;
      res.status = 201;
      return;
    }
    res.status = 503;
    res.set_header("x-ms-error-code", "ServerBusy");
  });
  auto store = makeStore();
  AzureBlobWriteCloser w(ctx_, *store, "c", "w", {});
  // Ten bytes more than one block, so write() itself has to stage and meets the 503. With less
  // data the failure would not show up before close().
  std::string data = pattern(kWriterBlockSize + 10);
  auto wrote = w.write(data.data(), data.size());
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().message().rfind("failed to stage block: ", 0), 0u);
  EXPECT_NE(wrote.error().message().find("ServerBusy"), std::string::npos);
  // Bytes are still waiting in the writer at this point. Closing after a failed stage must not
  // commit a list that lacks the lost block.
  auto closed = w.close();
  EXPECT_FALSE(closed.ok()) << "close must not report a blob that was never stored";
  EXPECT_FALSE(w.committed());
  EXPECT_EQ(commits.load(), 0);
}

TEST_F(AzureStubTest, WriterStopsBeforeTheBlockOverTheLimit) {
  std::atomic<int> stages{0};
  std::atomic<int> commits{0};
  stub_.server().Put("/acct/c/w", [&](const httplib::Request& req, httplib::Response& res) {
    ++(req.get_param_value("comp") == "blocklist" ? commits : stages);
    res.status = 201;
  });
  auto store = makeStore();
  // Blocks of 1024 bytes and at most two of them, so the limit is reached with 3 KiB of data and
  // not with gigabytes.
  AzureBlobWriteCloser w(ctx_, *store, "c", "w", {}, 1024, 2);
  std::string data = pattern(3 * 1024);
  auto wrote = w.write(data.data(), data.size());
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().message(),
            "the stream is longer than 2 blocks of 1024 bytes (2048 bytes in all), the most one "
            "blob can take");
  // Two blocks did arrive, but committing them would store a cut-off stream as if it were
  // complete, so close() has to fail as well.
  EXPECT_FALSE(w.close().ok());
  EXPECT_EQ(stages.load(), 2) << "block 3 is never sent";
  EXPECT_EQ(commits.load(), 0);
}

TEST(AzureBlockPlan, EverySizeUpToTheBlobLimitFitsInFiftyThousandBlocks) {
  constexpr int64_t kMiB = 1024 * 1024;
  constexpr int64_t kTiB = kMiB * kMiB;
  const int64_t put = static_cast<int64_t>(kPutBlockSize);
  // Expected block sizes: the preferred size as long as 50,000 blocks suffice, then the next whole
  // MiB that does. One byte over the 8 MiB limit needs 9 MiB. 1 TiB over 50,000 blocks is about
  // 20.97 MiB, hence 21; 5 TiB gives about 104.86, hence 105.
  struct Case {
    int64_t size;
    int64_t blockSize;
  } cases[] = {
      {0, put},
      {1, put},
      {put, put},
      {kMaxBlocks * put, put},  // 390.6 GiB: the most 8 MiB blocks carry
      {kMaxBlocks * put + 1, 9 * kMiB},
      {kTiB, 21 * kMiB},
      {5 * kTiB, 105 * kMiB},
      {kMaxBlobSize, 4000 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto plan = planBlocks(c.size, put);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(*plan, (BlockPlan{c.blockSize, kMaxBlocks}));
    // Division rounded up, so that a partial last block counts. 1 TiB in blocks of 21 MiB takes
    // 49,933 of them.
    EXPECT_LE((c.size + plan->blockSize - 1) / plan->blockSize, kMaxBlocks);
    EXPECT_LE(plan->blockSize, kMaxBlockSize);
  }
  // A stream of unknown length gets the preferred block size. It can then turn out too long only
  // while being written, which is why the block limit is part of the plan.
  auto unknown = planBlocks(std::nullopt, put);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, (BlockPlan{put, kMaxBlocks}));
  // One byte too many, a size well past the limit, and a negative size: each must be an error, not
  // a plan with clamped values.
  for (int64_t size : {kMaxBlobSize + 1, 200 * kTiB, int64_t{-1}})
    EXPECT_FALSE(planBlocks(size, put).ok()) << size;
  EXPECT_EQ(planBlocks(kMaxBlobSize + 1, put).error().message(),
            "a blob of 209715200000001 bytes is larger than the 209715200000000 bytes a block "
            "blob can store");
}

TEST_F(AzureStubTest, ListFollowsMarkers) {
  stub_.server().Get("/acct/c", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("prefix"), "p/");
    // The first request has no marker and gets page one, whose NextMarker leads to page two. The
    // empty NextMarker there ends the listing. The marker contains a space, so it has to be
    // encoded to travel in the query.
    std::string marker = req.get_param_value("marker");
    std::string blobs = marker.empty() ? "<Blob><Name>p/a&amp;b</Name><Properties>"
                                         "<Creation-Time>Tue, 05 Mar 2024 07:08:09 GMT"
                                         "</Creation-Time><Last-Modified>Wed, 06 Mar 2024 "
                                         "07:08:09 GMT</Last-Modified></Properties></Blob>"
                                       : "<Blob><Name>p/c</Name><Properties/></Blob>";
    std::string next = marker.empty() ? "<NextMarker>m 2</NextMarker>" : "<NextMarker />";
    res.set_content("<?xml version=\"1.0\"?><EnumerationResults><Blobs>" + blobs + "</Blobs>" +
                        next + "</EnumerationResults>",
                    "application/xml");
  });
  auto store = makeStore();
  auto list = store->List(ctx_, "c", "p/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The XML entity is decoded in the name. The second blob has empty Properties, and missing times
  // must not make the listing fail.
  EXPECT_EQ((*list)[0].Path, "p/a&b");
  EXPECT_EQ(formatTimestamp((*list)[0].Created), "2024-03-05T07:08:09Z");
  EXPECT_EQ(formatTimestamp((*list)[0].Updated), "2024-03-06T07:08:09Z");
  EXPECT_EQ((*list)[1].Path, "p/c");
}

TEST(AzureLoad, BuildsTheStoreFromSettings) {
  ObjectStoreSettings s;
  auto missing = LoadObjectStore(Context::background(), "azure", s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "AzureServiceURL and AzureStorageAccountName must be configured");
  s.Azure.serviceURL = "https://acct.blob.core.windows.net";
  s.Azure.accountName = "acct";
  // The key is decoded while the store is being built, so a malformed one is reported at load time
  // and not by the first request.
  s.Azure.accountKey = "not base64!";
  auto badKey = LoadObjectStore(Context::background(), "azure", s);
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().message().rfind("failed to build shared key credential: ", 0), 0u);
  s.Azure.accountKey = kDevKey;
  auto store = LoadObjectStore(Context::background(), "azure", s);
  ASSERT_TRUE(store.ok()) << store.error().message();
  // Signing is done locally with the account key, so no server is needed here. "sp=r" in the
  // result grants reading only.
  auto url = (*store)->Sign("c", "b", "GET");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->rfind("https://acct.blob.core.windows.net/c/b?sv=", 0), 0u) << *url;
  EXPECT_NE(url->find("&sp=r&sig="), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::storage::azure
