// One contract for the five store providers (store_providers.h): what the agent does with
// a store behaves the same on each, or differs on purpose as the provider's traits say.
// Recordings are read through each store as ingestion reads them, counting the requests
// and bytes one summary costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "storage/pausing_relay.h"
#include "storage/store_data.h"
#include "storage/store_providers.h"
#include "summary/summarizer.h"
#include "summary/summary_json.h"
#include "summary/synthetic.h"
#include "testing/fault_proxy.h"
#include "testing/temp_dir.h"
#include "util/checksum.h"
#include "util/json_text.h"

namespace tarnwick::storage::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::portOfURL;

template <class Provider>
class StoreContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    url_ = Provider::peerURL(why);
    if (!why.empty()) {
      if (peersSkipped()) GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
      FAIL() << why;
    }
    store_ = Provider::make(url_);
    ASSERT_NE(store_, nullptr);
    bucket_ = uniqueBucketName();
    Status made = store_->NewBucket(ctx_, bucket_, {});
    ASSERT_TRUE(made.ok()) << made.error().message();
  }

  Status put(const std::string& path, const std::string& data,
             const std::vector<std::string>& metadata = {}) {
    BufReadSeekCloser body(data);
    return store_->Put(ctx_, bucket_, path, body, metadata);
  }
  std::string get(const std::string& path) {
    auto r = store_->Get(ctx_, bucket_, path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return "(missing)";
    std::string data = readAll(**r);
    EXPECT_TRUE((*r)->close().ok());
    return data;
  }
  // The metadata an upload of `data` with `given` leaves: with the CRC32C of the bytes,
  // computed here in one go, where the store records it.
  MetadataMap withChecksum(MetadataMap given, std::string_view data) const {
    if (!Provider::kRecordsChecksum) return given;
    std::string key = kChecksumMetadataKey;
    if (Provider::kMetadataHyphens) std::replace(key.begin(), key.end(), '_', '-');
    given[key] = crc32cBase64(crc32c(data));
    return given;
  }
  // The state file of an upload of `size` bytes to path, in dir.
  UploadStateFile stateFile(const fs::path& dir, const std::string& path, int64_t size) {
    const std::string scheme = store_->Scheme();
    UploadState expected{scheme, bucket_, path, {size, UTCTimeFromUnixNanos(1700000000000000000)},
                         "",     0,       {}};
    return UploadStateFile(dir.string(), uploadStateName(scheme, bucket_, path, "c1", "d1"),
                           expected);
  }
  // A relay in front of the peer; null for the local disk.
  std::unique_ptr<PausingRelay> relay(
      const std::string& method = "NONE", std::function<void()> hook = [] {}) {
    if (url_.empty()) return nullptr;
    auto r = std::make_unique<PausingRelay>(portOfURL(url_), method, std::move(hook));
    EXPECT_TRUE(r->ok());
    return r;
  }

  Context ctx_ = Context::background();
  std::string url_;
  std::shared_ptr<ObjectStore> store_;
  std::string bucket_;
};

using Providers = ::testing::Types<LocalDiskProvider, AWSProvider, S3CompatibleProvider,
                                   AzureProvider, GoogleCloudProvider>;
struct ProviderNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(StoreContractTest, Providers, ProviderNames);

