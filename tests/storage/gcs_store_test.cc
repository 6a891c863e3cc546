/*
 * Runs the GCS object store against a stub of the service in the same process, and checks both
 * what the caller gets back and which HTTP requests went out. The base fixture starts the stub and
 * builds a store with small chunks and short retry waits; derived fixtures add saved upload states
 * and credential files. A typical test plants a fault or edits the stub's buckets, calls the
 * store, then reads the stub's request list and stored objects. Where timing matters, a slow peer
 * or a pausing relay takes the place of a direct connection to the stub.
 */
#include "storage/gcs/gcs_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/gcs/credentials.h"
#include "storage/gcs_stub.h"
#include "storage/load.h"
#include "storage/pausing_relay.h"
#include "storage/store_data.h"
#include "testing/fault_proxy.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick::storage::gcs {
namespace {

using storage::testing::CountingSource;
using storage::testing::GCSStub;
using storage::testing::pattern;
using storage::testing::readAll;
using storage::testing::withoutChecksum;

// Both halves are PEM text: the private one goes into a credentials file, the public one to the
// stub, which checks signatures with it.
struct KeyPair {
  std::string privatePem;
  std::string publicPem;
};

// Makes a new pair on each call, so two calls give keys that do not match each other. The
// credential test relies on this for its wrong-key case.
KeyPair newRSAKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // The null cipher and password leave the PEM unencrypted, so it can be pasted into a credentials
  // file as it is.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  auto text = [](BIO* b) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory and the text has no terminating zero, so it is
    // copied by length, and before the BIO is freed below.
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  KeyPair out{text(priv), text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return out;
}

class GCSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address must be known before makeStore runs, because makeStore copies url_ into the
    // store's options.
    url_ = stub_.start();
    store_ = makeStore(nullptr);
    // Indexing creates the bucket. Tests that need a missing bucket use a name that was never
    // indexed here.
    auto& b = stub_.buckets["bkt"];
    b.project = "p";
  }

  // Takes url_ as it is at the time of the call, so a test can point url_ at a relay and then
  // build a second store that talks through it. The 256 KiB chunk makes modest payloads span
  // several chunks, and retry waits of 1 to 4 ms keep a test that exhausts its retries short.
  std::unique_ptr<GCSObjectStore> makeStore(std::shared_ptr<GoogleCredential> cred,
                                            std::string projectID = "",
                                            std::optional<BucketAttrs> bucketAttrs = {}) {
    GCSOptions o;
    o.projectID = std::move(projectID);
    o.bucketAttrs = std::move(bucketAttrs);
    o.endpoint = url_;
    o.credential = std::move(cred);
    o.chunkSize = 256 * 1024;
    o.retry.initial = std::chrono::milliseconds(1);
    o.retry.max = std::chrono::milliseconds(4);
    return std::make_unique<GCSObjectStore>(ctx_, o, std::make_shared<http::Client>());
  }
  // The metadata is a flat list of alternating keys and values, so {"k", "v"} is one entry and an
  // odd count is an error.
  Status put(const std::string& name, const std::string& data,
             const std::vector<std::string>& meta = {}) {
    BufReadSeekCloser in(data);
    return store_->Put(ctx_, "bkt", name, in, meta);
  }
  bool logged(const std::string& text) {
    for (const auto& l : logs_.texts())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared first, so it captures from before the stub and store exist until after they are gone.
  // The store comes last and is therefore destroyed before the stub it talks to.
  tarnwick::testing::LogCapture logs_;
  Context ctx_ = Context::background();
  GCSStub stub_;
  std::string url_;
  std::unique_ptr<GCSObjectStore> store_;
};

TEST_F(GCSTest, SmallPutIsOneMultipartUploadWithMetadata) {
  // The name holds a slash, a space and a '#', each of which must be escaped in a URL path to
  // reach the same object again on Get, Metadata and Stat.
  ASSERT_TRUE(put("dir/a b#1.mcap", "hello", {"Tarnwick_Site_ID", "s1"}).ok());
  // The multipart POST is also the last request, so no separate call follows to finish the upload
  // or to set the metadata.
  EXPECT_EQ(stub_.requests.back().rfind("POST /upload/storage/v1/b/bkt/o?uploadType=multipart", 0),
            0u);
  auto r = store_->Get(ctx_, "bkt", "dir/a b#1.mcap");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readAll(**r), "hello");
  EXPECT_TRUE((*r)->close().ok());
  // Metadata keys come back in lower case, whatever case they were written in.
  EXPECT_EQ(withoutChecksum(*store_->Metadata(ctx_, "bkt", "dir/a b#1.mcap"), "hello"),
            (MetadataMap{{"tarnwick_site_id", "s1"}}))
      << "the service's checksum of the object joins them";
  EXPECT_EQ(store_->Stat(ctx_, "bkt", "dir/a b#1.mcap")->SizeBytes, 5);
}

