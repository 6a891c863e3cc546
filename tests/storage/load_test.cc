/*
 * Checks how a provider name and an ObjectStoreSettings value become a store, and which message
 * comes back when they can't. Failing loads go through loadError, which reduces a load to its
 * message so that table rows compare as text. Loads that succeed keep the store and look at its
 * scheme, its concrete type or the directory it made. The startup builders are tested for the
 * prefix they put before the loader's own message. What loadError returns is compared as a whole
 * string, so a change of wording, or of the order in which settings are checked, fails here.
 */
#include "storage/load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/gcs/gcs_store.h"
#include "storage/local_disk.h"
#include "storage/s3/aws_store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;

class LoadTest : public ::testing::Test {
 protected:
  // Gives "<loaded>" for a load that succeeds; no expected message equals it, so an unwanted
  // success shows up as a plain mismatch. The provider check is an EXPECT, so the message is still
  // returned and compared when it fails.
  std::string loadError(const std::string& provider, const ObjectStoreSettings& settings) {
    auto store = LoadObjectStore(ctx_, provider, settings);
    if (store.ok()) return "<loaded>";
    EXPECT_EQ(storageErrorProvider(store.error()), nullptr) << "plain errors, not StorageErrors";
    return store.error().message();
  }

  Context ctx_ = Context::background();
  tarnwick::testing::TempDir dir_;
  tarnwick::testing::LogCapture logs_;
};

// Names match by exact case. The empty name has no default either: it is reported like an unknown
// one, with nothing after the colon and space.
TEST_F(LoadTest, ProviderNamesAreExact) {
  for (const char* name : {"Local", "AWS", "S3_compatible", "gcs", ""}) {
    EXPECT_EQ(loadError(name, {}), std::string("unrecognized storage provider: ") + name);
  }
}

TEST_F(LoadTest, AzureNeedsURLAndAccount) {
  ObjectStoreSettings s;
  s.Azure.serviceURL = "https://acct.blob.example";
  EXPECT_EQ(loadError("azure", s),
            "AzureServiceURL and AzureStorageAccountName must be configured");
  // Clearing the settings leaves the account name as the only value, so each half of the test
  // lacks exactly one of the two.
  s = {};
  s.Azure.accountName = "acct";
  EXPECT_EQ(loadError("azure", s),
            "AzureServiceURL and AzureStorageAccountName must be configured");
}

TEST_F(LoadTest, S3CompatibleChecksInOrder) {
  struct Case {
    std::string url, key, secret, want;
  };
  const Case cases[] = {
      {"", "", "", "S3CompatibleServiceURL must be configured"},
      {"http://h:9000", "", "", "S3CompatibleAccessKeyID must be configured"},
      {"http://h:9000", "AK", "", "S3CompatibleSecretKey must be configured"},
      {"h:9000", "AK", "SK", "could not split endpoint from scheme in URL: h:9000"},
      {"http://h://x", "AK", "SK", "could not split endpoint from scheme in URL: http://h://x"},
      {"ftp://h", "AK", "SK", "unrecognized scheme in URL: ftp://h"},
      {"HTTPS://h", "AK", "SK", "unrecognized scheme in URL: HTTPS://h"},
  };
  for (const Case& c : cases) {
    ObjectStoreSettings s;
    s.S3CompatibleServiceURL = c.url;
    s.S3CompatibleAccessKeyID = c.key;
    s.S3CompatibleSecretAccessKey = c.secret;
    EXPECT_EQ(loadError("s3_compatible", s), c.want) << c.url;
  }
  for (const char* url : {"https://h", "http://h:9000"}) {
    ObjectStoreSettings s;
    s.S3CompatibleServiceURL = url;
    s.S3CompatibleAccessKeyID = "AK";
    s.S3CompatibleSecretAccessKey = "SK";
    auto store = LoadObjectStore(Context::background(), "s3_compatible", s);
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ((*store)->Scheme(), std::string(url).substr(0, std::string(url).find(':')));
  }
}

TEST(SplitEndpointTest, Table) {
  struct Case {
    std::string url;
    bool ok;
    std::string endpoint;
    bool secure;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", true, "127.0.0.1:9000", false},
      {"https://storage.example", true, "storage.example", true},
      {"https://", true, "", true},
      {"storage.example", false, "", false},
      {"https://a://b", false, "", false},
      {"Http://a", false, "", false},
  };
  for (const Case& c : cases) {
    auto got = splitEndpoint(c.url);
    ASSERT_EQ(got.ok(), c.ok) << c.url;
    if (!c.ok) {
      // A refusal has to quote the URL it was given. The loop then moves on, because a failed
      // result holds no endpoint to compare.
      EXPECT_NE(got.error().message().find(c.url), std::string::npos) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->endpoint, c.endpoint);
    EXPECT_EQ(got->secure, c.secure);
  }
}