// A stream of known bytes handed out without a known length, as a recording upload may.
class UnsizedSource final : public Reader {
 public:
  explicit UnsizedSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min({n, data_.size() - pos_, size_t{70001}});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TYPED_TEST(StoreContractTest, PutAndWriterGiveBackTheSameBytes) {
  const int64_t part = TypeParam::kPartBytes;
  for (int64_t size : {int64_t{0}, int64_t{1}, part, part + 1}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(static_cast<size_t>(size), static_cast<uint8_t>(size));
    UnsizedSource source(data);
    ASSERT_TRUE(this->store_->Put(this->ctx_, this->bucket_, "put.bin", source, {}).ok());
    EXPECT_EQ(this->get("put.bin"), data);
    auto stats = this->store_->Stat(this->ctx_, this->bucket_, "put.bin");
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(stats->SizeBytes, size);

    auto w = this->store_->NewWriter(this->ctx_, this->bucket_, "writer.bin", {});
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE((*w)->write(data.data(), data.size()).ok());
    ASSERT_TRUE((*w)->close().ok());
    EXPECT_EQ(this->get("writer.bin"), data);
  }
}

// Counts what the requests of an upload tell their context they sent.
constexpr int64_t kProtocolBytes = 4096;

class SentCounter final : public SendObserver {
 public:
  void sent(int64_t bytes) override { total += bytes; }
  void resumed(int64_t bytes) override { held = bytes; }
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> held{-1};  // -1: never told
};

// What an upload tells its context it sent is every byte of the object, once, plus the
// few small bodies of the protocol (a part or block list, tags, a session's metadata):
// upload progress counts it (bytes handed to the network, or written by the local disk),
// whatever the store reads ahead into its part buffers.
TYPED_TEST(StoreContractTest, UploadsTellTheirContextWhatTheySend) {
  const int64_t size = 2 * TypeParam::kPartBytes + 1000;
  const std::string data = pattern(static_cast<size_t>(size), 5);
  auto counter = std::make_shared<SentCounter>();
  const Context sending = this->ctx_.withSendObserver(counter);
  UnsizedSource unsized(data);
  ASSERT_TRUE(this->store_->Put(sending, this->bucket_, "sent.bin", unsized, {}).ok());
  EXPECT_GE(counter->total.load(), size) << "Put";
  EXPECT_LE(counter->total.load(), size + kProtocolBytes) << "Put";

  counter->total = 0;
  tarnwick::testing::TempDir dir;
  UploadStateFile state = this->stateFile(dir.path(), "sent-resumable.bin", size);
  CountingSource source(data);
  ASSERT_TRUE(
      this->store_->PutResumable(sending, this->bucket_, "sent-resumable.bin", source, {}, state)
          .ok());
  EXPECT_GE(counter->total.load(), size) << "PutResumable";
  EXPECT_LE(counter->total.load(), size + kProtocolBytes) << "PutResumable";
  EXPECT_EQ(this->get("sent-resumable.bin"), data);
}

// Every position, reached from the start, from the cursor and from the end; a seek to the
// end or past it as the provider's reader allows; never before the start.
TYPED_TEST(StoreContractTest, SeeksToEveryPosition) {
  const std::string data = pattern(37);
  ASSERT_TRUE(this->put("seek.bin", data).ok());
  auto opened = this->store_->Get(this->ctx_, this->bucket_, "seek.bin");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ReadSeekCloser& r = **opened;
  const auto n = static_cast<int64_t>(data.size());
  auto readOne = [&]() -> std::string {
    char c;
    auto got = r.read(&c, 1);
    EXPECT_TRUE(got.ok());
    return got.ok() && *got == 1 ? std::string(1, c) : "";
  };
  for (int64_t p = 0; p < n; ++p) {
    SCOPED_TRACE(p);
    auto fromStart = r.seek(p, Whence::kStart);
    ASSERT_TRUE(fromStart.ok()) << fromStart.error().message();
    EXPECT_EQ(*fromStart, p);
    EXPECT_EQ(r.remainingBytes().value_or(-1), n - p);
    EXPECT_EQ(readOne(), data.substr(static_cast<size_t>(p), 1));
    auto fromEnd = r.seek(p - n, Whence::kEnd);
    ASSERT_TRUE(fromEnd.ok()) << fromEnd.error().message();
    EXPECT_EQ(*fromEnd, p);
    EXPECT_EQ(readOne(), data.substr(static_cast<size_t>(p), 1));
    auto back = r.seek(-1, Whence::kCurrent);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, p);
    auto here = r.seek(0, Whence::kCurrent);
    ASSERT_TRUE(here.ok());
    EXPECT_EQ(*here, p);
  }
  ASSERT_TRUE(r.seek(3, Whence::kStart).ok());
  auto negative = r.seek(-1, Whence::kStart);
  ASSERT_FALSE(negative.ok());
  EXPECT_TRUE(isKind(negative.error(), kSeekNegative)) << negative.error().message();
  for (int64_t past : {int64_t{0}, int64_t{1}}) {
    ASSERT_TRUE(r.seek(3, Whence::kStart).ok());
    auto end = r.seek(past, Whence::kEnd);
    if (TypeParam::kSeeksAtEnd) {
      ASSERT_TRUE(end.ok()) << end.error().message();
      EXPECT_EQ(*end, n + past);
      EXPECT_EQ(readOne(), "");
    } else {
      ASSERT_FALSE(end.ok()) << "the ranged reader refuses to move to the end or past it";
      EXPECT_TRUE(isKind(end.error(), kSeekPastEnd)) << end.error().message();
    }
  }
  EXPECT_TRUE(r.close().ok());