TEST_F(GCSTest, LargePutIsAResumableUploadInBoundedChunks) {
  // Five full chunks and a rest of 1000 bytes, so the last chunk is a short one.
  std::string data = pattern(256 * 1024 * 5 + 1000);
  ASSERT_TRUE(put("big", data, {"k", "v"}).ok());
  EXPECT_EQ(stub_.largestChunk, 256u * 1024);
  EXPECT_TRUE(stub_.buckets["bkt"].objects["big"].data == data);
  EXPECT_EQ(stub_.buckets["bkt"].objects["big"].metadata.at("k"), "v");
  // A negative offset counts from the end: -10 opens the last ten bytes. The reader's position is
  // still counted from the start of the object, so after reading them it equals the full size, as
  // the seek below shows.
  auto r = store_->GetAt(ctx_, "bkt", "big", -10);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readAll(**r), data.substr(data.size() - 10));
  EXPECT_EQ(*(*r)->seek(0, Whence::kCurrent), static_cast<int64_t>(data.size()));
  EXPECT_TRUE((*r)->close().ok());
}

// Resumable uploads: the session address is saved; the next attempt asks the service
// how much it kept and goes on from there.
class GCSResumeTest : public GCSTest {
 protected:
  // The file's name is built from the destination and two fixed strings, not from the source. Two
  // state files with different identities therefore share one path, which is how a test can
  // present an old state to a changed source.
  UploadStateFile stateFile(SourceIdentity source) const {
    UploadState expected{"google_cloud", "bkt", kName, source, "", 0, {}};
    return UploadStateFile(dir_.path(), uploadStateName("google_cloud", "bkt", kName, "c1", "d1"),
                           expected);
  }
  // Size and change time together stand for the source. The time is a fixed value, so repeated
  // calls give equal identities.
  static SourceIdentity identity() { return {kSize, UTCTimeFromUnixNanos(1700000000000000000)}; }
  Status putResumable(CountingSource& source, const UploadStateFile& state) {
    return store_->PutResumable(ctx_, "bkt", kName, source, {"k", "v"}, state);
  }
  // Fails while reading the fourth chunk: three were sent by then.
  void interruptFirstAttempt(const UploadStateFile& state) { interruptFirstAttempt(state, data_); }
  // Takes the data as an argument so that a test can leave a session holding bytes other than
  // data_. The ASSERT macros return from this helper only; the calling test goes on after a
  // failure here.
  void interruptFirstAttempt(const UploadStateFile& state, const std::string& data) {
    // The source fails at byte 786442, ten bytes into the fourth chunk. That chunk is never
    // complete, so exactly three are with the service.
    CountingSource failing(data, 3 * kChunk + 10);
    ASSERT_FALSE(putResumable(failing, state).ok());
    ASSERT_TRUE(state.load(ctx_).has_value()) << "a failed upload keeps its state";
    ASSERT_EQ(stub_.buckets["bkt"].objects.count(kName), 0u);
  }
  // Compares with == inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of
  // data.
  void expectStored() {
    std::lock_guard<std::mutex> g(stub_.mu);
    EXPECT_TRUE(stub_.buckets["bkt"].objects[kName].data == data_) << "byte-identical";
    EXPECT_EQ(stub_.buckets["bkt"].objects[kName].metadata.at("k"), "v");
  }
  // Matches from the start of the request line, method included, and counts over the whole test,
  // so first and second attempts add up.
  size_t requestsLike(const std::string& prefix) {
    std::lock_guard<std::mutex> g(stub_.mu);
    return static_cast<size_t>(std::count_if(stub_.requests.begin(), stub_.requests.end(),
                                             [&](const auto& r) { return r.starts_with(prefix); }));
  }

  static constexpr int64_t kChunk = 256 * 1024;
  // 6 * 262144 + 1000 = 1573864 bytes. An interruption after three chunks thus leaves both full
  // chunks and a short one to send.
  static constexpr int64_t kSize = 6 * kChunk + 1000;
  static constexpr const char* kName = "recordingId=r1/cam/front.mcap";
  std::string data_ = pattern(kSize, 9);
  tarnwick::testing::TempDir dir_;
};

TEST_F(GCSResumeTest, InterruptedUploadContinuesWhereTheServiceStopped) {
  UploadStateFile state = stateFile(identity());
  interruptFirstAttempt(state);
  const int64_t kept = 3 * kChunk;
  // Checked before the second attempt, because the total below means nothing unless exactly 786432
  // bytes had arrived by now.
  ASSERT_EQ(stub_.receivedChunkBytes, kept);

  CountingSource source(data_);
  Status st = putResumable(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The held bytes are read again only to check the object's MD5 at the end.
  EXPECT_EQ(source.bytesRead(), kSize);
  // The counter covers both attempts: 786432 bytes from the first and 787432 from the second make
  // 1573864. Sending a held chunk again would push it above kSize.
  EXPECT_EQ(stub_.receivedChunkBytes, kSize) << "only what the service lacked is sent";
  EXPECT_EQ(requestsLike("POST /upload/"), 1u) << "one session for both attempts";
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value()) << "success forgets the state";
}

TEST_F(GCSResumeTest, ChangedSourceCancelsTheOldSessionAndStartsAfresh) {
  interruptFirstAttempt(stateFile(identity()));
  SourceIdentity changed = identity();
  // The size stays the same; one second of difference in the change time is enough to make the
  // saved state unusable.
  changed.changeTime += std::chrono::seconds(1);
  UploadStateFile state = stateFile(changed);
  CountingSource source(data_);
  Status st = putResumable(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // One full read: nothing from the old session is kept or checked against the new source.
  EXPECT_EQ(source.bytesRead(), kSize);
  EXPECT_EQ(requestsLike("DELETE /upload/"), 1u) << "the old session is cancelled";
  EXPECT_EQ(requestsLike("POST /upload/"), 2u);
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value());
}

