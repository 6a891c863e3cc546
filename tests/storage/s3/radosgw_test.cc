// Both S3 stores against a real Ceph gateway on 127.0.0.1, started by ctest through
// tests/peers/radosgw.sh (fixture "radosgw"). Each test works in buckets of its own.
// The gateway lists at most 5 keys per page, so listings here span several pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "storage/load.h"
#include "storage/pausing_relay.h"
#include "storage/radosgw_peer.h"
#include "storage/s3/aws_store.h"
#include "storage/s3/s3_compatible_store.h"
#include "storage/s3/uploader.h"
#include "storage/store_data.h"
#include "storage/upload_state.h"
#include "testing/fault_proxy.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "util/hash.h"
#include "util/utils.h"

namespace tarnwick::storage::s3 {
namespace {

using storage::testing::waitForNextSecond;
using storage::testing::withoutChecksum;

// Drives the stores through the ObjectStore interface and checks what the gateway holds
// afterwards. GatewayTest finds the running gateway or skips; the fixtures derived from it then
// build a store and a fresh bucket, and free functions move generated bytes in and out. BothStores
// runs its tests once per provider, ResumableUploads adds saved state and interrupted uploads to
// it, and AWSStore and CompatStore cover behaviour specific to one provider. Where the requests
// themselves matter, a relay stands in front of the gateway and records them.
constexpr int64_t kMiB = 1024 * 1024;

using Peer = storage::testing::RadosgwPeer;

// When no peer is returned, why holds the text that SetUp prints with the failure.
std::optional<Peer> loadPeer(std::string& why) {
  return storage::testing::readRadosgw(why);
}

// The returned function owns the map, so it may outlive the caller's variables. A name missing
// from the map reads as an empty string; the real environment is not consulted.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// An empty secret stands for the gateway's own; another value gives a store whose requests are
// refused. The check is EXPECT because ASSERT works only in functions that return void.
std::shared_ptr<ObjectStore> awsStore(const Peer& p, const AWSOptions& options = {},
                                      const std::string& secret = "") {
  // The settings come from this map, so variables in the shell that runs the tests do not matter.
  // HOME names a missing directory, which keeps AWS files in a real home directory out of the
  // lookup.
  auto config = awsClientConfigFromEnvironment(
      envOf({{"AWS_ENDPOINT_URL_S3", p.endpoint},
             {"AWS_ACCESS_KEY_ID", p.accessKey},
             {"AWS_SECRET_ACCESS_KEY", secret.empty() ? p.secretKey : secret},
             {"HOME", "/nonexistent"}}));
  EXPECT_TRUE(config.ok());
  return std::make_shared<S3ObjectStore>(std::make_shared<S3Client>(*config), options);
}

// Opens the store by provider name, through the loader. A failed load is recorded and gives
// nullptr, which the fixtures turn into a fatal failure before the store is used.
std::shared_ptr<ObjectStore> compatStore(const Peer& p, const std::string& secret = "") {
  ObjectStoreSettings s;
  s.S3CompatibleServiceURL = p.endpoint;
  s.S3CompatibleAccessKeyID = p.accessKey;
  s.S3CompatibleSecretAccessKey = secret.empty() ? p.secretKey : secret;
  auto store = LoadObjectStore(Context::background(), "s3_compatible", s);
  EXPECT_TRUE(store.ok());
  return store.ok() ? *store : nullptr;
}

// A UUID without its four dashes has 32 hex digits. "tw-" and the first 16 make a name of 19
// characters, within the 3 to 63 that S3 allows, and a new name keeps buckets of earlier runs out
// of the way.
std::string uniqueBucket() {
  std::string id = newUUIDv4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return "tw-" + id.substr(0, 16);
}

// Deterministic bytes of any length, handed out in uneven chunks and without a known
// size, as a recording upload streams them.
class PatternReader final : public Reader {
 public:
  explicit PatternReader(int64_t size) : size_(size) {}
  // Hands out the least of the buffer size, the bytes left and 70001, so the chunks do not line up
  // with part boundaries. Once nothing is left the length is 0, which marks the end of the stream.
  Result<size_t> read(char* buf, size_t n) override {
    size_t len = std::min<int64_t>({static_cast<int64_t>(n), size_ - pos_, 70001});
    for (size_t i = 0; i < len; ++i)
      buf[i] = byteAt(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(len);
    return len;
  }
  // The byte depends on its position alone. i * 131 repeats every 256 bytes, and i / 4099 shifts
  // that pattern so that blocks differ: byteAt(0) is 0, while byteAt(5242880), the start of a
  // second 5 MiB part, is 1279 & 0xff = 255. Parts stored in the wrong order therefore show up in
  // a comparison.
  static char byteAt(int64_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xff); }
  // Gives the same bytes as reading a PatternReader of this size to its end, for comparison with
  // what a store returns.
  static std::string bytes(int64_t size) {
    std::string s(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i)
      s[static_cast<size_t>(i)] = byteAt(i);
    return s;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// Stops at a length of 0. An error from read is returned at once and drops the bytes gathered so
// far.
Result<std::string> readAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    TW_ASSIGN_OR_RETURN(size_t n, r.read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The reader is closed even when reading failed. If the close fails as well, its error is the one
// returned.
Result<std::string> getAll(ObjectStore& store, const std::string& bucket, const std::string& key) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<ReadSeekCloser> r,
                      store.Get(Context::background(), bucket, key));
  auto data = readAll(*r);
  TW_RETURN_IF_ERROR(r->close());
  return data;
}

// metadata is a flat list of alternating names and values, in the form Put takes it.
Status putBytes(ObjectStore& store, const std::string& bucket, const std::string& key,
                const std::string& data, const std::vector<std::string>& metadata = {}) {
  BufReadSeekCloser body(data);
  return store.Put(Context::background(), bucket, key, body, metadata);
}

// radosgw hands user-metadata names back with "_" turned into "-"; tags keep them.
MetadataMap underscored(MetadataMap m) {
  MetadataMap out;
  for (const auto& [k, v] : m) {
    std::string key = k;
    std::replace(key.begin(), key.end(), '-', '_');
    // Names that differ only in "-" and "_" end up as one entry, and the one visited last wins.
    out[key] = v;
  }
  return out;
}

class GatewayTest : public ::testing::Test {
 protected:
  // The skip and the ASSERT leave this function only. A derived SetUp must call it first and then
  // test IsSkipped and HasFatalFailure, or it would go on with an empty peer_.
  void SetUp() override {
    if (const char* skip = std::getenv("TARNWICK_SKIP_PEERS"); skip && std::string(skip) == "1") {
      GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
    }
    std::string why;
    auto peer = loadPeer(why);
    ASSERT_TRUE(peer.has_value()) << why;
    peer_ = *peer;
  }
  Context ctx_ = Context::background();
  Peer peer_;
};

struct ProviderCase {
  const char* name;
  // Takes the Peer as an argument so that a test can change the endpoint or the secret and still
  // get a store of the same provider.
  std::function<std::shared_ptr<ObjectStore>(const Peer&)> make;
};
// googletest finds this function through the namespace of ProviderCase, so it has to stay beside
// the type. Failures then print the name instead of the raw bytes of the struct.
void PrintTo(const ProviderCase& c, std::ostream* os) {
  *os << c.name;
}

class BothStores : public GatewayTest, public ::testing::WithParamInterface<ProviderCase> {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = GetParam().make(peer_);
    ASSERT_NE(store_, nullptr);
    // Every test gets a new bucket, so fixed keys such as "src" or "rec.mcap" cannot collide
    // between tests or providers.
    bucket_ = uniqueBucket();
    ASSERT_TRUE(store_->NewBucket(ctx_, bucket_, {"team", "robots"}).ok());
  }
  // The provider's name doubles as the switch for the few expectations that differ between the
  // stores.
  bool aws() const { return std::string(GetParam().name) == "aws"; }
  std::shared_ptr<ObjectStore> store_;
  std::string bucket_;
};

TEST_P(BothStores, PutStatGetMetadataDelete) {
  std::string data = PatternReader::bytes(1000);
  ASSERT_TRUE(putBytes(*store_, bucket_, "dir/a.mcap", data,
                       {"Tarnwick_Content_ID", "abc", "site", "s1", "site", "s2"})
                  .ok());
  auto stat = store_->Stat(ctx_, bucket_, "dir/a.mcap");
  ASSERT_TRUE(stat.ok()) << stat.error().message();
  EXPECT_EQ(stat->SizeBytes, 1000);
  auto again = store_->Stat(ctx_, bucket_, "dir/a.mcap");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CreationTime, stat->CreationTime) << "an unchanged object keeps its identity";
  auto got = getAll(*store_, bucket_, "dir/a.mcap");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
  auto meta = store_->Metadata(ctx_, bucket_, "dir/a.mcap");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  // Names come back in lower case, and of the repeated "site" only the last value, "s2", is kept.
  // The checksum entry is set aside first; the last argument says that it belongs to s3_compatible
  // and not to aws.
  EXPECT_EQ(underscored(withoutChecksum(*meta, data, !aws())),
            (MetadataMap{{"tarnwick_content_id", "abc"}, {"site", "s2"}}));