  for (int64_t offset : {int64_t{0}, int64_t{5}, n - 1, int64_t{-1}, -n}) {
    SCOPED_TRACE(offset);
    auto at = this->store_->GetAt(this->ctx_, this->bucket_, "seek.bin", offset);
    ASSERT_TRUE(at.ok()) << at.error().message();
    const size_t from = static_cast<size_t>(offset < 0 ? n + offset : offset);
    EXPECT_EQ(readAll(**at), data.substr(from));
    EXPECT_TRUE((*at)->close().ok());
  }
}

// A reader reads the object it opened, across all of its requests: an object replaced
// while it reads gives the old bytes to the end (a file stays open) or an error, never a
// mix of the two.
TYPED_TEST(StoreContractTest, AReaderNeverMixesTwoObjects) {
  const std::string before = pattern(200'000, 1);
  const std::string after = pattern(200'000, 2);
  ASSERT_TRUE(this->put("swap.bin", before).ok());
  auto r = this->store_->Get(this->ctx_, this->bucket_, "swap.bin");
  ASSERT_TRUE(r.ok()) << r.error().message();
  char head[10];
  ASSERT_TRUE(readFull(**r, head, sizeof head).ok());
  waitForNextSecond();
  ASSERT_TRUE(this->put("swap.bin", after).ok());
  std::string got(head, sizeof head);
  char buf[65536];
  bool failed = false;
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    if (!n.ok()) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (*r)->close().ignore();
  if (!failed) {
    EXPECT_TRUE(got == before) << "the bytes of two objects were mixed";
  }
}

TYPED_TEST(StoreContractTest, StatIsStableForAnUnchangedObject) {
  ASSERT_TRUE(this->put("stable.bin", pattern(100)).ok());
  auto first = this->store_->Stat(this->ctx_, this->bucket_, "stable.bin");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->SizeBytes, 100);
  waitForNextSecond();
  EXPECT_EQ(this->get("stable.bin"), pattern(100));
  auto meta = this->store_->Metadata(this->ctx_, this->bucket_, "stable.bin");
  EXPECT_TRUE(meta.ok());
  auto second = this->store_->Stat(this->ctx_, this->bucket_, "stable.bin");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);
}

TYPED_TEST(StoreContractTest, MetadataRoundTrips) {
  ASSERT_TRUE(this->put("meta.bin", "x",
                        {"Tarnwick_Content_ID", "abc", "site", "s1", "site", "s2", "robot", "r 1"})
                  .ok());
  auto meta = this->store_->Metadata(this->ctx_, this->bucket_, "meta.bin");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  const std::string contentKey =
      TypeParam::kMetadataHyphens ? "tarnwick-content-id" : "tarnwick_content_id";
  EXPECT_EQ(*meta, this->withChecksum({{contentKey, "abc"}, {"site", "s2"}, {"robot", "r 1"}}, "x"))
      << "keys lowercased, the last value of a repeated key";
  auto w = this->store_->NewWriter(this->ctx_, this->bucket_, "meta-writer.bin", {"k", "v"});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->close().ok());
  auto written = this->store_->Metadata(this->ctx_, this->bucket_, "meta-writer.bin");
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, this->withChecksum({{"k", "v"}}, ""));
}

TYPED_TEST(StoreContractTest, DeleteIfUnchangedDeletesOnlyTheIndexedObject) {
  ASSERT_TRUE(this->put("same.bin", "hello").ok());
  auto same = this->store_->Stat(this->ctx_, this->bucket_, "same.bin");
  ASSERT_TRUE(same.ok());
  ASSERT_TRUE(this->store_->DeleteIfUnchanged(this->ctx_, this->bucket_, "same.bin", *same).ok());
  auto gone = this->store_->Stat(this->ctx_, this->bucket_, "same.bin");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(isKind(gone.error(), kObjectNotFound));

  ASSERT_TRUE(this->put("replaced.bin", "hello").ok());
  auto indexed = this->store_->Stat(this->ctx_, this->bucket_, "replaced.bin");
  ASSERT_TRUE(indexed.ok());
  waitForNextSecond();  // a replacement of the same size differs by its time
  ASSERT_TRUE(this->put("replaced.bin", "HELLO").ok());
  Status st = this->store_->DeleteIfUnchanged(this->ctx_, this->bucket_, "replaced.bin", *indexed);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
  EXPECT_EQ(this->get("replaced.bin"), "HELLO");

  Status missing = this->store_->DeleteIfUnchanged(this->ctx_, this->bucket_, "never.bin", *same);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isKind(missing.error(), kObjectNotFound)) << missing.error().message();
}

