// Every caller of the HTTP client behind a fault-injecting relay: the S3 store against
// radosgw, the Azure store against Azurite, the Cloud Storage store against the JSON API
// stub, and the platform client against its simulator. One table: a caller, the fault
// and which requests get it, and what must come of it. The stores' uploads must complete
// with byte-identical objects at the peer (read back without the relay); the platform
// client retries a GET that got no answer and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/client.h"
#include "platform/client.h"
#include "platform_simulator/simulator.h"
#include "storage/azure/azure_store.h"
#include "storage/azurite_peer.h"
#include "storage/gcs/gcs_store.h"
#include "storage/gcs_stub.h"
#include "storage/load.h"
#include "storage/store_data.h"
#include "testing/fault_proxy.h"
#include "testing/temp_dir.h"
#include "util/hash.h"
#include "util/io.h"
#include "util/utils.h"

namespace tarnwick {
namespace {

using storage::ObjectStore;
using storage::testing::pattern;
using storage::testing::readAll;
using tarnwick::testing::Fault;
using tarnwick::testing::FaultProxy;

constexpr size_t kMiB = 1024 * 1024;

enum class Caller { kS3, kAzure, kGCS, kPlatformGet, kPlatformPatch };

const char* callerName(Caller c) {
  switch (c) {
    case Caller::kS3:
      return "s3";
    case Caller::kAzure:
      return "azure";
    case Caller::kGCS:
      return "gcs";
    case Caller::kPlatformGet:
      return "platform_get";
    case Caller::kPlatformPatch:
      return "platform_patch";
  }
  return "?";
}

// Which requests get the fault.
enum class Which {
  kEveryThird,  // every third request that may be repeated, from the second on
  kTenPercent,  // the second of those and one in ten at random (fixed seed), faults of
                // every kind
  kFirst,       // the first request
};

struct Case {
  Caller caller;
  Fault fault;
  Which which;
  // For the platform client: whether the call succeeds, and how many requests it takes.
  bool succeeds = true;
  int requests = 0;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  std::string which = c.which == Which::kEveryThird   ? "every_third"
                      : c.which == Which::kTenPercent ? "ten_percent"
                                                      : "first";
  return std::string(callerName(c.caller)) + "_" + testing::faultName(c.fault) + "_" + which;
}

// Requests that are never repeated (each makes something new) keep their answers: the
// relay only breaks requests the callers may send again.
bool repeatable(const std::string& head) {
  std::string line = head.substr(0, head.find("\r\n"));
  if (line.rfind("POST ", 0) == 0) return line.find("uploadId=") != std::string::npos;
  return line.find("restype=container") == std::string::npos;
}

FaultProxy::Plan planFor(const Case& c) {
  switch (c.which) {
    case Which::kFirst:
      return [f = c.fault](int n, const std::string&) { return n == 0 ? f : Fault::kNone; };
    case Which::kEveryThird: {
      auto count = std::make_shared<std::atomic<int>>(0);
      return [f = c.fault, count](int, const std::string& head) {
        if (!repeatable(head)) return Fault::kNone;
        return (*count)++ % 3 == 1 ? f : Fault::kNone;
      };
    }
    case Which::kTenPercent: {
      auto rng = std::make_shared<std::mt19937>(20261215);
      auto mu = std::make_shared<std::mutex>();
      auto count = std::make_shared<int>(0);
      return [rng, mu, count](int, const std::string& head) {
        if (!repeatable(head)) return Fault::kNone;
        static constexpr Fault kAll[] = {Fault::kReset, Fault::k500,      Fault::k503,
                                         Fault::k429,   Fault::kTruncate, Fault::kSlow};
        std::lock_guard<std::mutex> g(*mu);
        // The second request always fails, so that short uploads meet a fault too.
        if ((*count)++ != 1 && (*rng)() % 10 != 0) return Fault::kNone;
        return kAll[(*rng)() % 6];
      };
    }
  }
  return {};
}

bool skipPeers() {
  const char* v = std::getenv("TARNWICK_SKIP_PEERS");
  return v != nullptr && std::string(v) == "1";
}

// The radosgw endpoint and keys, as tests/peers/radosgw.sh wrote them.
std::map<std::string, std::string> radosgw() {
  std::map<std::string, std::string> vars;
  const char* path = std::getenv("TARNWICK_RADOSGW_ENV");
  if (path == nullptr) return vars;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (size_t eq = line.find('='); eq != std::string::npos) {
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return vars;
}

std::shared_ptr<ObjectStore> s3Store(const std::string& endpoint,
                                     const std::map<std::string, std::string>& peer) {
  storage::ObjectStoreSettings s;
  s.S3CompatibleServiceURL = endpoint;
  s.S3CompatibleAccessKeyID = peer.at("RGW_ACCESS_KEY");
  s.S3CompatibleSecretAccessKey = peer.at("RGW_SECRET_KEY");
  auto store = storage::LoadObjectStore(Context::background(), "s3_compatible", s);
  EXPECT_TRUE(store.ok()) << store.error().message();
  return store.ok() ? *store : nullptr;
}

std::shared_ptr<ObjectStore> azureStore(const std::string& endpoint) {
  return std::make_shared<storage::azure::AzureObjectStore>(
      storage::testing::devAccountOptions(endpoint), nullptr, std::make_shared<http::Client>());
}

std::shared_ptr<ObjectStore> gcsStore(const std::string& endpoint) {
  storage::gcs::GCSOptions o;
  o.endpoint = endpoint;
  o.chunkSize = 256 * 1024;
  o.retry.initial = std::chrono::milliseconds(1);
  o.retry.max = std::chrono::milliseconds(4);
  return std::make_shared<storage::gcs::GCSObjectStore>(Context::background(), o,
                                                        std::make_shared<http::Client>());
}

class HttpFaultsTest : public ::testing::TestWithParam<Case> {
 protected:
  // Uploads through the relay, reads back without it.
  void uploadAndCompare(ObjectStore& viaRelay, ObjectStore& direct, const std::string& bucket,
                        size_t size, const FaultProxy& proxy) {
    std::string data = pattern(size, 11);
    BufReadSeekCloser in(data);
    Status st = viaRelay.Put(ctx_, bucket, "dir/object.bin", in, {"k", "v"});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_GT(proxy.faults(), 0);
    auto stats = viaRelay.Stat(ctx_, bucket, "dir/object.bin");
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(stats->SizeBytes, static_cast<int64_t>(size));
    auto got = direct.Get(ctx_, bucket, "dir/object.bin");
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::string back = readAll(**got);
    EXPECT_TRUE((*got)->close().ok());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the stored object differs from what was uploaded";
  }

  Context ctx_ = Context::background();
};

TEST_P(HttpFaultsTest, UploadsCompleteAndOnlyRepeatableRequestsAreRepeated) {
  const Case& c = GetParam();
  switch (c.caller) {
    case Caller::kS3: {
      auto peer = radosgw();
      if (peer.empty() || peer["RGW_ENDPOINT"].empty()) {
        if (skipPeers()) GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
        FAIL() << "radosgw is not running: it is started by the ctest fixture radosgw_start";
      }
      FaultProxy proxy(testing::portOfURL(peer["RGW_ENDPOINT"]), planFor(c));
      auto direct = s3Store(peer["RGW_ENDPOINT"], peer);
      auto relayed = s3Store(proxy.url(), peer);
      ASSERT_TRUE(direct && relayed);
      std::string bucket = "faults-" + asciiLower(newUUIDv4().substr(0, 8));
      ASSERT_TRUE(direct->NewBucket(ctx_, bucket, {}).ok());
      // Three parts of the default size: several part uploads and a completion.
      uploadAndCompare(*relayed, *direct, bucket, 12 * kMiB + 321, proxy);
      return;
    }
    case Caller::kAzure: {
      if (storage::testing::skipPeers()) GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
      auto azurite = storage::testing::readAzurite();
      ASSERT_TRUE(azurite.has_value())
          << "Azurite is not running: it is started by the ctest fixture azurite_start";
      FaultProxy proxy(testing::portOfURL(azurite->httpURL), planFor(c));
      std::string path = azurite->httpURL.substr(azurite->httpURL.find('/', 8));
      auto direct = azureStore(azurite->httpURL);
      auto relayed = azureStore(proxy.url() + path);
      std::string container = "faults" + newUUIDv4().substr(0, 8);
      ASSERT_TRUE(direct->NewBucket(ctx_, container, {}).ok());
      // Larger than the first block: staged blocks and a commit.
      uploadAndCompare(*relayed, *direct, container, storage::azure::kPutBlockSize + 3 * kMiB + 77,
                       proxy);
      return;
    }
    case Caller::kGCS: {
      storage::testing::GCSStub stub;
      std::string url = stub.start();
      stub.buckets["bkt"].project = "p";
      FaultProxy proxy(testing::portOfURL(url), planFor(c));
      auto direct = gcsStore(url);
      auto relayed = gcsStore(proxy.url());
      // Many resumable chunks of 256 KiB.
      uploadAndCompare(*relayed, *direct, "bkt", 3 * kMiB + 5, proxy);
      return;
    }
    case Caller::kPlatformGet:
    case Caller::kPlatformPatch: {
      platform_sim::SimulatorConfig config;
      config.siteToken = "site-token";
      config.deviceToken = "device-token";
      testing::TempDir simData("faults-sim");
      config.dataDir = simData.path().string();
      platform_sim::Simulator sim(config);
      ASSERT_GT(sim.start(0), 0);
      FaultProxy proxy(testing::portOfURL(sim.baseURL()), planFor(c));
      platform::ClientOptions o;
      o.retryPause = [](const Context&, std::chrono::milliseconds) { return true; };
      auto client =
          platform::NewConsoleClient("DeviceAgent", proxy.url(), "1.0.0", "device-token", o);
      Status st = OkStatus();
      if (c.caller == Caller::kPlatformGet) {
        auto res = client->GetRecordings(ctx_);
        st = res.ok() ? OkStatus() : Status(res.error());
      } else {
        auto res = client->PatchRecordings(ctx_, platform::PatchRecordingsRequest{});
        st = res.ok() ? OkStatus() : Status(res.error());
      }
      EXPECT_EQ(st.ok(), c.succeeds) << (st.ok() ? std::string() : st.error().message());
      EXPECT_EQ(proxy.requests(), c.requests);
      sim.stop();
      return;
    }
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, HttpFaultsTest, ::testing::Values(
    Case{Caller::kS3, Fault::kReset, Which::kEveryThird},
    Case{Caller::kS3, Fault::k500, Which::kEveryThird},
    Case{Caller::kS3, Fault::k503, Which::kEveryThird},
    Case{Caller::kS3, Fault::k429, Which::kEveryThird},
    Case{Caller::kS3, Fault::kTruncate, Which::kEveryThird},
    Case{Caller::kS3, Fault::kSlow, Which::kEveryThird},
    Case{Caller::kS3, Fault::kNone, Which::kTenPercent},
    Case{Caller::kAzure, Fault::kReset, Which::kEveryThird},
    Case{Caller::kAzure, Fault::k500, Which::kEveryThird},
    Case{Caller::kAzure, Fault::k503, Which::kEveryThird},
    Case{Caller::kAzure, Fault::k429, Which::kEveryThird},
    Case{Caller::kAzure, Fault::kTruncate, Which::kEveryThird},
    Case{Caller::kAzure, Fault::kSlow, Which::kEveryThird},
    Case{Caller::kAzure, Fault::kNone, Which::kTenPercent},
    Case{Caller::kGCS, Fault::kReset, Which::kEveryThird},
    Case{Caller::kGCS, Fault::k500, Which::kEveryThird},
    Case{Caller::kGCS, Fault::k503, Which::kEveryThird},
    Case{Caller::kGCS, Fault::k429, Which::kEveryThird},
    Case{Caller::kGCS, Fault::kTruncate, Which::kEveryThird},
    Case{Caller::kGCS, Fault::kSlow, Which::kEveryThird},
    Case{Caller::kGCS, Fault::kNone, Which::kTenPercent},
    // The platform client's own rules: a GET without an answer is tried again, a status
    // never is, and nothing but a GET is ever sent twice.
    Case{Caller::kPlatformGet, Fault::kReset, Which::kFirst, true, 2},
    Case{Caller::kPlatformGet, Fault::kTruncate, Which::kFirst, false, 1},
    Case{Caller::kPlatformGet, Fault::k503, Which::kFirst, false, 1},
    Case{Caller::kPlatformGet, Fault::kSlow, Which::kFirst, true, 1},
    Case{Caller::kPlatformPatch, Fault::kReset, Which::kFirst, false, 1},
    Case{Caller::kPlatformPatch, Fault::k500, Which::kFirst, false, 1}),
    caseName);
// clang-format on

}  // namespace
}  // namespace tarnwick