  ASSERT_TRUE(store_->Delete(ctx_, bucket_, "dir/a.mcap").ok());
  auto gone = store_->Stat(ctx_, bucket_, "dir/a.mcap");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(isKind(gone.error(), kObjectNotFound)) << gone.error().message();
}

// Callers tell a missing key from a missing bucket by the kind of the error, so Get and List are
// also checked for not reporting the other kind.
TEST_P(BothStores, MissingKeysAndBuckets) {
  auto get = store_->Get(ctx_, bucket_, "nope");
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(isKind(get.error(), kObjectNotFound)) << get.error().message();
  EXPECT_FALSE(isKind(get.error(), kBucketNotFound));
  auto stat = store_->Stat(ctx_, bucket_, "nope");
  ASSERT_FALSE(stat.ok());
  EXPECT_TRUE(isKind(stat.error(), kObjectNotFound)) << stat.error().message();
  auto meta = store_->Metadata(ctx_, bucket_, "nope");
  ASSERT_FALSE(meta.ok());
  EXPECT_TRUE(isKind(meta.error(), kObjectNotFound)) << meta.error().message();

  std::string missing = uniqueBucket();
  auto list = store_->List(ctx_, missing, "");
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(isKind(list.error(), kBucketNotFound)) << list.error().message();
  EXPECT_FALSE(isKind(list.error(), kObjectNotFound));
  Status put = putBytes(*store_, missing, "k", "x");
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(isKind(put.error(), kBucketNotFound)) << put.error().message();
  if (aws()) {
    // The text shows that Get begins with a HEAD request. A reply to HEAD has no body, so the
    // service's own error code for a missing key is not there to be quoted.
    EXPECT_EQ(get.error().message(), "failed to get object: s3 HeadObject: status 404: NotFound");
  }
}

TEST_P(BothStores, OffsetsAndSeeks) {
  std::string data = PatternReader::bytes(100);
  ASSERT_TRUE(putBytes(*store_, bucket_, "o", data).ok());
  // A negative offset counts from the end: 100 - 10 = 90. The seek by 0 from the current position
  // then reads the position back without moving it.
  auto tail = store_->GetAt(ctx_, bucket_, "o", -10);
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  auto pos = (*tail)->seek(0, Whence::kCurrent);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 90);
  auto rest = readAll(**tail);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, data.substr(90));
  ASSERT_TRUE((*tail)->close().ok());

  auto r = store_->GetAt(ctx_, bucket_, "o", 40);
  ASSERT_TRUE(r.ok());
  char buf[5];
  ASSERT_TRUE(readFull(**r, buf, 5).ok());
  EXPECT_EQ(std::string(buf, 5), data.substr(40, 5));
  ASSERT_TRUE((*r)->seek(-1, Whence::kEnd).ok());
  ASSERT_TRUE(readFull(**r, buf, 1).ok());
  EXPECT_EQ(buf[0], data[99]);
  // Reading the one byte at 99 left the position at 100, which is the end, so this seek moves
  // nothing. After the move to 3 the same seek would have to reach the end from elsewhere, and it
  // is refused with kSeekPastEnd.
  ASSERT_TRUE((*r)->seek(0, Whence::kEnd).ok()) << "a seek that does not move always succeeds";
  ASSERT_TRUE((*r)->seek(3, Whence::kStart).ok());
  auto past = (*r)->seek(0, Whence::kEnd);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(isKind(past.error(), kSeekPastEnd));
  ASSERT_TRUE((*r)->close().ok());

  // An object without bytes has no valid byte range, yet reading it must give a plain end of
  // stream and no error.
  ASSERT_TRUE(putBytes(*store_, bucket_, "empty", "").ok());
  auto empty = getAll(*store_, bucket_, "empty");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