// An object replaced between the store's check and its delete: kept where the delete
// carries the condition; radosgw ignores the condition, so there the replacement is
// deleted: the window this test names.
TYPED_TEST(StoreContractTest, DeleteIfUnchangedRacingAReplacement) {
  if (this->url_.empty()) {
    GTEST_SKIP() << "local disk: no request to hold between the check and the removal";
  }
  ASSERT_TRUE(this->put("race.bin", "hello").ok());
  auto indexed = this->store_->Stat(this->ctx_, this->bucket_, "race.bin");
  ASSERT_TRUE(indexed.ok());
  waitForNextSecond();
  auto relay = this->relay("DELETE", [&] { ASSERT_TRUE(this->put("race.bin", "HELLO").ok()); });
  auto viaRelay = TypeParam::make(relay->url());
  Status st = viaRelay->DeleteIfUnchanged(this->ctx_, this->bucket_, "race.bin", *indexed);
  auto after = this->store_->Stat(this->ctx_, this->bucket_, "race.bin");
  if (TypeParam::kDeleteHoldsTheCondition) {
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
    EXPECT_EQ(this->get("race.bin"), "HELLO");
  } else {
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(after.ok()) << "radosgw deleted the replacement: the known window";
  }
}

TYPED_TEST(StoreContractTest, MissingObjectAndBucketErrorsByKind) {
  auto& store = *this->store_;
  const auto& ctx = this->ctx_;
  auto expectKind = [](const auto& result, const ErrorKind& kind, const char* what) {
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_TRUE(isKind(result.error(), kind)) << what << ": " << result.error().message();
  };
  expectKind(store.Get(ctx, this->bucket_, "none.bin"), kObjectNotFound, "Get");
  expectKind(store.GetAt(ctx, this->bucket_, "none.bin", 3), kObjectNotFound, "GetAt");
  expectKind(store.Stat(ctx, this->bucket_, "none.bin"), kObjectNotFound, "Stat");
  expectKind(store.Metadata(ctx, this->bucket_, "none.bin"), kObjectNotFound, "Metadata");

  const std::string noBucket = uniqueBucketName();
  auto kindFor = [](bool tellsTheBucket) -> const ErrorKind& {
    return tellsTheBucket ? kBucketNotFound : kObjectNotFound;
  };
  expectKind(store.Get(ctx, noBucket, "a.bin"), kindFor(TypeParam::kGetTellsAMissingBucket),
             "Get, no bucket");
  expectKind(store.Stat(ctx, noBucket, "a.bin"), kindFor(TypeParam::kStatTellsAMissingBucket),
             "Stat, no bucket");
  if (TypeParam::kBucketsOnDemand) return;
  BufReadSeekCloser body("abc");
  Status put = store.Put(ctx, noBucket, "a.bin", body, {});
  ASSERT_FALSE(put.ok());
  if (TypeParam::kPutTellsAMissingBucket) {
    EXPECT_TRUE(isKind(put.error(), kBucketNotFound)) << put.error().message();
  }
  expectKind(store.List(ctx, noBucket, ""), kBucketNotFound, "List, no bucket");
}

