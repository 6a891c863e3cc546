// The controller's parts on a real index database and a real local store in a temporary folder,
// with a scripted stand-in for the platform client that records every call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "controller/imports.h"
#include "controller/ingestion.h"
#include "controller/retention.h"
#include "database/db_test_util.h"
#include "storage/local_disk.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnwick::controller::testing {

namespace fs = std::filesystem;
using tarnwick::testing::LogCapture;
using tarnwick::testing::TempDir;

// The platform client: each operation answers through its std::function (the default
// succeeds) and every call is recorded. Safe from any thread.
class FakeClient : public platform::Client {
 public:
  // The answers are public so that a test can replace one at a time. They are read without mu_, so
  // set them before another thread starts to call the client.
  std::function<Result<platform::GetSiteInfoResponse>()> siteInfo = [] {
    return Result<platform::GetSiteInfoResponse>(
        platform::GetSiteInfoResponse{"site-1", "Site", {}});
  };
  std::function<Result<platform::GetDeviceInfoResponse>()> deviceInfo = [] {
    return Result<platform::GetDeviceInfoResponse>(
        platform::GetDeviceInfoResponse{"device-1", "robot-1", {}});
  };
  // The ID is derived from the name, so a test can tell which device was looked up from the stored
  // result: robot/a gives id-robot/a.
  std::function<Result<platform::GetDeviceResponse>(const std::string&)> getDevice =
      [](const std::string& name) {
        return Result<platform::GetDeviceResponse>(platform::GetDeviceResponse{"id-" + name, name});
      };
  std::function<Result<platform::GetRecordingsResponse>()> getRecordings = [] {
    return Result<platform::GetRecordingsResponse>(platform::GetRecordingsResponse{});
  };
  // Default: every recording accepted with the ID "rec-" + content ID.
  std::function<Result<platform::PostRecordingsResponse>(const platform::PostRecordingsRequest&)>
      postRecordings = [](const platform::PostRecordingsRequest& req) {
        // Errors stays empty by default. A test that needs a rejection replaces the whole function
        // and fills both lists itself.
        platform::PostRecordingsResponse r;
        for (const auto& rec : req.Recordings)
          r.Data.push_back({rec.ContentID, "rec-" + rec.ContentID});
        return Result<platform::PostRecordingsResponse>(r);
      };
  std::function<Status(const platform::PatchRecordingsRequest&)> patchRecordings =
      [](const platform::PatchRecordingsRequest&) { return OkStatus(); };
  // Called with the bytes read from the stream.
  std::function<Status(const std::string& filename, const std::string& bytes)> importFn =
      [](const std::string&, const std::string&) { return OkStatus(); };