TEST_P(BothStores, ListFollowsEveryPage) {
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    // Counting from 100 keeps every number at three digits, so the byte order of the listing is
    // also the order of creation. Twelve keys at five a page make pages of 5, 5 and 2.
    want.push_back("p/" + std::to_string(100 + i) + ".mcap");
    ASSERT_TRUE(putBytes(*store_, bucket_, want.back(), "x").ok());
  }
  ASSERT_TRUE(putBytes(*store_, bucket_, "q/outside", "x").ok());
  auto list = store_->List(ctx_, bucket_, "p/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> got;
  for (const Object& o : *list) {
    got.push_back(o.Path);
    EXPECT_EQ(o.Bucket, bucket_);
    // S3 reports one last-modified time for an object, and both fields carry it.
    EXPECT_EQ(o.Created, o.Updated);
  }
  EXPECT_EQ(got, want);
}

TEST_P(BothStores, PutOfAStreamLongerThanOnePart) {
  // In 5 MiB parts this is 5 MiB, 5 MiB and 2 MiB + 3 bytes. The body offers only read, so the
  // store learns the length by reaching the end.
  const int64_t size = 12 * kMiB + 3;
  PatternReader body(size);
  ASSERT_TRUE(store_->Put(ctx_, bucket_, "big", body, {"k", "v"}).ok());
  auto stat = store_->Stat(ctx_, bucket_, "big");
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->SizeBytes, size);
  auto got = getAll(*store_, bucket_, "big");
  ASSERT_TRUE(got.ok());
  // Comparing inside EXPECT_TRUE keeps a failure from printing 12 MiB of bytes.
  EXPECT_TRUE(*got == PatternReader::bytes(size));
  auto meta = store_->Metadata(ctx_, bucket_, "big");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(withoutChecksum(*meta, PatternReader::bytes(size), !aws()), (MetadataMap{{"k", "v"}}));
}

TEST_P(BothStores, CopyAndConcurrentUse) {
  ASSERT_TRUE(putBytes(*store_, bucket_, "src", "payload").ok());
  std::string other = uniqueBucket();
  ASSERT_TRUE(store_->NewBucket(ctx_, other, {}).ok());
  // Source and destination lie in different buckets, so a copy that used one bucket name for both
  // would fail here.
  ASSERT_TRUE(store_->Copy(ctx_, {bucket_, "src"}, {other, "dst/copy"}).ok());
  auto got = getAll(*store_, other, "dst/copy");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "payload");

  std::vector<std::jthread> workers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::string key = "c/" + std::to_string(t);
      // Key, letter and length differ for each thread, so an answer delivered to the wrong request
      // shows as a mismatch.
      std::string data = std::string(1000 + t, static_cast<char>('a' + t));
      if (!putBytes(*store_, bucket_, key, data).ok()) return;
      auto back = getAll(*store_, bucket_, key);
      if (back.ok() && *back == data) ++ok;
    });
  }
  // Destroying a jthread joins it, so the count is final on the next line. This must also come
  // before the end of the scope: ok is declared after workers and would be destroyed while threads
  // could still use it.
  workers.clear();
  EXPECT_EQ(ok.load(), 4);
}