// A resumable upload cut short, then asked again: it completes with the same bytes and
// forgets its state; a provider that resumes sends only what the service lacks.
TYPED_TEST(StoreContractTest, ResumablePutInterruptedAndResumed) {
  const int64_t size = 2 * TypeParam::kPartBytes + 1000;
  const std::string data = pattern(static_cast<size_t>(size), 3);
  tarnwick::testing::TempDir dir;
  UploadStateFile state = this->stateFile(dir.path(), "resume.bin", size);
  // A provider that reads everything again on a resume uploads through a relay that counts
  // the data requests the resumed upload sends (both attempts go through it: a Cloud
  // Storage session address names the host it was started on).
  std::atomic<int> parts = 0;
  std::unique_ptr<tarnwick::testing::FaultProxy> relay;
  std::shared_ptr<ObjectStore> store = this->store_;
  if (TypeParam::kChecksKeptParts) {
    relay = std::make_unique<tarnwick::testing::FaultProxy>(
        portOfURL(this->url_), [&parts](int, const std::string& head) {
          std::string line = head.substr(0, head.find("\r\n"));
          // A chunk of a resumable session carries its bytes' range; a status query asks
          // with "bytes */".
          bool chunk = head.find("Content-Range: bytes ") != std::string::npos &&
                       head.find("Content-Range: bytes */") == std::string::npos;
          parts +=
              line.starts_with("PUT ") && (line.find("partNumber=") != std::string::npos ||
                                           line.find("comp=block&") != std::string::npos || chunk);
          return tarnwick::testing::Fault::kNone;
        });
    store = TypeParam::make(relay->url());
  }
  CountingSource cut(data, size - 500);
  Status first =
      store->PutResumable(this->ctx_, this->bucket_, "resume.bin", cut, {"k", "v"}, state);
  ASSERT_FALSE(first.ok());
  auto missing = this->store_->Stat(this->ctx_, this->bucket_, "resume.bin");
  EXPECT_FALSE(missing.ok()) << "no object before the upload completed";
  parts = 0;

  CountingSource whole(data);
  auto told = std::make_shared<SentCounter>();
  Status second = store->PutResumable(this->ctx_.withSendObserver(told), this->bucket_,
                                      "resume.bin", whole, {"k", "v"}, state);
  ASSERT_TRUE(second.ok()) << second.error().message();
  if (TypeParam::kChecksKeptParts || TypeParam::kResumes) {
    // The upload's progress hears how much the service held when it resumed.
    EXPECT_GT(told->held.load(), 0);
    EXPECT_LT(told->held.load(), size);
  } else {
    EXPECT_EQ(told->held.load(), -1) << "nothing resumed";
  }
  EXPECT_EQ(this->get("resume.bin"), data);
  auto meta = this->store_->Metadata(this->ctx_, this->bucket_, "resume.bin");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, this->withChecksum({{"k", "v"}}, data));
  EXPECT_FALSE(state.load(this->ctx_).has_value()) << "success forgets the state";
  if (TypeParam::kChecksKeptParts) {
    EXPECT_EQ(whole.bytesRead(), size) << "every held part is checked against the source";
    EXPECT_GT(parts.load(), 0);
    // The cut upload left one part or more with the service, by how far its side-by-side
    // parts got.
    EXPECT_LT(parts.load(), (size + TypeParam::kPartBytes - 1) / TypeParam::kPartBytes)
        << "only the parts the service lacked are sent";
  } else if (TypeParam::kResumes) {
    EXPECT_LT(whole.bytesRead(), size) << "only what the service lacked is read again";
  } else {
    EXPECT_EQ(whole.bytesRead(), size) << "this provider writes afresh";
  }
}

// An upload given up as the agent gives up one kept too long: the store aborts it, the
// state goes, and the next upload starts afresh. Azure has nothing to abort (the service
// drops uncommitted blocks by itself); a new upload there stages every block again.
TYPED_TEST(StoreContractTest, AbortedUploadStartsAfresh) {
  const int64_t size = 2 * TypeParam::kPartBytes + 1000;
  const std::string data = pattern(static_cast<size_t>(size), 4);
  tarnwick::testing::TempDir dir;
  UploadStateFile state = this->stateFile(dir.path(), "abort.bin", size);
  CountingSource cut(data, size - 500);
  ASSERT_FALSE(
      this->store_->PutResumable(this->ctx_, this->bucket_, "abort.bin", cut, {}, state).ok());
  std::optional<UploadState> saved = state.load(this->ctx_);
  if (TypeParam::kResumes) {
    ASSERT_TRUE(saved.has_value()) << "the cut upload saved its state";
    this->store_->AbortResumable(this->ctx_, *saved);
  }
  state.remove(this->ctx_);
  CountingSource whole(data);
  ASSERT_TRUE(
      this->store_->PutResumable(this->ctx_, this->bucket_, "abort.bin", whole, {}, state).ok());
  EXPECT_EQ(whole.bytesRead(), size) << "nothing of the aborted upload is reused";
  EXPECT_EQ(this->get("abort.bin"), data);
}