TEST_F(GCSResumeTest, SessionTheServiceDoesNotKnowStartsAfresh) {
  UploadStateFile state = stateFile(identity());
  // The address has the form of an upload to this bucket and object store, but its upload id
  // belongs to no session the test opened.
  std::string gone = url_ + "/upload/storage/v1/b/bkt/o?uploadType=resumable&upload_id=u999";
  ASSERT_TRUE(state.save(state.fresh(gone, kChunk)).ok());
  CountingSource source(data_);
  Status st = putResumable(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(source.bytesRead(), kSize);
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value());
}

// A state naming another bucket's session, or an address that is no upload of this bucket,
// is dropped: its session is neither queried, continued nor cancelled.
TEST_F(GCSResumeTest, StateOfAnotherDestinationIsNeverUsed) {
  // Each function spoils one otherwise valid state. The first changes the recorded bucket and the
  // address together; the second leaves the bucket right and changes only the address, so checking
  // the recorded bucket alone would not catch it.
  const std::pair<const char*, std::function<void(UploadState&)>> cases[] = {
      {"another bucket",
       [&](UploadState& s) {
         s.bucket = "other";
         s.resumeToken = url_ + "/upload/storage/v1/b/other/o?uploadType=resumable&upload_id=u1";
       }},
      {"another address",
       [&](UploadState& s) { s.resumeToken = "http://127.0.0.1:9/elsewhere?upload_id=u1"; }},
  };
  for (const auto& [name, forge] : cases) {
    SCOPED_TRACE(name);
    UploadStateFile state = stateFile(identity());
    UploadState forged = state.fresh("", kChunk);
    forge(forged);
    ASSERT_TRUE(state.save(forged).ok());
    // A capture for each round, so the count of discard messages below is that of one case and not
    // the sum of both.
    tarnwick::testing::LogCapture logs;
    CountingSource source(data_);
    Status st = putResumable(source, state);
    ASSERT_TRUE(st.ok()) << st.error().message();
    expectStored();
    EXPECT_EQ(logs.startingWith("Discarding the upload state ").size(), 1u);
    // The stub's request list grows over both rounds, but a count of zero holds for each round all
    // the same.
    EXPECT_EQ(requestsLike("DELETE /upload/"), 0u);
    EXPECT_EQ(requestsLike("PUT /upload/storage/v1/b/other/"), 0u) << "never queried";
  }
}

// A saved session of this very object whose bytes are not the source's (a stale or forged
// state): the service refuses to end it with the source's checksum, and the upload goes again
// from the source in a session of its own; no object of other bytes is ever kept.
TEST_F(GCSResumeTest, ContinuedSessionHoldingOtherBytesStartsAfreshFromTheSource) {
  UploadStateFile state = stateFile(identity());
  // The other bytes have the same length, and the state carries the same identity, so nothing in
  // the state tells them from the real source. Only the checksum at the end of the upload can.
  interruptFirstAttempt(state, pattern(kSize, 4));
  tarnwick::testing::LogCapture logs;
  CountingSource source(data_);
  Status st = putResumable(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  expectStored();
  // 2 * 1573864 = 3147728 bytes: one pass to continue and check the old session, one to send
  // everything in the new one.
  EXPECT_EQ(source.bytesRead(), 2 * kSize)
      << "the held bytes are read to be checked, then the whole source is sent";
  EXPECT_EQ(requestsLike("POST /upload/"), 2u) << "the new attempt has a session of its own";
  // The restart is logged once, and the message must carry the service's checksum complaint, so
  // that the reason for a second full upload can be found in the log.
  auto again = logs.startingWith("Uploading ");
  ASSERT_EQ(again.size(), 1u);
  const std::string why = again[0]["message"].get<std::string>();
  EXPECT_NE(why.find("doesn't match calculated CRC32C"), std::string::npos) << why;
  EXPECT_FALSE(state.load(ctx_).has_value()) << "success forgets the state";
}

// A saved session that finished with other bytes is no finished upload of this source.
TEST_F(GCSResumeTest, FinishedSessionOfOtherBytesUploadsAfresh) {
  UploadStateFile state = stateFile(identity());
  const std::string other = pattern(kSize, 4);
  interruptFirstAttempt(state, other);
  // The state is copied out now because the upload that follows succeeds and thereby deletes it.
  std::optional<UploadState> saved = state.load(ctx_);
  ASSERT_TRUE(saved.has_value());
  CountingSource rest(other);
  ASSERT_TRUE(putResumable(rest, state).ok());
  // Putting the copy back gives a state that points at a session which is already complete, as
  // after a crash between the end of an upload and the removal of its state.
  ASSERT_TRUE(state.save(*saved).ok());

  CountingSource source(data_);
  Status st = putResumable(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The first session served both attempts with the other bytes; the second is the new one for
  // this source.
  EXPECT_EQ(requestsLike("POST /upload/"), 2u);
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value());
}

TEST_F(GCSResumeTest, ASessionAddressNeverReachesALogLine) {
  UploadStateFile state = stateFile(identity());
  interruptFirstAttempt(state);
  CountingSource source(data_);
  ASSERT_TRUE(putResumable(source, state).ok());
  // The fixture's capture has been running since before the first attempt, so this covers the
  // failed upload as well as the resumed one.
  EXPECT_FALSE(logged("upload_id")) << "a session address is a capability";
}

TEST_F(GCSTest, ExactChunkMultipleEndsWithAnEmptyFinalChunk) {
  // 524288 bytes fill two chunks exactly, so no short chunk marks the end of the data. It is close
  // that has to complete the object, and until then a reader must not see it.
  std::string data = pattern(256 * 1024 * 2);
  auto w = store_->NewWriter(ctx_, "bkt", "exact", {});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->write(data.data(), data.size()).ok());
  EXPECT_TRUE(stub_.buckets["bkt"].objects.count("exact") == 0) << "not stored before close";
  ASSERT_TRUE((*w)->close().ok());
  EXPECT_TRUE(stub_.buckets["bkt"].objects["exact"].data == data);
}