TEST_P(BothStores, WrongSecretIsRefusedAndStoresNothing) {
  // The endpoint and access key are the right ones, which leaves the signature as the only reason
  // for a refusal.
  auto bad = GetParam().make(Peer{peer_.endpoint, peer_.accessKey, "not-the-secret"});
  Status st = putBytes(*bad, bucket_, "k", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("status 403: SignatureDoesNotMatch"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(st.error().message().find("not-the-secret"), std::string::npos);
  EXPECT_EQ(st.error().message().find(peer_.secretKey), std::string::npos);
  // The question goes through store_, because the store with the wrong secret could not get an
  // answer about the key.
  auto stat = store_->Stat(ctx_, bucket_, "k");
  ASSERT_FALSE(stat.ok());
  EXPECT_TRUE(isKind(stat.error(), kObjectNotFound));
}

// DeleteIfUnchanged deletes the object that Stat described, and leaves alone one that
// took its key afterwards when the HEAD shows it.
TEST_P(BothStores, DeleteIfUnchangedDeletesOnlyTheObjectThatWasStatted) {
  struct Case {
    const char* name;
    std::string replacement;  // written after the Stat; empty: none
    bool later;               // written in a later second
  } cases[] = {{"unchanged", "", false},
               {"larger", "hello, world", false},
               {"same size, later", "HELLO", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(putBytes(*store_, bucket_, "rec.mcap", "hello").ok());
    auto indexed = store_->Stat(ctx_, bucket_, "rec.mcap");
    ASSERT_TRUE(indexed.ok());
    // Last-modified times are compared at a resolution of one second, and "HELLO" is as long as
    // "hello". Without the wait, the replacement could carry the same size and time as the object
    // it replaced.
    if (c.later) waitForNextSecond();
    if (!c.replacement.empty()) {
      ASSERT_TRUE(putBytes(*store_, bucket_, "rec.mcap", c.replacement).ok());
    }
    Status st = store_->DeleteIfUnchanged(ctx_, bucket_, "rec.mcap", *indexed);
    if (c.replacement.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      auto gone = store_->Stat(ctx_, bucket_, "rec.mcap");
      ASSERT_FALSE(gone.ok());
      EXPECT_TRUE(isKind(gone.error(), kObjectNotFound));
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
    // The size quoted is the one from the Stat: it is 5 even where the replacement has 12 bytes.
    EXPECT_NE(
        st.error().message().find(bucket_ + "/rec.mcap is not the object that was indexed (size 5"),
        std::string::npos)
        << st.error().message();
    auto left = getAll(*store_, bucket_, "rec.mcap");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(*left, c.replacement);
  }
  // The expected size is 5, but there is no object to compare it with, so the answer must be not
  // found and not changed.
  auto missing = store_->DeleteIfUnchanged(ctx_, bucket_, "never-there", {5, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isKind(missing.error(), kObjectNotFound)) << missing.error().message();
  EXPECT_FALSE(isKind(missing.error(), kObjectChanged));
}

// The delete carries If-Match with the HEAD's entity tag, signed, and the gateway accepts
// the request. radosgw 16 does not evaluate If-Match on DeleteObject: an object written
// between the HEAD and the delete is deleted there. (Amazon S3 refuses with 412, played
// by the stub of faults_test.cc.)
TEST_P(BothStores, DeleteIfUnchangedSendsASignedIfMatchThatTheGatewayIgnores) {
  ASSERT_TRUE(putBytes(*store_, bucket_, "rec.mcap", "hello").ok());
  auto indexed = store_->Stat(ctx_, bucket_, "rec.mcap");
  ASSERT_TRUE(indexed.ok());
  // An object stored with one plain PUT has the MD5 of its bytes as its entity tag; 16 bytes
  // become 32 hex digits.
  std::string helloMD5 = hexEncode(md5("hello").data(), 16);
  // The callback runs when the DELETE reaches the relay, after the HEAD was answered for "hello".
  // It writes through store_, straight to the gateway, so the relay records only the two requests
  // of viaRelay.
  storage::testing::PausingRelay relay(tarnwick::testing::portOfURL(peer_.endpoint), "DELETE", [&] {
    ASSERT_TRUE(putBytes(*store_, bucket_, "rec.mcap", "HELLO").ok());
  });
  ASSERT_TRUE(relay.ok());
  auto viaRelay = GetParam().make(Peer{relay.url(), peer_.accessKey, peer_.secretKey});
  Status st = viaRelay->DeleteIfUnchanged(ctx_, bucket_, "rec.mcap", *indexed);
  ASSERT_TRUE(st.ok()) << "a refused signature would show here: " << st.error().message();
  auto sent = relay.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind("HEAD /" + bucket_ + "/rec.mcap ", 0), 0u) << sent[0];
  EXPECT_EQ(sent[1].rfind("DELETE /" + bucket_ + "/rec.mcap ", 0), 0u) << sent[1];
  // Header names may arrive in any letter case, so the whole request is lowered before searching.
  std::string del = asciiLower(sent[1]);
  EXPECT_NE(del.find("\r\nif-match: \"" + helloMD5 + "\"\r\n"), std::string::npos) << del;
  // Signed header names are listed in sorted order, which puts if-match between host and
  // x-amz-content-sha256.
  EXPECT_NE(del.find("signedheaders=host;if-match;x-amz-content-sha256;x-amz-date"),
            std::string::npos)
      << del;
  auto gone = store_->Stat(ctx_, bucket_, "rec.mcap");
  ASSERT_FALSE(gone.ok()) << "radosgw now honours If-Match on DeleteObject: update this test";
  EXPECT_TRUE(isKind(gone.error(), kObjectNotFound));
}

using storage::testing::CountingSource;
using tarnwick::testing::TempDir;

class ResumableUploads : public BothStores {
 protected:
  // expected says which upload a saved state has to belong to; its token is still empty. The file
  // name is made without the source identity, so a changed source finds the same file and can
  // discover the old upload in it.
  UploadStateFile stateFile(SourceIdentity source) const {
    UploadState expected{GetParam().name, bucket_, kKey, source, "", 0, {}};
    return UploadStateFile(dir_.path(), uploadStateName(GetParam().name, bucket_, kKey, "c1", "d1"),
                           expected);
  }
  // The time is fixed, so identities made by separate calls are equal and a second attempt
  // recognises the state of the first.
  static SourceIdentity identity() { return {kSize, UTCTimeFromUnixNanos(1700000000000000000)}; }

  // A store given here replaces store_ for this one upload, as for a relay or a wrong secret; the
  // state file and key stay the same.
  Status put(CountingSource& source, const UploadStateFile& state,
             std::shared_ptr<ObjectStore> store = nullptr) {
    return (store ? *store : *store_)
        .PutResumable(ctx_, bucket_, kKey, source, {"tarnwick_content_id", "c1"}, state);
  }

  // The bytes the gateway holds for the saved upload, from its own listing.
  Result<int64_t> storedBytes(const UploadStateFile& state) {
    auto saved = state.load(ctx_);
    if (!saved) return Fail("no upload state was saved");
    // The client takes host and port without a scheme, so everything up to and including "://" is
    // cut off.
    std::string host = peer_.endpoint.substr(peer_.endpoint.find("://") + 3);
    auto client = newS3CompatibleClient(host, false, peer_.accessKey, peer_.secretKey, "");
    // resumeToken serves as the multipart upload ID, so one kind of client can list the parts
    // whichever provider began the upload.
    TW_ASSIGN_OR_RETURN(auto parts, client->listParts(ctx_, bucket_, kKey, saved->resumeToken));
    int64_t total = 0;
    for (const StoredPart& p : parts)
      total += p.size;
    return total;
  }

  // An upload that fails while reading its eighth part: with the pipeline's six part
  // buffers, at least the first two parts were stored by then.
  void interruptFirstAttempt(const UploadStateFile& state) {
    // The source gives out after 7 * 5242880 + 10 = 36700170 bytes. Part 8 then occupies one
    // buffer and parts 3 to 7 can occupy the other five, so parts 1 and 2 must have left theirs.
    CountingSource failing(PatternReader::bytes(kSize), 7 * kPart + 10);
    ASSERT_FALSE(put(failing, state).ok());
    ASSERT_TRUE(state.load(ctx_).has_value()) << "a failed upload keeps its state";
  }

  void expectStored(const std::string& want = PatternReader::bytes(kSize)) {
    auto got = getAll(*store_, bucket_, kKey);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == want) << "the object is byte-identical";
  }

  // put() through a relay; the numbers of the parts it sent.
  Result<std::set<int64_t>> putCountingParts(CountingSource& source, const UploadStateFile& state) {
    // With kNone for every connection the proxy disturbs nothing and serves only to record the
    // request lines.
    tarnwick::testing::FaultProxy relay(
        tarnwick::testing::portOfURL(peer_.endpoint),
        [](int, const std::string&) { return tarnwick::testing::Fault::kNone; });
    auto viaRelay = GetParam().make(Peer{relay.url(), peer_.accessKey, peer_.secretKey});
    TW_RETURN_IF_ERROR(put(source, state, viaRelay));
    // In a set, a part that was sent twice because of a retry counts once.
    std::set<int64_t> sent;
    for (const std::string& line : relay.requestLines()) {
      size_t at = line.find("partNumber=");
      // "partNumber=" has 11 characters; strtoll starts behind it and stops at the first character
      // that is not a digit. PUT requests without a part number are passed over.
      if (line.starts_with("PUT ") && at != std::string::npos)
        sent.insert(std::strtoll(line.c_str() + at + 11, nullptr, 10));
    }
    return sent;
  }

  // S3 accepts no smaller part than 5 MiB, except as the last one.
  static constexpr int64_t kPart = 5 * kMiB;
  // 36 MiB + 7 bytes make eight parts: seven full ones and a last one of 1 MiB + 7 bytes.
  static constexpr int64_t kSize = 7 * kPart + kMiB + 7;
  static constexpr const char* kKey = "recordingId=r1/cam/front.mcap";
  TempDir dir_;
};

TEST_P(ResumableUploads, InterruptedUploadSendsOnlyWhatIsMissing) {
  UploadStateFile state = stateFile(identity());
  interruptFirstAttempt(state);
  auto stored = storedBytes(state);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_GE(*stored, 2 * kPart);

  // Credentials the service refuses are no reason to forget the upload.
  CountingSource refused(PatternReader::bytes(kSize));
  auto bad = GetParam().make(Peer{peer_.endpoint, peer_.accessKey, "not-the-secret"});
  ASSERT_FALSE(put(refused, state, bad).ok());
  ASSERT_TRUE(state.load(ctx_).has_value());

  // The whole source is read again, to check the stored parts against it; only the
  // missing parts are sent.
  CountingSource source(PatternReader::bytes(kSize));
  // The state file still holds the first attempt's upload, since the refused attempt left it in
  // place.
  auto sent = putCountingParts(source, state);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // The extra kPart allows for the short last part. With two parts stored, six are sent: 6 * 5 =
  // 30 MiB, against 36 - 10 + 5 = 31 MiB and 7 bytes. A seventh part would break the bound.
  EXPECT_LE(static_cast<int64_t>(sent->size()) * kPart, kSize - *stored + kPart);
  EXPECT_FALSE(sent->contains(1)) << "the first part was stored";
  EXPECT_FALSE(sent->contains(2)) << "the second part was stored";
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value()) << "success forgets the state";
  auto meta = store_->Metadata(ctx_, bucket_, kKey);
  ASSERT_TRUE(meta.ok());
  // Only the s3_compatible store is expected to have recorded a checksum of the content beside the
  // caller's metadata.
  const bool recorded = std::string(GetParam().name) != "aws";
  EXPECT_EQ(underscored(withoutChecksum(*meta, PatternReader::bytes(kSize), recorded)),
            (MetadataMap{{"tarnwick_content_id", "c1"}}));
}

// The parts the gateway holds have the right sizes but other bytes than the source (the
// state file says it is the same file): each is sent again, and the object is the source.
TEST_P(ResumableUploads, StoredPartsOfOtherBytesAreSentAgain) {
  UploadStateFile state = stateFile(identity());
  interruptFirstAttempt(state);
  auto stored = storedBytes(state);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_GE(*stored, 2 * kPart);
  std::string other = PatternReader::bytes(kSize);
  // Reversing keeps the length, so the identity and the part sizes still agree with the saved
  // state. Only a comparison of the bytes can reveal the difference.
  std::reverse(other.begin(), other.end());
  CountingSource source(other);
  auto sent = putCountingParts(source, state);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->size(), 8u) << "every part goes again";
  expectStored(other);
}

// A state file naming a live upload in another bucket is forgotten without touching it.
TEST_P(ResumableUploads, StateNamingAnotherBucketLeavesItsUploadAlone) {
  std::string otherBucket = uniqueBucket();
  ASSERT_TRUE(store_->NewBucket(ctx_, otherBucket, {}).ok());
  std::string host = peer_.endpoint.substr(peer_.endpoint.find("://") + 3);
  auto client = newS3CompatibleClient(host, false, peer_.accessKey, peer_.secretKey, "");
  auto live = client->createMultipartUpload(ctx_, otherBucket, kKey, {});
  ASSERT_TRUE(live.ok()) << live.error().message();
  // One stored part makes the upload recognisable later: if it was left alone, the listing at the
  // end still shows exactly this part.
  ASSERT_TRUE(
      client->uploadPart(ctx_, otherBucket, kKey, *live, 1, PatternReader::bytes(kPart)).ok());

  UploadStateFile state = stateFile(identity());
  // fresh fills in what this upload expects, and only the bucket is changed afterwards. The file
  // therefore lies where put looks for it, while its content belongs elsewhere.
  UploadState foreign = state.fresh(*live, kPart);
  foreign.bucket = otherBucket;
  ASSERT_TRUE(state.save(foreign).ok());
  CountingSource source(PatternReader::bytes(kSize));
  Status st = put(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  expectStored();
  auto parts = client->listParts(ctx_, otherBucket, kKey, *live);
  ASSERT_TRUE(parts.ok()) << "the other bucket's upload was aborted: " << parts.error().message();
  EXPECT_EQ(parts->size(), 1u);
  // This upload belongs to the test, so the test ends it; an unfinished upload would keep its part
  // stored in the gateway.
  EXPECT_TRUE(client->abortMultipartUpload(ctx_, otherBucket, kKey, *live).ok());
}

TEST_P(ResumableUploads, ChangedSourceStartsAfreshAndAbortsTheOldUpload) {
  interruptFirstAttempt(stateFile(identity()));
  // The token has to be taken before the next put, which forgets the state once it succeeds.
  std::string oldUpload = stateFile(identity()).load(ctx_)->resumeToken;

  SourceIdentity changed = identity();
  // One second in the change time is the only difference; size and bytes stay as they were. That
  // alone must make the saved state unusable.
  changed.changeTime += std::chrono::seconds(1);
  UploadStateFile state = stateFile(changed);
  CountingSource source(PatternReader::bytes(kSize));
  Status st = put(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(source.bytesRead(), kSize) << "nothing of the old upload is used";
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value());

  std::string host = peer_.endpoint.substr(peer_.endpoint.find("://") + 3);
  auto client = newS3CompatibleClient(host, false, peer_.accessKey, peer_.secretKey, "");
  auto parts = client->listParts(ctx_, bucket_, kKey, oldUpload);
  ASSERT_FALSE(parts.ok()) << "the old upload was aborted";
  // 404 is the status for an upload ID that the service no longer has.
  EXPECT_EQ(findDetail<ServiceError>(parts.error())->httpStatus, 404) << parts.error().message();
}

TEST_P(ResumableUploads, UploadTheServiceDoesNotKnowStartsAfresh) {
  UploadStateFile state = stateFile(identity());
  // The state matches this upload in every other way, so it is the service's answer about the ID
  // that forces the new start.
  ASSERT_TRUE(state.save(state.fresh("2~not-an-upload-of-this-gateway", kPart)).ok());
  CountingSource source(PatternReader::bytes(kSize));
  Status st = put(source, state);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The count equals the size, so giving up the unknown upload did not cost a second pass over the
  // source.
  EXPECT_EQ(source.bytesRead(), kSize);
  expectStored();
  EXPECT_FALSE(state.load(ctx_).has_value());
}

TEST_P(ResumableUploads, OnePartUploadSavesNoState) {
  // The identity has to give this source's size, 1 MiB, and not kSize. It is below 5 MiB, so the
  // object fits in a single part.
  UploadStateFile state = stateFile({kMiB, identity().changeTime});
  CountingSource source(PatternReader::bytes(kMiB));
  ASSERT_TRUE(put(source, state).ok());
  EXPECT_FALSE(std::filesystem::exists(state.path())) << "nothing to resume";
  auto got = getAll(*store_, bucket_, kKey);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), static_cast<size_t>(kMiB));
}