  // The call is noted before the answer is produced, so calls that fail are counted too. The other
  // methods without a stream do the same.
  Result<platform::GetSiteInfoResponse> SiteInfo(const Context&) const override {
    note("SiteInfo");
    return siteInfo();
  }
  Result<platform::GetDeviceInfoResponse> DeviceInfo(const Context&) const override {
    note("DeviceInfo");
    return deviceInfo();
  }
  Result<platform::GetDeviceResponse> GetDevice(const Context&,
                                                const std::string& device) const override {
    note("GetDevice " + device);
    return getDevice(device);
  }
  Result<platform::GetRecordingsResponse> GetRecordings(const Context&) const override {
    note("GetRecordings");
    return getRecordings();
  }
  Result<platform::PostRecordingsResponse> PostRecordings(
      const Context&, const platform::PostRecordingsRequest& req) const override {
    {
      // The inner block releases the lock before note() is called. note() takes the same mutex,
      // which is not recursive, so holding it here would deadlock. PatchRecordings follows the
      // same pattern.
      std::lock_guard lock(mu_);
      posts_.push_back(req);
    }
    note("PostRecordings");
    return postRecordings(req);
  }
  Result<platform::PatchRecordingsResponse> PatchRecordings(
      const Context&, const platform::PatchRecordingsRequest& req) const override {
    {
      std::lock_guard lock(mu_);
      patches_.push_back(req);
    }
    note("PatchRecordings");
    // A test answers a patch with a plain Status. A failure is passed on with its error, and
    // success becomes an empty response.
    Status st = patchRecordings(req);
    if (!st.ok()) return Fail(st.error());
    return platform::PatchRecordingsResponse{};
  }
  // The stream is read to its end before anything is noted, as a real upload would consume it.
  // This lets a source that checks itself at the last byte report its error here. The size
  // argument is ignored, and the bytes that were read count instead.
  Status Import(const Context&, const std::string& filename, const std::string& deviceID,
                const std::string& contentID, Reader& data, int64_t) const override {
    std::string bytes;
    char buf[4096];
    while (true) {
      auto n = data.read(buf, sizeof buf);
      // A read error ends the import early: the call is then not noted and importFn is not asked.
      // A test that counts "Import" sees only uploads whose data could be read completely.
      if (!n.ok()) return Fail(n.error());
      // Zero bytes mean the end of the stream. A short read does not, so the loop goes on until it
      // gets 0: 5000 bytes may arrive as 4096, 904 and 0.
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    // File name, device and content ID are joined by single spaces, in this order. Tests match the
    // text by prefix, so changing the order would break them.
    note("Import " + filename + " " + deviceID + " " + contentID);
    return importFn(filename, bytes);
  }

  // Returns a copy made under the lock, so a test can walk through it while other threads still
  // add calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches by prefix: "GetDevice robot/a" counts the lookups of that device, "GetDevice" those of
  // all devices. It would also match a longer name such as robot/ab. The lock is taken inside
  // calls(), so it must not be held here.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : calls())
      n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Holds each request in the order of arrival, including those answered with an error, because
  // PostRecordings stores them before it asks for the answer.
  std::vector<platform::PostRecordingsRequest> posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<platform::PatchRecordingsRequest> patches() const {
    std::lock_guard lock(mu_);
    return patches_;
  }

 private:
  // Takes mu_ itself, so a caller must not hold it.
  void note(std::string call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // The client's methods are const, so the mutex and the records they fill have to be mutable.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;                         // guarded by mu_
  mutable std::vector<platform::PostRecordingsRequest> posts_;     // guarded by mu_
  mutable std::vector<platform::PatchRecordingsRequest> patches_;  // guarded by mu_
};

// A store that forwards to another and lets a test take over Delete. Stat answers with the
// identity a test gave a path in `indexedAs` (the fixture indexes files with made-up
// creation times), so that a deletion finds the file it expects.
class DeleteHookStore : public storage::ObjectStore {
 public:
  explicit DeleteHookStore(std::shared_ptr<storage::ObjectStore> inner) : in_(std::move(inner)) {}
  // While this is empty, Delete goes to the inner store. A function set here replaces the deletion
  // completely, so the file stays unless the function removes it. It is read without mu_.
  std::function<Status(const Context&, const std::string&, const std::string&)> onDelete;
  // A later call for the same path replaces the earlier identity. The key is the path alone,
  // without the bucket, so equal paths in two buckets would share one entry.
  void setIdentity(const std::string& path, storage::Stats st) {
    std::lock_guard lock(mu_);
    indexedAs_[path] = st;
  }

  Status Delete(const Context& ctx, const std::string& b, const std::string& p) override {
    return onDelete ? onDelete(ctx, b, p) : in_->Delete(ctx, b, p);
  }
  // From here on the methods only forward, so that apart from Delete and Stat the tests see the
  // behavior of the real store.
  Status AddNotification(const Context& c, const std::string& b, const std::string& t) override {
    return in_->AddNotification(c, b, t);
  }
  Status Copy(const Context& c, const storage::Object& s, const storage::Object& d) override {
    return in_->Copy(c, s, d);
  }
  Result<std::unique_ptr<ReadSeekCloser>> Get(const Context& c, const std::string& b,
                                              const std::string& p) override {
    return in_->Get(c, b, p);
  }
  Result<std::unique_ptr<ReadSeekCloser>> GetAt(const Context& c, const std::string& b,
                                                const std::string& p, int64_t o) override {
    return in_->GetAt(c, b, p, o);
  }
  Result<std::vector<storage::Object>> List(const Context& c, const std::string& b,
                                            const std::string& p) override {
    return in_->List(c, b, p);
  }
  Result<storage::MetadataMap> Metadata(const Context& c, const std::string& b,
                                        const std::string& p) override {
    return in_->Metadata(c, b, p);
  }
  Status NewBucket(const Context& c, const std::string& b,
                   const std::vector<std::string>& l) override {
    return in_->NewBucket(c, b, l);
  }
  Result<std::unique_ptr<WriteCloser>> NewWriter(const Context& c, const std::string& b,
                                                 const std::string& p,
                                                 const std::vector<std::string>& m) override {
    return in_->NewWriter(c, b, p, m);
  }
  Result<storage::NotificationMap> Notifications(const Context& c, const std::string& b) override {
    return in_->Notifications(c, b);
  }
  Status Put(const Context& c, const std::string& b, const std::string& p, Reader& d,
             const std::vector<std::string>& m) override {
    return in_->Put(c, b, p, d, m);
  }
  std::string Scheme() const override { return in_->Scheme(); }
  Result<std::string> Sign(const std::string& b, const std::string& p,
                           const std::string& m) override {
    return in_->Sign(b, p, m);
  }
  Result<storage::Stats> Stat(const Context& c, const std::string& b,
                              const std::string& p) override {
    // The real store is asked first, so a file that is missing on disk still gives its error even
    // if an identity was recorded for it. The lock is taken only afterwards and does not cover the
    // file access.
    auto real = in_->Stat(c, b, p);
    if (!real.ok()) return real;
    std::lock_guard lock(mu_);
    auto it = indexedAs_.find(p);
    // The recorded identity replaces both size and creation time. A file rewritten on disk
    // therefore keeps answering with the old values until setIdentity is called again.
    return it == indexedAs_.end() ? real : Result<storage::Stats>(it->second);
  }

 private:
  // The fixture keeps a second pointer to the same store in local_, so a test can act on the files
  // without passing through the hook.
  std::shared_ptr<storage::ObjectStore> in_;
  std::mutex mu_;
  std::map<std::string, storage::Stats> indexedAs_;  // guarded by mu_
};

// Also the name of the folder below "store" in which addRecording writes and fileExists looks, so
// bucket and folder have to stay equal.
inline constexpr char kBucket[] = "recordings";

// Tests add recordings, build one part from its settings, run it and then look at the database,
// the files and the calls of the client. Each test gets its own fixture object, and with it its
// own folder, database and fake.
class SyncTest : public ::testing::Test {
 public:  // table-driven cases reach the fixture through a reference
  void SetUp() override {
    pool_ = database::testing::openMigrated(dir_.file("controller.db"));
    db_ = database::testing::openHandle(pool_);
    auto local = storage::NewLocalDiskObjectStore(ctx_, dir_.file("store"), {});
    // A fatal failure in SetUp keeps the test body from running, so tests can use the pointers set
    // below without checking them for null.
    ASSERT_TRUE(local.ok()) << local.error().message();
    local_ = *local;
    // Parts built from the fixture's settings get this wrapper and not local_. Otherwise onDelete
    // and the recorded identities would have no effect on them.
    store_ = std::make_shared<DeleteHookStore>(local_);
    // The inbox is a separate store in its own folder, so an imported file cannot be confused with
    // its source.
    auto inbox = storage::NewLocalDiskObjectStore(ctx_, dir_.file("inbox"), {});
    ASSERT_TRUE(inbox.ok());
    inbox_ = *inbox;
  }

  // Ingestion of the recording store's files for a device token (own device robot-1 /
  // device-1), on the given store and clock.
  std::shared_ptr<const Ingestion> ingestion(
      std::shared_ptr<storage::ObjectStore> store,
      std::shared_ptr<TrustedClock> clock = std::make_shared<TrustedClock>()) {
    // Without a clock argument each call creates a new one. A test in which several parts must
    // agree on the time has to pass the same clock to all of them.
    IngestionSettings s;
    s.db = db_;
    s.store = std::move(store);
    s.recordingBucket = kBucket;
    s.deviceInfo = DeviceInfo{"robot-1", "device-1"};
    s.clock = std::move(clock);
    return std::make_shared<const Ingestion>(std::move(s));
  }
  // Imports into the inbox, unless changed.
  ImportSettings importSettings() {
    // The source is the wrapped recording store and the target the plain inbox store, so the
    // delete hook sees only what happens to the recordings.
    ImportSettings s;
    s.db = db_;
    s.client = client_;
    s.store = store_;
    s.inboxStore = inbox_;
    s.inboxBucket = "inbox";
    s.siteMode = SiteMode::kSelfManaged;
    return s;
  }
  // Replaced files are indexed by an ingestion on the same store.
  std::unique_ptr<Imports> imports(ImportSettings s) {
    // Filled in only if the test has not set it, and before the settings are moved away in the
    // next line, because s.store is still needed here.
    if (!s.replaced) s.replaced = ingestion(s.store);
    return std::make_unique<Imports>(std::move(s));
  }
  std::unique_ptr<Imports> imports() { return imports(importSettings()); }

  // The clock is left at its default. A test that controls the time sets it on the returned
  // settings before it calls retention().
  RetentionSettings retentionSettings() {
    RetentionSettings s;
    s.db = db_;
    s.client = client_;
    s.store = store_;
    return s;
  }
  // Replaced files are indexed by an ingestion on the same store and clock.
  std::unique_ptr<Retention> retention(RetentionSettings s) {
    // Passing s.clock on keeps retention and ingestion on one clock. With the default argument the
    // ingestion would get a clock of its own.
    if (!s.replaced) s.replaced = ingestion(s.store, s.clock);
    return std::make_unique<Retention>(std::move(s));
  }
  std::unique_ptr<Retention> retention() { return retention(retentionSettings()); }

  // Writes a file into the recording store and indexes it; returns its content ID.
  std::string addRecording(const std::string& path, const summary::Summary* s = nullptr,
                           bool autoImport = false, std::optional<TimePoint> ctime = {},
                           const std::string& device = "robot-1", bool writeFile = true) {
    // With writeFile false the index holds a recording whose file does not exist. No identity is
    // recorded for it below either.
    if (writeFile) {
      fs::path file = dir_.path() / "store" / kBucket / path;
      // A path may contain folders, such as "a/b.mcap", and opening the stream does not create
      // them.
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << "bytes of " << path;
    }
    database::RecordingInfo info;
    info.Bucket = kBucket;
    info.Path = path;
    // The default times start at 2024-03-05T07:08:09Z and grow by one nanosecond per call, so
    // recordings differ in creation time and follow the order in which they were added. The
    // argument is evaluated even if ctime is given, so seq_ advances in that case too.
    info.Ctime = ctime.value_or(UTCTimeFromUnixNanos(1709622489000000000LL + ++seq_));
    info.DeviceName = device;
    // Computed from the same text that is written above, so index and file agree: "a.mcap" gives 9
    // + 6 = 15 bytes.
    info.Filesize = static_cast<int64_t>(("bytes of " + path).size());
    info.Summary = s;
    Status st = db_->IndexRecording(ctx_, info, autoImport);
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the test
    // goes on and still gets an ID.
    EXPECT_TRUE(st.ok()) << st.error().message();
    // The file on disk has the creation time of the test run, not the one in the index. Without
    // this entry, code that compares the two before it deletes would take the file for a replaced
    // one.
    if (writeFile) store_->setIdentity(path, {info.Filesize, info.Ctime});
    return info.ContentID();
  }

  // Looks at the disk directly, so neither the hook nor a recorded identity can influence the
  // answer.
  bool fileExists(const std::string& path) const {
    return fs::exists(dir_.path() / "store" / kBucket / path);
  }
  // Goes through the pool and not through db_, so tests check the stored rows themselves. The
  // arguments fill $1, $2 and so on.
  int64_t count(const std::string& query, const database::sql::Args& args = {}) {
    return database::testing::queryInt(*pool_, query, args);
  }
  // Lets a test bring about states that the database handle does not offer, such as a deletion
  // mark set by hand or a dropped table.
  void exec(const std::string& query, const database::sql::Args& args = {}) {
    database::testing::execOK(*pool_, query, args);
  }

  Context ctx_ = Context::background();
  // Declared before the database and the stores. Members are destroyed in reverse order, so the
  // folder outlives what is open inside it.
  TempDir dir_;
  std::shared_ptr<database::sql::Pool> pool_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<storage::LocalDiskObjectStore> local_;
  std::shared_ptr<DeleteHookStore> store_;
  std::shared_ptr<storage::LocalDiskObjectStore> inbox_;
  // Created with the fixture and not in SetUp, so a test class derived from this one can change
  // the answers before it calls the base SetUp.
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  int64_t seq_ = 0;
};

}  // namespace tarnwick::controller::testing