TEST_F(GCSTest, AServerThatFailsMidUploadStoresNothing) {
  // Only PUT requests are made to fail, so the POST that opens the session still succeeds and the
  // error arises in the middle of the upload. The message must name the service's status but not
  // the session address.
  std::string data = pattern(256 * 1024 * 3 + 5);
  // Every chunk and every status query fails: the retries run out.
  stub_.failNext("PUT", 1000, 503);
  auto r = put("half", data);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("googleapi: Error 503: injected fault"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("upload_id"), std::string::npos);
  EXPECT_EQ(stub_.buckets["bkt"].objects.count("half"), 0u);
}

TEST_F(GCSTest, MissingObjectsAndBuckets) {
  auto stat = store_->Stat(ctx_, "bkt", "nope");
  ASSERT_FALSE(stat.ok());
  EXPECT_TRUE(isKind(stat.error(), kObjectNotFound));
  EXPECT_EQ(stat.error().message().rfind("failed to read object attributes: ", 0), 0u);
  // A missing object is reported when the reader is opened, with the same prefix as Stat, and not
  // at the first read.
  auto get = store_->GetAt(ctx_, "bkt", "nope", 0);
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(isKind(get.error(), kObjectNotFound));
  EXPECT_EQ(get.error().message().rfind("failed to read object attributes: ", 0), 0u);
  auto meta = store_->Metadata(ctx_, "bkt", "nope");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().message().rfind("failed to get object attributes: ", 0), 0u);
  auto del = store_->Delete(ctx_, "bkt", "nope");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(isKind(del.error(), kObjectNotFound));
  // The kind tells a missing bucket from a missing object. It stays readable through the added
  // message prefix, so callers can test the kind and need not parse text.
  auto list = store_->List(ctx_, "no-bucket", "");
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(isKind(list.error(), kBucketNotFound));
  EXPECT_EQ(list.error().message().rfind("error listing objects: ", 0), 0u);
}

TEST_F(GCSTest, ListFollowsPageTokensDeleteAndCopy) {
  // Each object's content is its own name, so the copy below can be recognised by its data.
  for (const char* n : {"a/1", "a/2", "a/3", "a/b/4", "c/5"})
    ASSERT_TRUE(put(n, n).ok());
  auto list = store_->List(ctx_, "bkt", "a/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const Object& o : *list)
    names.push_back(o.Path);
  // The prefix is matched as plain text: a/b/4 is listed although it lies a level deeper, and c/5
  // is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"a/1", "a/2", "a/3", "a/b/4"}));
  EXPECT_GT((*list)[0].Created.time_since_epoch().count(), 0);
  ASSERT_TRUE(store_->Copy(ctx_, {"bkt", "a/1", {}, {}}, {"bkt", "copy/1", {}, {}}).ok());
  EXPECT_EQ(stub_.buckets["bkt"].objects["copy/1"].data, "a/1");
  // A rewrite token in the last request shows that the copy was not done after one call, and that
  // the store called again with the token it was given.
  EXPECT_NE(stub_.requests.back().find("rewriteToken=tok/1"), std::string::npos);
  ASSERT_TRUE(store_->Delete(ctx_, "bkt", "a/1").ok());
  EXPECT_EQ(store_->List(ctx_, "bkt", "a/")->size(), 3u);
}

TEST_F(GCSTest, NewBucketNeedsAttributesMergesLabelsAndAcceptsAnExistingBucket) {
  auto odd = store_->NewBucket(ctx_, "nb", {"x"});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "number of key-value pairs must be even");
  // The bucket exists already, yet the call fails: the attributes are required before the question
  // of an existing bucket comes up.
  auto noAttrs = store_->NewBucket(ctx_, "bkt", {});
  ASSERT_FALSE(noAttrs.ok());
  EXPECT_EQ(noAttrs.error().message(), "creating bucket requires bucket config");
  store_ = makeStore(nullptr, "proj", BucketAttrs{"EU", "STANDARD", {{"team", "a"}, {"x", "1"}}});
  // Labels passed to the call win over those in the options: x goes from 1 to 2, y is added and
  // team is kept.
  ASSERT_TRUE(store_->NewBucket(ctx_, "nb", {"x", "2", "y", "3"}).ok());
  EXPECT_EQ(stub_.buckets["nb"].project, "proj");
  EXPECT_EQ(stub_.buckets["nb"].resource["labels"],
            (nlohmann::json{{"team", "a"}, {"x", "2"}, {"y", "3"}}));
  EXPECT_EQ(stub_.buckets["nb"].resource["location"], "EU");
  // The merge must work on a copy, or the labels of one bucket would leak into the next one
  // created by the same store.
  EXPECT_EQ(store_->options().bucketAttrs->labels.at("x"), "1") << "options unchanged";
  // Creating the bucket a second time counts as success and only leaves a log line.
  ASSERT_TRUE(store_->NewBucket(ctx_, "nb", {}).ok());
  EXPECT_TRUE(logged("bucket nb already exists"));
}