// ResumableUploads inherits the fixture of BothStores but not its tests, so each suite needs its
// own instantiation to run. The last argument puts the provider into the test name, where only
// letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(
    Stores, ResumableUploads,
    ::testing::Values(ProviderCase{"aws", [](const Peer& p) { return awsStore(p); }},
                      ProviderCase{"s3_compatible", [](const Peer& p) { return compatStore(p); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The lambdas are needed because default arguments are lost when a function is stored in a
// std::function; awsStore and compatStore could not be called there with a Peer alone.
INSTANTIATE_TEST_SUITE_P(
    Stores, BothStores,
    ::testing::Values(ProviderCase{"aws", [](const Peer& p) { return awsStore(p); }},
                      ProviderCase{"s3_compatible", [](const Peer& p) { return compatStore(p); }}),
    [](const auto& info) { return std::string(info.param.name); });

class AWSStore : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AWSOptions options;
    // The default is 100 MiB. Lowering it to the smallest part S3 accepts lets objects of a few
    // MiB go through the multipart copy.
    options.copyPartSize = 5 * kMiB;
    options.copyWorkers = 2;
    store_ = awsStore(peer_, options);
    bucket_ = uniqueBucket();
    ASSERT_TRUE(store_->NewBucket(ctx_, bucket_, {}).ok());
  }
  // Sends a HEAD with a client of its own and returns the entity tag with its quotes, which the
  // suffix checks rely on. A failed request gives an empty string.
  std::string etag(const std::string& key) {
    auto config =
        awsClientConfigFromEnvironment(envOf({{"AWS_ENDPOINT_URL_S3", peer_.endpoint},
                                              {"AWS_ACCESS_KEY_ID", peer_.accessKey},
                                              {"AWS_SECRET_ACCESS_KEY", peer_.secretKey}}));
    auto head = S3Client(*config).headObject(ctx_, bucket_, key);
    return head.ok() ? head->etag : "";
  }
  std::shared_ptr<ObjectStore> store_;
  std::string bucket_;
};

TEST_F(AWSStore, WriterUploadsTwelveMiBInFiveMiBParts) {
  auto w = store_->NewWriter(ctx_, bucket_, "w.mcap", {"Tarnwick_Device_ID", "d1"});
  ASSERT_TRUE(w.ok()) << w.error().message();
  std::string data = PatternReader::bytes(12 * kMiB);
  // The writes are 1 MiB each, so a 5 MiB part has to be gathered from several of them. The total
  // is a whole number of MiB, so the last write stays inside data.
  for (size_t off = 0; off < data.size(); off += kMiB)
    ASSERT_TRUE((*w)->write(data.data() + off, kMiB).ok());
  ASSERT_TRUE((*w)->close().ok());
  // The tag of a multipart object ends in a dash, the number of parts and the closing quote. Parts
  // of 5, 5 and 2 MiB give -3 and a quote, three characters that must stand at the very end.
  EXPECT_EQ(etag("w.mcap").find("-3\""), etag("w.mcap").size() - 3) << etag("w.mcap");
  auto got = getAll(*store_, bucket_, "w.mcap");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == data);
  auto meta = store_->Metadata(ctx_, bucket_, "w.mcap");
  ASSERT_TRUE(meta.ok());
  // No checksum entry is set aside here, so the comparison also shows that this writer adds none.
  EXPECT_EQ(underscored(*meta), (MetadataMap{{"tarnwick_device_id", "d1"}}));
}