// ---- Recordings read through each store, as ingestion reads them ----

// Forwards to a store's reader, counting the bytes the summary readers took and the seeks
// that moved the stream (each a new request on a cloud store).
class CountingReader final : public ReadSeekCloser {
 public:
  explicit CountingReader(ReadSeekCloser& inner) : inner_(inner) {}
  Result<size_t> read(char* buf, size_t n) override {
    TW_ASSIGN_OR_RETURN(size_t got, inner_.read(buf, n));
    bytes += got;
    position_ += static_cast<int64_t>(got);
    return got;
  }
  Result<int64_t> seek(int64_t offset, Whence whence) override {
    TW_ASSIGN_OR_RETURN(int64_t at, inner_.seek(offset, whence));
    if (at != position_) ++moves;
    position_ = at;
    return at;
  }
  std::optional<int64_t> remainingBytes() const override { return inner_.remainingBytes(); }
  Status close() override { return inner_.close(); }

  uint64_t bytes = 0;
  int moves = 0;

 private:
  ReadSeekCloser& inner_;
  int64_t position_ = 0;
};

fs::path summaryFixtures() {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  return fs::path(root ? root : TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures";
}

std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string summaryText(const summary::Summary& s) {
  return nlohmann::json(summary::summaryJSON(s)).dump();
}

TYPED_TEST(StoreContractTest, RecordingsSummarizeThroughTheStoreInFewRequests) {
  tarnwick::testing::TempDir scratch;
  struct Recording {
    std::string name;
    std::string bytes;
  };
  std::vector<Recording> recordings;
  for (const char* f : {"zstd_chunks.mcap", "bz2_chunks.bag"})
    recordings.push_back({f, fileBytes(summaryFixtures() / f)});
  const fs::path bigMcap = scratch.path() / "big.mcap";
  const fs::path bigBag = scratch.path() / "big.bag";
  summary::bench::writeSyntheticMcap(bigMcap.string(), 16 << 20);
  summary::bench::writeSyntheticBag(bigBag.string(), 16 << 20);
  recordings.push_back({"synthetic 16 MiB.mcap", fileBytes(bigMcap)});
  recordings.push_back({"synthetic 16 MiB.bag", fileBytes(bigBag)});

  for (const Recording& rec : recordings) {
    SCOPED_TRACE(rec.name);
    const bool bag = rec.name.ends_with(".bag");
    ASSERT_TRUE(this->put("idx/" + rec.name, rec.bytes).ok());
    BufReadSeekCloser local(rec.bytes);
    auto want = summary::SummarizeInput(local);
    ASSERT_TRUE(want.ok()) << want.error().message();

    auto relay = this->relay();
    auto store = relay ? TypeParam::make(relay->url()) : this->store_;
    auto stream = store->Get(this->ctx_, this->bucket_, "idx/" + rec.name);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    CountingReader counted(**stream);
    auto got = summary::SummarizeInput(counted);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE((*stream)->close().ok());
    EXPECT_EQ(summaryText(*got), summaryText(*want));

    // The head, then the tail and the summary (a bag: its index).
    EXPECT_LE(counted.moves, bag ? 1 : 2);
    EXPECT_LT(counted.bytes, 64u * 1024u) << "no message data is read";
    std::cout << "[summary] " << TypeParam::kName << " " << rec.name << " (" << rec.bytes.size()
              << " bytes): " << counted.moves + 1 << " reads, " << counted.bytes << " bytes read";
    if (relay) {
      int gets = 0;
      for (const std::string& head : relay->requests())
        gets += head.starts_with("GET ") ? 1 : 0;
      const auto requests = relay->requests();
      std::cout << "; " << requests.size() << " requests (" << gets << " GET), "
                << relay->answerBytes() << " bytes answered";
      // One request per read position, and one that asks for the object's length.
      EXPECT_LE(static_cast<int>(requests.size()), counted.moves + 2);
      // The head's request stops after its first range: what a summary costs does not grow
      // with the recording.
      EXPECT_LT(relay->answerBytes(), 256 * 1024);
    }
    std::cout << "\n";
  }
}

}  // namespace
}  // namespace tarnwick::storage::testing