TEST_F(GCSTest, NotificationsAreObjectFinalizeInJSONFormat) {
  store_ = makeStore(nullptr, "proj");
  ASSERT_TRUE(store_->AddNotification(ctx_, "bkt", "topic-a").ok());
  // The same topic is added twice on purpose: nothing merges the two, so the listing below holds
  // two entries under one topic.
  ASSERT_TRUE(store_->AddNotification(ctx_, "bkt", "topic-a").ok());
  const auto& n = stub_.buckets["bkt"].notifications.front();
  EXPECT_EQ(n["topic"], "//pubsub.googleapis.com/projects/proj/topics/topic-a");
  EXPECT_EQ(n["event_types"], nlohmann::json::array({"OBJECT_FINALIZE"}));
  EXPECT_EQ(n["payload_format"], "JSON_API_V1");
  auto all = store_->Notifications(ctx_, "bkt");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->at("topic-a").size(), 2u);
  // The full resource name sent to the service is cut back to the short topic name, which is also
  // the key of the map.
  EXPECT_EQ(all->at("topic-a")[0].Topic, "topic-a");
  EXPECT_FALSE(all->at("topic-a")[0].ID.empty());
  auto missing = store_->AddNotification(ctx_, "nobucket", "t");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("failed to add notification: ", 0), 0u);
}

// One round of injected faults: the next `failures` requests with this method answer with this
// status, and `succeeds` is whether the store's call should still get through.
struct RetryCase {
  std::string method;
  int status;
  int failures;
  bool succeeds;
};

TEST_F(GCSTest, RetryTestRetriesTransientStatusesOfIdempotentCalls) {
  ASSERT_TRUE(put("r", "data").ok());
  // A 503 or 429 on GET is retried until the faults are used up, but ten of them outlast the
  // retries. 404 and 403 fail at once. For POST a single 503 is enough to fail, since creating an
  // object is not repeated blindly.
  for (const RetryCase& c : std::vector<RetryCase>{{"GET", 503, 2, true},
                                                   {"GET", 429, 1, true},
                                                   {"GET", 404, 1, false},
                                                   {"GET", 403, 1, false},
                                                   {"GET", 503, 10, false},
                                                   {"POST", 503, 1, false}}) {
    stub_.failNext(c.method, c.failures, c.status);
    bool ok = c.method == "GET" ? store_->Stat(ctx_, "bkt", "r").ok() : put("w", "x").ok();
    EXPECT_EQ(ok, c.succeeds) << c.method << " " << c.status << " x" << c.failures;
    // Clears faults that were not used up, such as the rest of the ten, which would otherwise hit
    // the next case.
    stub_.failNext(c.method, 0, 0);
  }
}

TEST(GCSRetryTest, Http2InternalErrorsAreRetriedWithAWarning) {
  tarnwick::testing::LogCapture logs;
  Context ctx = Context::background();
  // The two errors with code 92 differ only in the flag, and only the flagged one is retried. It
  // is passed in wrapped form, so the detail must be found through the outer error.
  Error h2 = Error("GET x: HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)")
                 .withDetail(http::TransportError{92, true});
  EXPECT_TRUE(shouldRetry(ctx, errorf("failed: %w", h2)));
  Error other = Error("GET x: stream error").withDetail(http::TransportError{92, false});
  EXPECT_FALSE(shouldRetry(ctx, other));
  EXPECT_TRUE(shouldRetry(ctx, Error("x").withDetail(http::TransportError{7, false})));
  EXPECT_TRUE(shouldRetry(ctx, Error("x").withDetail(ServiceError{"", 502, false})));
  EXPECT_FALSE(shouldRetry(ctx, Error("x").withDetail(ServiceError{"", 412, false})));
  std::vector<std::string> lines = logs.texts();
  // Three errors above are judged worth a retry, but only the HTTP/2 one logs a warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Retrying http2 internal stream error: failed: GET x: HTTP/2 stream 1"),
            std::string::npos);
  EXPECT_NE(lines[0].find("\"severity\":\"WARN\""), std::string::npos);
}

// A peer that takes request bodies at a trickle (a kibibyte every 50 ms through a small
// receive buffer, well above the low-speed limit) and never answers, on a free loopback
// port.
class TricklingPeer {
 public:
  TricklingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // The buffer size is set before listen, so that accepted connections inherit it. With a large
    // buffer the kernel would take much of the body at once and the sender would not notice a slow
    // reader.
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays zero, which lets the system pick a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the port is known, because the thread uses the
    // listener straight away.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~TricklingPeer() {
    // The thread has to be gone before the listener is closed, since it may be polling that
    // descriptor. It notices the stop request within about 50 ms.
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int64_t received() const { return received_.load(); }