TEST_F(AWSStore, WriterWithoutDataStoresAnEmptyObject) {
  auto w = store_->NewWriter(ctx_, bucket_, "none", {});
  ASSERT_TRUE(w.ok());
  // A multipart upload cannot be completed without any part, so closing an unused writer is a case
  // of its own and must still leave an object behind.
  Status st = (*w)->close();
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto stat = store_->Stat(ctx_, bucket_, "none");
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->SizeBytes, 0);
}

TEST_F(AWSStore, WriterRefusesOddMetadata) {
  // This store refuses the odd list when the writer is opened, whereas the s3_compatible store
  // reports it from close.
  auto w = store_->NewWriter(ctx_, bucket_, "odd", {"k"});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "failed to use metadata for upload: metadata key/values must be even");
}

TEST_F(AWSStore, CopySwitchesToPartsAtThePartSize) {
  struct Case {
    int64_t size;
    const char* etagSuffix;  // "" for a single CopyObject
  } cases[] = {{5 * kMiB - 1, ""}, {5 * kMiB, "-1\""}, {11 * kMiB, "-3\""}};
  for (const Case& c : cases) {
    std::string src = "src-" + std::to_string(c.size);
    std::string dst = "dst-" + std::to_string(c.size);
    std::string data = PatternReader::bytes(c.size);
    ASSERT_TRUE(putBytes(*store_, bucket_, src, data, {"origin", "robot"}).ok());
    Status st = store_->Copy(ctx_, {bucket_, src}, {bucket_, dst});
    ASSERT_TRUE(st.ok()) << st.error().message();
    std::string tag = etag(dst);
    if (*c.etagSuffix == '\0') {
      EXPECT_EQ(tag.find('-'), std::string::npos) << tag;
    } else {
      EXPECT_EQ(tag.substr(tag.size() - std::strlen(c.etagSuffix)), c.etagSuffix) << tag;
    }
    auto got = getAll(*store_, bucket_, dst);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == data) << c.size;
    auto meta = store_->Metadata(ctx_, bucket_, dst);
    ASSERT_TRUE(meta.ok());
    // CopyObject carries the metadata along by itself, but a multipart upload has only what it is
    // created with. The same result at all three sizes shows that the store passes the source's
    // metadata on.
    EXPECT_EQ(*meta, (MetadataMap{{"origin", "robot"}}));
  }
}