TEST_F(LoadTest, LocalIsRootedAtTheSetting) {
  ObjectStoreSettings s;
  // The directory doesn't exist yet; loading the store has to create it.
  s.LocalStorageRoot = (dir_.path() / "root").string();
  auto store = LoadObjectStore(ctx_, "local", s);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ((*store)->Scheme(), "file");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "root"));
  auto lines = logs_.texts();
  // Exactly one line is expected, and the ASSERT also keeps lines[0] from being read out of an
  // empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Creating local disk object store rooted at " + s.LocalStorageRoot),
            std::string::npos);
}

TEST_F(LoadTest, LocalWithoutRootUsesTheMockDirectory) {
  fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  fs::path before = fs::current_path();
  // The default root is relative, "../mockgcs", so the working directory decides where it lands:
  // from work it is the temporary directory. The working directory belongs to the whole process
  // and is put back before the first ASSERT, which could leave the test early.
  fs::current_path(work);
  auto store = LoadObjectStore(ctx_, "local", {});
  fs::current_path(before);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "mockgcs"));
  auto* local = dynamic_cast<LocalDiskObjectStore*>(store->get());
  ASSERT_NE(local, nullptr);
  // The root is kept as it was spelled, not turned into an absolute path.
  EXPECT_EQ(local->root(), "../mockgcs");
}

TEST_F(LoadTest, LocalRootThatIsAFileFails) {
  fs::path file = dir_.path() / "file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ObjectStoreSettings s;
  s.LocalStorageRoot = file.string();
  EXPECT_EQ(loadError("local", s), "path exists but is not a directory");
}

TEST_F(LoadTest, StartupStoresAndBucketCheck) {
  ObjectStoreSettings o;
  // The wrong case makes the load fail, which shows the loader's message behind the builder's
  // prefix.
  o.RecordingStorageProvider = "Local";
  auto rec = BuildRecordingStore(ctx_, o);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(),
            "Failed to build recording store: unrecognized storage provider: Local");
  // The inbox store reads its own provider field; with no S3 settings given, it stops at the first
  // check, the URL.
  o.InboxStorageProvider = "s3_compatible";
  auto inbox = BuildInboxStore(ctx_, o);
  ASSERT_FALSE(inbox.ok());
  EXPECT_EQ(inbox.error().message(),
            "Failed to associate object store for on-prem primary site: S3CompatibleServiceURL "
            "must be configured");

  // InboxStorageProvider still names the unusable provider here, and the recording store must load
  // regardless.
  o.RecordingStorageProvider = "local";
  o.LocalStorageRoot = (dir_.path() / "rec").string();
  auto ok = BuildRecordingStore(ctx_, o);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "rec"));

  struct Case {
    std::string provider, bucket;
    bool ok;
  };
  // An empty bucket name passes only for the exact name "local". "Local" is treated like a remote
  // provider, so it needs a bucket too.
  const Case cases[] = {{"local", "", true},
                        {"local", "b", true},
                        {"aws", "", false},
                        {"aws", "recordings", true},
                        {"Local", "", false}};
  for (const Case& c : cases) {
    ObjectStoreSettings b;
    b.RecordingStorageProvider = c.provider;
    b.RecordingStorageBucketName = c.bucket;
    Status st = CheckRecordingBucket(b);
    ASSERT_EQ(st.ok(), c.ok) << c.provider << "/" << c.bucket;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "recording_storage_bucket_name cannot be empty");
    }
  }
}

TEST(StoreSettingsTest, ProviderDefaultsUnlessSet) {
  ObjectStoreSettings s;
  EXPECT_EQ(s.AWS.signedURLLifetime, std::chrono::minutes(15));
  EXPECT_EQ(s.AWS.copyWorkers, 10);
  // 104857600 is 100 * 1024 * 1024 bytes and 5242880 is 5 * 1024 * 1024.
  EXPECT_EQ(s.AWS.copyPartSize, 104857600);
  EXPECT_EQ(s.AWS.writerPartSize, 5242880);
  EXPECT_EQ(s.Azure.signedURLLifetime, std::chrono::minutes(15));
  EXPECT_TRUE(s.Azure.accountKey.empty());
  EXPECT_TRUE(s.GoogleClientOptions.empty());
  gcs::GCSOptions google;
  EXPECT_EQ(google.signedURLLifetime, std::chrono::minutes(15));
  EXPECT_FALSE(google.bucketAttrs.has_value());
}

TEST_F(LoadTest, AWSStoreGetsItsOptions) {
  ObjectStoreSettings s;
  // The four values differ from the defaults (10 workers, 100 MiB, 5 MiB, 15 minutes), so a store
  // built without these settings would not compare equal below.
  s.AWS.copyWorkers = 3;
  s.AWS.copyPartSize = 7 * 1024 * 1024;
  s.AWS.writerPartSize = 9 * 1024 * 1024;
  s.AWS.signedURLLifetime = std::chrono::minutes(1);
  auto store = LoadObjectStore(ctx_, "aws", s);
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto* aws = dynamic_cast<s3::S3ObjectStore*>(store->get());
  ASSERT_NE(aws, nullptr);
  EXPECT_EQ(aws->options(), s.AWS);
}

}  // namespace
}  // namespace tarnwick::storage