 private:
  void serve(const std::stop_token& stop) {
    int conn = -1;
    while (!stop.stop_requested()) {
      // Serves one connection at a time: it waits on the listener while there is none, and on the
      // connection otherwise. The timeout lets the loop look at the stop request even when nothing
      // arrives.
      pollfd p{conn < 0 ? listener_ : conn, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (conn < 0) {
        conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char buf[1024];
      ssize_t n = ::read(conn, buf, sizeof buf);
      // End of stream or an error drops the connection and goes back to accepting, so a client
      // that retries is served again.
      if (n <= 0) {
        ::close(conn);
        conn = -1;
        continue;
      }
      received_ += n;
      // At most 1024 bytes every 50 ms is about 20 KiB a second, hence some ten seconds for a body
      // of 200 KiB.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (conn >= 0) ::close(conn);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic, because the test reads the count while the serving thread may still add to it.
  std::atomic<int64_t> received_{0};
  std::jthread thread_;
};

// The stores' clients give every request with a body a time limit scaled to its size: an
// upload into a peer that takes the body steadily but too slowly ends at that limit with
// a clear error instead of holding the import for as long as the peer trickles.
TEST(GCSDeadlineTest, AnUploadTakenAtATrickleEndsAtTheRequestsTimeLimit) {
  TricklingPeer peer;
  http::RequestDeadlines limits;
  limits.request = std::chrono::milliseconds(1000);
  // The extra time for a body is its size divided by this rate: 204800 / 1048576 is about 0.195 s.
  limits.slowestBytesPerSecond = 1024 * 1024;
  GCSOptions o;
  o.endpoint = peer.url();
  // Larger than the data below, so the upload is one request with one limit and not a series of
  // chunks with a limit each.
  o.chunkSize = 256 * 1024;
  Context ctx = Context::background();
  GCSObjectStore store(ctx, o, std::make_shared<http::Client>(storeClientOptions(limits)));
  // One request of 200 KiB and a little more: the limit is 1 s plus about 0.195 s for the
  // body, where the peer would take ten seconds for it.
  std::string data = pattern(200 * 1024);
  BufReadSeekCloser in(data);
  auto start = std::chrono::steady_clock::now();
  Status st = store.Put(ctx, "bkt", "slow.mcap", in, {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              ::testing::HasSubstr("context deadline exceeded (no whole answer within the "
                                   "request's limit of 1.19"));
  EXPECT_TRUE(isKind(st.error(), kDeadlineExceeded));
  // The lower bound rules out a failure for some other reason before the limit; the upper one lies
  // below the ten seconds the peer would need.
  EXPECT_GE(took, std::chrono::milliseconds(1190));
  EXPECT_LT(took, std::chrono::seconds(8));
  // Something arrived, but less than the object's size, so the request was cut off in the middle
  // of its body.
  EXPECT_GT(peer.received(), 0);
  EXPECT_LT(peer.received(), static_cast<int64_t>(data.size()));
}

class GCSCredentialTest : public GCSTest {
 protected:
  std::string writeFile(const nlohmann::json& doc) {
    // The counter gives each document a file of its own, so one test can keep several credentials
    // side by side.
    std::string path = files_.file("cred-" + std::to_string(++written_) + ".json");
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(path) << doc.dump();
    return path;
  }
  tarnwick::testing::TempDir files_{"gcs-credentials"};
  int written_ = 0;
};

TEST_F(GCSCredentialTest, ServiceAccountJWTIsExchangedAndSignsURLs) {
  KeyPair key = newRSAKey();
  stub_.trustKey(key.publicPem);
  // From here on the stub expects this token, so the put below succeeds only if the exchange took
  // place and its result was sent along.
  stub_.requireToken("ya29.stub");
  std::string file = writeFile({{"type", "service_account"},
                                {"client_email", "agent@proj.iam.gserviceaccount.com"},
                                {"private_key", key.privatePem},
                                {"private_key_id", "k1"},
                                {"token_uri", url_ + "/token"}});
  auto cred = credentialFromFile(file, std::make_shared<http::Client>());
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  // Shared, because the store uses the credential while the test later asks the same object for
  // its signing key.
  std::shared_ptr<GoogleCredential> shared(std::move(*cred));
  store_ = makeStore(shared);
  ASSERT_TRUE(put("x", "y").ok());
  ASSERT_TRUE(store_->Stat(ctx_, "bkt", "x").ok());
  // The put and the Stat are separate requests, yet the token endpoint was called once.
  EXPECT_EQ(stub_.tokenForms.size(), 1u) << "the token is cached";

  auto url = store_->Sign("bkt", "a b/c", "PUT");
  ASSERT_TRUE(url.ok()) << url.error().message();
  // The slash in the object name stays a path separator while the space becomes %20. Within the
  // credential parameter, '@' and '/' are escaped as %40 and %2F.
  EXPECT_EQ(url->rfind(url_ + "/bkt/a%20b/c?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Credential="
                              "agent%40proj.iam.gserviceaccount.com%2F",
                       0),
            0u)
      << *url;
  EXPECT_NE(url->find("&X-Goog-Expires=900&X-Goog-SignedHeaders=host&X-Goog-Signature="),
            std::string::npos);

  // The signature verifies with the public key over the V4 string to sign.
  TimePoint now = UTCTimeFromUnixNanos(1709622489'000000000);  // 2024-03-05T07:08:09Z
  auto fixed = signedURLV4(*shared->signingKey(), "https://storage.googleapis.com", "b", "o", "GET",
                           std::chrono::minutes(15), now);
  ASSERT_TRUE(fixed.ok());
  // Rebuilt by hand from method, path, sorted query, host header, list of signed headers and
  // payload marker, so an error in the store's own canonical form cannot hide. The 15 minutes
  // appear as 900 seconds.
  std::string canonical =
      "GET\n/b/o\nX-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Credential=agent%40proj.iam."
      "gserviceaccount.com%2F20240305%2Fauto%2Fstorage%2Fgoog4_request&X-Goog-Date="
      "20240305T070809Z&X-Goog-Expires=900&X-Goog-SignedHeaders=host\nhost:storage.googleapis."
      "com\n\nhost\nUNSIGNED-PAYLOAD";
  std::string toSign = "GOOG4-RSA-SHA256\n20240305T070809Z\n20240305/auto/storage/goog4_request\n" +
                       hexSha256(canonical);
  auto expected = rsaSha256Sign(key.privatePem, toSign);  // PKCS#1 v1.5 is deterministic
  ASSERT_TRUE(expected.ok());
  // 17 is the length of "X-Goog-Signature=". The signature is the last parameter, so the rest of
  // the URL is its hex text.
  EXPECT_EQ(fixed->substr(fixed->find("X-Goog-Signature=") + 17),
            hexEncode(reinterpret_cast<const uint8_t*>(expected->data()), expected->size()));

  // A wrong key is refused by the token endpoint, with a clear error and no key text.
  KeyPair other = newRSAKey();
  std::string bad = writeFile({{"type", "service_account"},
                               {"client_email", "agent@proj.iam.gserviceaccount.com"},
                               {"private_key", other.privatePem},
                               {"token_uri", url_ + "/token"}});
  // Loading succeeds, since the key itself is well formed. The mismatch with the trusted key shows
  // only when a token is requested.
  auto badCred = credentialFromFile(bad, std::make_shared<http::Client>());
  ASSERT_TRUE(badCred.ok());
  auto t = (*badCred)->getToken(ctx_);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "service account token exchange: HTTP 400: invalid_grant: Invalid JWT Signature.");
}

TEST_F(GCSCredentialTest, AuthorizedUserAndMetadataServer) {
  std::string file = writeFile({{"type", "authorized_user"},
                                {"client_id", "id"},
                                {"client_secret", "sec"},
                                {"refresh_token", "refresh-1"},
                                {"token_uri", url_ + "/token"}});
  auto user = credentialFromFile(file, std::make_shared<http::Client>());
  ASSERT_TRUE(user.ok());
  EXPECT_EQ((*user)->getToken(ctx_)->token, "ya29.stub");
  EXPECT_NE(stub_.tokenForms.back().find("grant_type=refresh_token"), std::string::npos);
  auto meta =
      defaultCredential({{"GCE_METADATA_HOST", url_.substr(7)}}, std::make_shared<http::Client>());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ((*meta)->getToken(ctx_)->token, "ya29.metadata");
  // Tokens from the metadata server come without a private key, so such a credential offers
  // nothing to sign URLs with.
  EXPECT_EQ((*meta)->signingKey(), nullptr);
  auto noKey = store_->Sign("bkt", "o", "GET");
  ASSERT_FALSE(noKey.ok());
  // The type alone decides: the file is refused when it is loaded, before any request, and the
  // message names the file and the alternatives.
  std::string external = writeFile({{"type", "external_account"}});
  auto badType = credentialFromFile(external, std::make_shared<http::Client>());
  ASSERT_FALSE(badType.ok());
  EXPECT_EQ(badType.error().message(),
            "credentials file " + external +
                " is an external account (workload identity federation) file, which this agent "
                "does not support; use a service account key, an authorized-user file or the "
                "metadata server");
}

TEST_F(GCSTest, LoadObjectStoreHonoursTheEmulatorHost) {
  ASSERT_TRUE(put("e", "emulated").ok());
  // The environment belongs to the whole process, so the variable is set only around the load and
  // removed before an assertion can leave the test. The Stat below works without it, so the store
  // keeps the address it was loaded with.
  setenv("STORAGE_EMULATOR_HOST", url_.substr(7).c_str(), 1);
  auto store = LoadObjectStore(ctx_, "google_cloud", {});
  unsetenv("STORAGE_EMULATOR_HOST");
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ((*store)->Scheme(), "gs");
  EXPECT_EQ((*store)->Stat(ctx_, "bkt", "e")->SizeBytes, 8);
  EXPECT_TRUE(logged("Creating GCS client"));
  ObjectStoreSettings bad;
  // A credentials file that cannot be read makes the load itself fail, not the first use of the
  // store.
  bad.GoogleClientOptions = {{"credentials_file", "/nonexistent/creds.json"}};
  auto failed = LoadObjectStore(ctx_, "google_cloud", bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("failed to get GCS connection: ", 0), 0u);
}

TEST_F(GCSTest, OddMetadataFailsBeforeAnyRequest) {
  // Comparing counts before and after proves that the odd list is refused locally, with nothing
  // sent.
  size_t before = stub_.requests.size();
  auto r = put("odd", "x", {"k"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "metadata key/values must be even");
  EXPECT_EQ(stub_.requests.size(), before);
}

// DeleteIfUnchanged deletes the object that Stat described, and only it: one that took
// its name afterwards stays, whether the attributes show the change or only the
// generation condition of the delete does.
TEST_F(GCSTest, DeleteIfUnchangedDeletesOnlyTheObjectThatWasStatted) {
  // The second replacement differs in size. The third has the same five bytes of length as
  // "hello", so size alone cannot reveal it.
  struct Case {
    const char* name;
    std::string replacement;  // written after the Stat; empty: none
  } cases[] = {{"unchanged", ""}, {"larger", "hello, world"}, {"same size, later", "HELLO"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(put("rec.mcap", "hello").ok());
    auto indexed = store_->Stat(ctx_, "bkt", "rec.mcap");
    ASSERT_TRUE(indexed.ok());
    if (!c.replacement.empty()) {
      ASSERT_TRUE(put("rec.mcap", c.replacement).ok());
    }
    size_t before = stub_.requests.size();
    Status st = store_->DeleteIfUnchanged(ctx_, "bkt", "rec.mcap", *indexed);
    // Only the requests of this one call, cut from the list that grows over all the cases.
    std::vector<std::string> sent(stub_.requests.begin() + before, stub_.requests.end());
    if (c.replacement.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(stub_.buckets["bkt"].objects.count("rec.mcap"), 0u);
      // One request to compare the attributes and one to delete, the latter bound to the
      // generation that was seen.
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].rfind("DELETE /storage/v1/b/bkt/o/rec.mcap?ifGenerationMatch=", 0), 0u);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
    EXPECT_FALSE(isKind(st.error(), kObjectNotFound));
    EXPECT_EQ(
        st.error().message().rfind("bkt/rec.mcap is not the object that was indexed (size 5", 0),
        0u)
        << st.error().message();
    EXPECT_EQ(sent.size(), 1u) << "no delete is sent for an object that differs";
    EXPECT_EQ(stub_.buckets["bkt"].objects["rec.mcap"].data, c.replacement);
  }
}

TEST_F(GCSTest, DeleteIfUnchangedSendsAGenerationConditionThatCatchesALateReplacement) {
  ASSERT_TRUE(put("rec.mcap", "hello").ok());
  auto indexed = store_->Stat(ctx_, "bkt", "rec.mcap");
  ASSERT_TRUE(indexed.ok());
  // Kept before anything changes, because the delete must name the generation found by the check
  // and not the one set in the meantime.
  int64_t old = stub_.buckets["bkt"].objects["rec.mcap"].generation;
  // The same bytes and creation time as a new generation, written after the check.
  storage::testing::PausingRelay relay(tarnwick::testing::portOfURL(url_), "DELETE", [&] {
    // The relay runs this when the DELETE reaches it, while the stub's own threads may be at work,
    // so the bucket is edited under the stub's lock.
    std::lock_guard<std::mutex> g(stub_.mu);
    auto& obj = stub_.buckets["bkt"].objects["rec.mcap"];
    obj.generation = old + 1000;
  });
  ASSERT_TRUE(relay.ok());
  // makeStore reads url_, so the new store goes through the relay while store_ keeps its direct
  // connection.
  url_ = relay.url();
  auto viaRelay = makeStore(nullptr);
  Status st = viaRelay->DeleteIfUnchanged(ctx_, "bkt", "rec.mcap", *indexed);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
  EXPECT_NE(st.error().message().find("is not the object that was indexed"), std::string::npos);
  // The service's refusal stays attached as a detail: 412 is HTTP's answer to a failed
  // precondition.
  EXPECT_EQ(findDetail<ServiceError>(st.error())->httpStatus, 412);
  EXPECT_EQ(stub_.buckets["bkt"].objects.count("rec.mcap"), 1u);
  auto sent = relay.requests();
  ASSERT_EQ(sent.size(), 3u) << "check, conditional delete, look at what is there now";
  // The space after the number ends the match, so a longer generation that merely begins with the
  // same digits does not pass.
  EXPECT_EQ(
      sent[1].rfind(
          "DELETE /storage/v1/b/bkt/o/rec.mcap?ifGenerationMatch=" + std::to_string(old) + " ", 0),
      0u)
      << sent[1];
}

TEST_F(GCSTest, DeleteIfUnchangedOfAMissingObjectIsNotFound) {
  ASSERT_TRUE(put("gone-later", "hello").ok());
  auto indexed = store_->Stat(ctx_, "bkt", "gone-later");
  ASSERT_TRUE(indexed.ok());
  // The object disappears after the check has seen it and before the delete arrives.
  storage::testing::PausingRelay relay(tarnwick::testing::portOfURL(url_), "DELETE", [&] {
    std::lock_guard<std::mutex> g(stub_.mu);
    stub_.buckets["bkt"].objects.erase("gone-later");
  });
  ASSERT_TRUE(relay.ok());
  url_ = relay.url();
  auto viaRelay = makeStore(nullptr);
  // The first name is already missing at the check; the second goes missing only at the delete.
  // Both must give "not found" and not "changed", so that a caller can tell an object that is gone
  // from one that was replaced.
  for (const char* name : {"never-there", "gone-later"}) {
    Status st = viaRelay->DeleteIfUnchanged(ctx_, "bkt", name, *indexed);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(isKind(st.error(), kObjectNotFound)) << name << ": " << st.error().message();
    EXPECT_FALSE(isKind(st.error(), kObjectChanged)) << name;
  }
}

}  // namespace
}  // namespace tarnwick::storage::gcs