TEST_F(AWSStore, PresignedGetWorksWithPlainCurl) {
  ASSERT_TRUE(putBytes(*store_, bucket_, "signed/a b.txt", "hello from the robot").ok());
  auto url = store_->Sign(bucket_, "signed/a b.txt", "GET");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->find(peer_.secretKey), std::string::npos);
  // curl is given no credentials, so the URL has to carry the whole authorisation, and the blank
  // in the key has to be escaped in it. With -f an HTTP error becomes a non-zero exit code.
  auto run = tarnwick::testing::runProgram({"/usr/bin/curl", "-sS", "-f", *url});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "hello from the robot");
  auto put = store_->Sign(bucket_, "k", "PUT");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(), "only GET method is supported");
}

TEST_F(AWSStore, BucketLabelsAndUnofferedOperations) {
  EXPECT_TRUE(store_->NewBucket(ctx_, uniqueBucket(), {"site", "edge-1", "team", "x"}).ok());
  auto odd = store_->NewBucket(ctx_, uniqueBucket(), {"site"});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "number of key-value pairs must be even");
  // The bucket exists already and belongs to the same account. Either outcome is accepted, which
  // is why the result is ignored at the end.
  auto again = store_->NewBucket(ctx_, bucket_, {});
  Status add = store_->AddNotification(ctx_, bucket_, "t");
  ASSERT_FALSE(add.ok());
  EXPECT_TRUE(isKind(add.error(), kNotImplemented));
  EXPECT_EQ(store_->Scheme(), "s3");
  again.ignore();
}

TEST_F(AWSStore, LoadedThroughTheEndpointOverride) {
  ::setenv("AWS_ENDPOINT_URL_S3", peer_.endpoint.c_str(), 1);
  ::setenv("AWS_ACCESS_KEY_ID", peer_.accessKey.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", peer_.secretKey.c_str(), 1);
  ObjectStoreSettings settings;
  settings.AWS.writerPartSize = 6 * kMiB;
  // The variables exist only around this call and are removed before the first ASSERT, so a
  // failure cannot leave them behind for later tests. The store must still work afterwards with
  // what it read while loading.
  auto store = LoadObjectStore(ctx_, "aws", settings);
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The options can be inspected only on the concrete type. The cast also proves that the name
  // "aws" leads to an S3ObjectStore.
  auto* s3 = dynamic_cast<S3ObjectStore*>(store->get());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->options().writerPartSize, 6 * kMiB);
  // copyPartSize was left alone in the settings, so its default has to survive the change to
  // writerPartSize.
  EXPECT_EQ(s3->options().copyPartSize, 100 * kMiB);
  Status put = putBytes(**store, bucket_, "via-env", "x");
  ASSERT_TRUE(put.ok()) << put.error().message();
  auto got = getAll(*store_, bucket_, "via-env");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "x");
}

class CompatStore : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = compatStore(peer_);
    // compatStore reports a failed load with EXPECT and returns nullptr, so the test must stop
    // here before the pointer is used.
    ASSERT_NE(store_, nullptr);
    bucket_ = uniqueBucket();
    ASSERT_TRUE(store_->NewBucket(ctx_, bucket_, {"Site", "edge"}).ok());
  }
  std::shared_ptr<ObjectStore> store_;
  std::string bucket_;
};

TEST_F(CompatStore, WriterStreamsIntoABackgroundUpload) {
  auto w = store_->NewWriter(ctx_, bucket_, "w", {"Site", "x", "tarnwick_site_id", "s"});
  ASSERT_TRUE(w.ok());
  std::string data = PatternReader::bytes(12 * kMiB);
  for (size_t off = 0; off < data.size(); off += kMiB)
    ASSERT_TRUE((*w)->write(data.data() + off, kMiB).ok());
  // A multipart object does not exist until its upload is completed, so close must have succeeded
  // before the object is read.
  ASSERT_TRUE((*w)->close().ok());
  auto got = getAll(*store_, bucket_, "w");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == data);
  auto meta = store_->Metadata(ctx_, bucket_, "w");
  ASSERT_TRUE(meta.ok());
  // "Site" comes back in lower case, but tarnwick_site_id keeps its underscores, so the names are
  // compared without underscored.
  EXPECT_EQ(withoutChecksum(*meta, data), (MetadataMap{{"site", "x"}, {"tarnwick_site_id", "s"}}));
}

TEST_F(CompatStore, WriterEdgeCases) {
  auto odd = store_->NewWriter(ctx_, bucket_, "odd", {"k"});
  // Opening succeeds in spite of the odd list; the error arrives with close, and nothing is
  // stored. A caller that ignored the result of close would miss it.
  ASSERT_TRUE(odd.ok());
  Status st = (*odd)->close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "metadata key/values must be even");
  EXPECT_FALSE(store_->Stat(ctx_, bucket_, "odd").ok());

  auto empty = store_->NewWriter(ctx_, bucket_, "empty", {});
  ASSERT_TRUE(empty.ok());
  // Closing without a write is no error and still creates the object, with a size of 0.
  ASSERT_TRUE((*empty)->close().ok());
  auto stat = store_->Stat(ctx_, bucket_, "empty");
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->SizeBytes, 0);
  auto meta = store_->Metadata(ctx_, bucket_, "empty");
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(withoutChecksum(*meta, "").empty()) << "only the checksum of no bytes";
}

TEST_F(CompatStore, SchemeAndUnofferedOperations) {
  // The two providers differ here: the AWS store answers "s3" and can sign a GET, while this one
  // answers "http" and reports signing as not implemented.
  EXPECT_EQ(store_->Scheme(), "http");
  auto sign = store_->Sign(bucket_, "k", "GET");
  ASSERT_FALSE(sign.ok());
  EXPECT_EQ(sign.error().message(), "not implemented");
  EXPECT_TRUE(isKind(sign.error(), kNotImplemented));
  auto odd = store_->NewBucket(ctx_, uniqueBucket(), {"k"});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "metadata key/values must be even");
}

}  // namespace
}  // namespace tarnwick::storage::s3
