/*
 * Runs the platform client against a simulated platform and checks both sides: the exact requests
 * that arrive and the results or error texts the caller gets. The fixture supplies the simulator
 * sim_, ready-made clients and the recorded requests and retry pauses. A test usually queues a
 * Fault, which decides how the simulator answers the next matching request, then calls the client
 * and compares messages, request counts and pauses. The operations() table lets the failure tests
 * run the same faults over six calls. Faults are used up in order, so a test has to queue as many
 * as the requests it expects to spoil. The import tests cover the two-step upload, where a link is
 * requested first and the file is then sent to it.
 */
#include "platform/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "sim_fixture.h"
#include "util/hash.h"
#include "util/safe_text.h"

namespace tarnwick::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Action = platform_sim::Fault::Action;

// The pauses expected when no attempt of a GET is answered. There are three for three attempts,
// since the last failed attempt is followed by a pause too; a GET answered on its third attempt
// records just the first two.
const std::vector<milliseconds> kRetryPauses = {milliseconds(500), milliseconds(1000),
                                                milliseconds(2000)};

// The defaults describe a fault that spoils one request. A larger count spoils that many in a row,
// and the trickle test passes 0 for a fault that has to last through all its operations.
platform_sim::Fault fault(Action action, int status = 500, std::string body = "", size_t bytes = 0,
                          int count = 1) {
  platform_sim::Fault f;
  f.action = action;
  f.status = status;
  f.body = std::move(body);
  f.bytes = bytes;
  f.count = count;
  return f;
}

// One operation of the client, run for its error.
struct Operation {
  std::string name;
  std::string method;
  std::string noResponse;  // message prefix when no answer came
  std::string decode;      // prefix when a 200 answer does not decode
  // The whole message is status, the code, statusRest and then the body as received, for example
  // "got 503 response fetching site profile: busy".
  std::string status;      // prefix of the status message, before "%d"
  std::string statusRest;  // after "%d", before the body
  std::string read;        // prefix of the unreadable-error-body message, before "%d"
  std::function<Status(const Client&)> run;
};

// Builds one entry for each call that returns a decoded answer, so a test can loop over them and
// compare texts by field. StreamRecordings and Import are not in the table and have tests of their
// own.
std::vector<Operation> operations() {
  // Reduces results of different types to a plain Status, which lets all entries share one
  // function type. The error is passed on unchanged because the tests compare its text and kind.
  auto ignore = [](auto r) -> Status {
    if (!r.ok()) return Fail(r.error());
    return OkStatus();
  };
  PostRecordingsRequest post;
  PatchRecordingsRequest patch;
  patch.Deletions.push_back({"c1", "robot-1", "2024-03-01T12:00:00Z", std::nullopt});
  // The lambdas capture by value: they outlive this function, so references to ignore, post or
  // patch would dangle when run is called.
  return {
      {"SiteInfo", "GET", "failed to request site profile: ", "failed to parse site profile: ",
       "got ", " response fetching site profile: ", "failed to read ",
       [=](const Client& c) { return ignore(c.SiteInfo(Context::background())); }},
      {"DeviceInfo", "GET",
       "failed to request device profile: ", "failed to parse device profile: ", "got ",
       " response fetching device profile: ", "failed to read ",
       [=](const Client& c) { return ignore(c.DeviceInfo(Context::background())); }},
      {"GetDevice", "GET", "failed to get device: ", "failed to decode devices response: ", "got ",
       " response fetching device: ", "failed to read ",
       [=](const Client& c) { return ignore(c.GetDevice(Context::background(), "robot-1")); }},
      {"GetRecordings", "GET",
       "failed to get recordings: ", "failed to parse recordings response: ", "got ",
       " response fetching recordings: ", "failed to read ",
       [=](const Client& c) { return ignore(c.GetRecordings(Context::background())); }},
      {"PostRecordings", "POST", "failed to post recordings: ", "failed to decode post response: ",
       "unexpected ", " post response: ", "failed to read ",
       [=](const Client& c) { return ignore(c.PostRecordings(Context::background(), post)); }},
      {"PatchRecordings", "PATCH",
       "failed to execute patch request: ", "failed to decode patch response: ", "unexpected ",
       " patch response status: ", "failed to read ",
       [=](const Client& c) { return ignore(c.PatchRecordings(Context::background(), patch)); }},
  };
}

// Reads in binary mode so that the bytes compare exactly with what was uploaded. A file that
// cannot be opened gives an empty string, which then fails the comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientTest : public SimulatorTest {};

// Only the role DeviceAgent selects the device scheme and user agent. Any other role, even an
// unknown one, gets the site scheme, as the third case shows.
TEST_F(ClientTest, CredentialHeadersPerRole) {
  struct Case {
    std::string role;
    std::string token;
    std::string authorization;
    std::string userAgent;
  };
  for (const Case& c : std::vector<Case>{
           {"DeviceAgent", "d-tok", "DeviceToken d-tok", "tw-device-agent (1.2.0)"},
           {"SiteController", "s-tok", "SiteToken s-tok", "tw-vantreo (1.2.0)"},
           {"SomethingElse", "s-tok", "SiteToken s-tok", "tw-vantreo (1.2.0)"},
       }) {
    auto [authorization, userAgent] = credentialHeaders(c.role, "1.2.0", c.token);
    EXPECT_EQ(authorization, c.authorization) << c.role;
    EXPECT_EQ(userAgent, c.userAgent) << c.role;
  }
}

TEST_F(ClientTest, EveryApiRequestCarriesTheAgentHeaders) {
  auto device = deviceClient();
  auto site = siteClient();
  ASSERT_TRUE(device->DeviceInfo(Context::background()).ok());
  ASSERT_TRUE(device->GetRecordings(Context::background()).ok());
  ASSERT_TRUE(site->SiteInfo(Context::background()).ok());
  ASSERT_TRUE(site->PostRecordings(Context::background(), {}).ok());
  ASSERT_TRUE(site->PatchRecordings(Context::background(), {}).ok());

  auto reqs = apiRequests();
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    // The first two requests came from the device client and the other three from the site client,
    // in the order of the calls above.
    bool isDevice = i < 2;
    SCOPED_TRACE(reqs[i].target);
    EXPECT_EQ(reqs[i].header("Authorization"), isDevice ? std::string("DeviceToken ") + kDeviceToken
                                                        : std::string("SiteToken ") + kSiteToken);
    EXPECT_EQ(reqs[i].header("User-Agent"),
              isDevice ? "tw-device-agent (1.2.0)" : "tw-vantreo (1.2.0)");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    // An "Expect: 100-continue" header would make the client wait for an interim answer before it
    // sends its body.
    EXPECT_EQ(reqs[i].header("Expect"), "");
  }
  EXPECT_EQ(reqs[0].target, "/internal/platform/v1/device-info");
  EXPECT_EQ(reqs[1].target, "/internal/platform/v1/recordings?status=syncRequested");
  EXPECT_EQ(reqs[2].target, "/internal/platform/v1/site-info");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].target, "/internal/platform/v1/recordings?acceptPartialResult=true");
  EXPECT_EQ(reqs[4].method, "PATCH");
  EXPECT_EQ(reqs[4].target, "/internal/platform/v1/recordings");
}

// A path in the base URL is kept and the API path is appended to it. The simulator serves nothing
// under /api, so the 404 also shows that its body goes into the message whole, trailing newline
// included.
TEST_F(ClientTest, BaseURLIsUsedAsConfigured) {
  auto client =
      NewConsoleClient("DeviceAgent", sim_->baseURL() + "/api", kVersion, kDeviceToken, options());
  Result<GetDeviceInfoResponse> info = client->DeviceInfo(Context::background());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(),
            "got 404 response fetching device profile: {\"error\":\"not found\"}\n");
  EXPECT_EQ(apiRequests().at(0).target, "/api/internal/platform/v1/device-info");
}

// A missing retention and a null one both read as no value, while 0 stays a value of its own. Code
// that treats 0 as absent would lose that difference. Members the client does not know, such as
// extra, are ignored.
TEST_F(ClientTest, ProfilesReadRetentionAsOptional) {
  struct Case {
    std::string body;
    std::optional<int64_t> retain;
  };
  auto client = siteClient();
  for (const Case& c : std::vector<Case>{
           {R"({"id":"s1","name":"Yard","retainRecordingsSeconds":null})", std::nullopt},
           {R"({"id":"s1","name":"Yard"})", std::nullopt},
           {R"({"id":"s1","name":"Yard","retainRecordingsSeconds":0})", 0},
           {R"({"id":"s1","name":"Yard","retainRecordingsSeconds":86400,"extra":[1]})", 86400},
       }) {
    // A status fault with code 200 is the way to make the simulator return a chosen body as a
    // normal answer.
    sim_->addFault(fault(Action::kStatus, 200, c.body));
    Result<GetSiteInfoResponse> info = client->SiteInfo(Context::background());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->ID, "s1");
    EXPECT_EQ(info->Name, "Yard");
    EXPECT_EQ(info->RetainRecordingsSeconds, c.retain) << c.body;
  }
}

TEST_F(ClientTest, DeviceProfileFromThePlatform) {
  sim_->setDeviceRetention(3600);
  Result<GetDeviceInfoResponse> info = deviceClient()->DeviceInfo(Context::background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info.value(), (GetDeviceInfoResponse{"device-1", "robot-1", 3600}));
}

// The slash in the name must become %2F, or the platform would see two path segments and look for
// another device. The simulator finds the device under its plain name, so the escaping also has to
// survive the round trip.
TEST_F(ClientTest, GetDeviceEscapesTheNameAsOnePathSegment) {
  sim_->addDevice("dev-42", "robot/1 a;b");
  Result<GetDeviceResponse> dev = siteClient()->GetDevice(Context::background(), "robot/1 a;b");
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  EXPECT_EQ(dev.value(), (GetDeviceResponse{"dev-42", "robot/1 a;b"}));
  // The recorded target is the request line as sent, before any decoding.
  EXPECT_EQ(apiRequests().at(0).target, "/v1/devices/robot%2F1%20a%3Bb");

  Result<GetDeviceResponse> missing = siteClient()->GetDevice(Context::background(), "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "got 404 response fetching device: {\"error\":\"device not found\"}\n");
}

// Escaping works on bytes, with upper-case hex digits: the two UTF-8 bytes C3 A9 of one letter
// become %C3%A9. A percent sign is itself escaped, so escaping a text twice changes it again.
TEST(EscapePathSegment, KeepsOnlyTheSegmentSafeCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"robot/1", "robot%2F1"},
           {"a-b_c.d~e", "a-b_c.d~e"},
           {"x:y@z&w=v+u$t", "x:y@z&w=v+u$t"},
           {"a b;c,d?e#f%g", "a%20b%3Bc%2Cd%3Fe%23f%25g"},
           {"\xc3\xa9", "%C3%A9"},
           {"", ""},
       }) {
    EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
  }
}

TEST_F(ClientTest, GetRecordingsListsSyncRequestedRecordings) {
  sim_->addDevice("dev-7", "arm");
  // Puts a recording into the syncRequested state, the one the client's query asks for.
  sim_->requestImport("0123456789abcdef0123456789abcdef", "dev-7", "arm");
  Result<GetRecordingsResponse> recs = deviceClient()->GetRecordings(Context::background());
  ASSERT_TRUE(recs.ok()) << recs.error().message();
  ASSERT_EQ(recs->Data.size(), 1u);
  EXPECT_EQ(recs->Data[0],
            (GetRecordingsResponseItem{"0123456789abcdef0123456789abcdef", {"dev-7", "arm"}}));
}

// Pins the request body byte for byte, and checks that an answer which accepts one recording and
// rejects the other is still a success. The caller has to look at Errors to learn about
// c-rejected; an ok() result alone does not say that everything was taken.
TEST_F(ClientTest, PostRecordingsSendsTheExactBodyAndReadsPartialResults) {
  PostRecordingsRequest req;
  // The length is given because the first byte is NUL, at which a plain literal would end. The
  // five bytes 00 01 3C 3E 26 appear in the body as the base64 text AAE8PiY=.
  req.SchemasByTopicVersion["v2"] = std::string("\x00\x01<>&", 5);
  // Added after v2 but written before it, so the body lists versions by key and not by insertion.
  req.SchemasByTopicVersion["v1"] = "";
  PostRecording a{"dir/<a>&b.mcap",
                  "robot-1",
                  "2024-03-05T07:08:09.5Z",
                  "2024-03-05T07:09:00Z",
                  "2024-03-05T07:10:00Z",
                  1048576,
                  "c-accepted",
                  {}};
  a.Topics.push_back({"/imu", "v2", "ros2msg", "sensor_msgs/Imu", "cdr"});
  PostRecording b{"b.bag", "robot-1", "", "", "", 0, "c-rejected", {}};
  req.Recordings = {a, b};
  sim_->rejectContentID("c-rejected", "bad recording");

  Result<PostRecordingsResponse> res = deviceClient()->PostRecordings(Context::background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->Data.size(), 1u);
  EXPECT_EQ(res->Data[0].ContentID, "c-accepted");
  EXPECT_THAT(res->Data[0].RecordingID, StartsWith("rec-"));
  EXPECT_THAT(res->Errors, ElementsAre(PostRecordingResponseError{"c-rejected", "bad recording"}));
  EXPECT_THAT(res->RequestID, StartsWith("req-"));

  EXPECT_EQ(apiRequests().at(0).body,
            R"({"schemasByTopicVersion":{"v1":"","v2":"AAE8PiY="},"recordings":[)"
            R"({"path":"dir/\u003ca\u003e\u0026b.mcap","deviceName":"robot-1",)"
            R"("dataStart":"2024-03-05T07:08:09.5Z","dataEnd":"2024-03-05T07:09:00Z",)"
            R"("ctime":"2024-03-05T07:10:00Z","sizeInBytes":"1048576","contentId":"c-accepted",)"
            R"("topics":[{"topic":"/imu","topicVersion":"v2","schemaEncoding":"ros2msg",)"
            R"("schemaName":"sensor_msgs/Imu","encoding":"cdr"}]},)"
            R"({"path":"b.bag","deviceName":"robot-1","dataStart":"","dataEnd":"","ctime":"",)"
            R"("sizeInBytes":"0","contentId":"c-rejected","topics":[]}]})"
            "\n");
}

// A post writes its empty map and empty list as {} and [], whereas a patch leaves empty lists out
// altogether.
TEST_F(ClientTest, EmptyPostStillSendsListsAndMap) {
  ASSERT_TRUE(deviceClient()->PostRecordings(Context::background(), {}).ok());
  EXPECT_EQ(apiRequests().at(0).body, "{\"schemasByTopicVersion\":{},\"recordings\":[]}\n");
}

// Each case pairs a request with its exact body. An absent errorInfo is left out, but a present
// one is written in full, so "retryable":false still appears.
TEST_F(ClientTest, PatchLeavesOutEmptyListsAndAbsentErrorInfo) {
  struct Case {
    PatchRecordingsRequest req;
    std::string body;
  };
  std::vector<Case> cases;
  {
    PatchRecordingsRequest r;
    r.PendingUploads.push_back({"c1", "robot-1", std::nullopt});
    r.PendingUploads.push_back(
        {"c2", "robot-1", ErrorInfo{"recording not found in storage", false}});
    cases.push_back({r, R"({"pendingUploads":[{"contentId":"c1","deviceName":"robot-1"},)"
                        R"({"contentId":"c2","deviceName":"robot-1","errorInfo":)"
                        R"({"message":"recording not found in storage","retryable":false}}]})"
                        "\n"});
  }
  {
    PatchRecordingsRequest r;
    r.Deletions.push_back({"c3", "robot-1", "2024-03-01T12:00:00Z", std::nullopt});
    cases.push_back({r, R"({"deletions":[{"contentId":"c3","deviceName":"robot-1",)"
                        R"("edgeDeletedAt":"2024-03-01T12:00:00Z"}]})"
                        "\n"});
  }
  {
    // Both lists, several items, and text the encoder escapes (the markup characters as
    // \u escapes, a byte that is no UTF-8 replaced).
    PatchRecordingsRequest r;
    // The lone byte FF cannot stand in UTF-8 text; the expected body has the three bytes EF BF BD,
    // U+FFFD, in its place.
    r.Deletions.push_back(
        {"c4", "robot-<1>&", "2024-03-01T12:00:00Z", ErrorInfo{"bad \"\xff\" name", true}});
    r.Deletions.push_back({"c5", "robot-2", "2024-03-01T12:00:00Z", std::nullopt});
    r.PendingUploads.push_back({"c6", "robot-3", std::nullopt});
    cases.push_back(
        {r, R"({"deletions":[{"contentId":"c4","deviceName":"robot-\u003c1\u003e\u0026",)"
            R"("edgeDeletedAt":"2024-03-01T12:00:00Z","errorInfo":{"message":)"
            "\"bad \\\"\xef\xbf\xbd\\\" name\","
            R"("retryable":true}},{"contentId":"c5","deviceName":"robot-2",)"
            R"("edgeDeletedAt":"2024-03-01T12:00:00Z"}],"pendingUploads":[{"contentId":"c6",)"
            R"("deviceName":"robot-3"}]})"
            "\n"});
  }
  // With both lists empty the body is a bare object, and the request is sent all the same.
  cases.push_back({PatchRecordingsRequest{}, "{}\n"});
  auto client = deviceClient();
  for (size_t i = 0; i < cases.size(); ++i) {
    Result<PatchRecordingsResponse> res =
        client->PatchRecordings(Context::background(), cases[i].req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    // Index i works because each patch causes exactly one request.
    EXPECT_EQ(apiRequests().at(i).body, cases[i].body);
  }
  auto state = sim_->state();
  ASSERT_EQ(state["patches"].size(), 4u);
}

// Runs one client through six kinds of bad answer for every operation. They separate three stages:
// an error status, a good status whose body cannot be used, and an error status whose body cannot
// be read to its end.
TEST_F(ClientTest, FailuresCarryTheOperationsMessages) {
  auto client = deviceClient();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // The simulator keeps its requests across the loop, so counts are taken relative to this
    // value.
    size_t before = apiRequests().size();

    sim_->addFault(fault(Action::kStatus, 503, "busy <now>"));
    Status st = op.run(*client);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), op.status + "503" + op.statusRest + "busy <now>");
    EXPECT_EQ(apiRequests().size(), before + 1) << "a status is never retried";

    sim_->addFault(fault(Action::kStatus, 200, "not json"));
    st = op.run(*client);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(op.decode));

    // One body serves all operations: id is a number, data an object and requestId a list, so each
    // operation meets at least one member of the wrong type.
    sim_->addFault(fault(Action::kStatus, 200, R"({"id":7,"data":{},"requestId":[]})"));
    st = op.run(*client);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(op.decode));
    EXPECT_THAT(st.error().message(), HasSubstr("cannot read member"));

    sim_->addFault(fault(Action::kStatus, 200, "[1,2]"));
    st = op.run(*client);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), op.decode + "want a JSON object, got array");

    // The status line says 200 but the body breaks off. This counts as a decoding failure, not as
    // a missing answer, so the message takes the decode prefix.
    sim_->addFault(fault(Action::kTruncate, 200, "", 4000));
    st = op.run(*client);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(op.decode));

    // The same cut under an error status takes the read prefix with the code, for example "failed
    // to read 502 ", since there is no complete body to quote.
    sim_->addFault(fault(Action::kTruncate, 502, "", 4000));
    st = op.run(*client);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(op.read + "502 "));
  }
}

// The answer is 8 MiB against a cap of 64 * 1024 = 65536 bytes, and the message names the cap, not
// the size of the answer. The status had already arrived, so the prefix is the one for a body that
// cannot be used.
TEST_F(ClientTest, HugeAnswersAreRefusedWithoutKeepingThem) {
  ClientOptions o = options();
  o.limits.maxResponseBytes = 64 * 1024;
  auto client = NewConsoleClient("DeviceAgent", sim_->baseURL(), kVersion, kDeviceToken, o);
  sim_->addFault(fault(Action::kHuge, 200, "", 8 * 1024 * 1024));
  Result<GetRecordingsResponse> res = client->GetRecordings(Context::background());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), StartsWith("failed to parse recordings response: Get \""));
  EXPECT_THAT(res.error().message(), HasSubstr("response body larger than 65536 bytes"));
}

// Only GET is tried again. A POST or PATCH may have taken effect before the connection closed, so
// repeating it could apply it twice; it gets one attempt and no pause.
TEST_F(ClientTest, GetWithoutAnswerIsTriedThreeTimesWithGrowingPauses) {
  auto client = deviceClient();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    pauses_.clear();
    size_t before = apiRequests().size();
    bool get = op.method == "GET";
    // The count matches the attempts expected. One fault too many would stay queued and spoil the
    // next operation in the loop.
    sim_->addFault(fault(Action::kClose, 500, "", 0, get ? 3 : 1));
    Status st = op.run(*client);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(op.noResponse));
    EXPECT_THAT(st.error().message(), HasSubstr(sim_->baseURL()));
    EXPECT_EQ(apiRequests().size() - before, get ? 3u : 1u);
    EXPECT_EQ(pauses(), get ? kRetryPauses : std::vector<milliseconds>{});
  }
}

// Two closed connections use up the fault and the third attempt gets the real answer. The two
// pauses before it are 500 and 1000 ms.
TEST_F(ClientTest, GetRecoversWhenALaterAttemptIsAnswered) {
  sim_->addFault(fault(Action::kClose, 500, "", 0, 2));
  Result<GetDeviceInfoResponse> info = deviceClient()->DeviceInfo(Context::background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(apiRequests().size(), 3u);
  EXPECT_EQ(pauses(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
}

// A socket bound to a port but not listening: connections to it are refused.
class RefusingPort {
 public:
  // Binding to port 0 has the system assign a free port, which getsockname() reads back. Without a
  // listen() call, connections to that port are refused.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The descriptor stays open for the life of the object, which keeps the port from being handed
  // to another socket that might listen on it.
  ~RefusingPort() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A refused connection is handled like a missing answer: the GET goes through all its attempts and
// the POST fails at once. Both messages name the URL but must not contain the token.
TEST_F(ClientTest, RefusedConnections) {
  RefusingPort refusing;
  auto client = NewConsoleClient("SiteController", refusing.url(), kVersion, kSiteToken, options());
  Result<GetSiteInfoResponse> info = client->SiteInfo(Context::background());
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().message(),
              StartsWith("failed to request site profile: Get \"" + refusing.url() +
                         "/internal/platform/v1/site-info\": "));
  EXPECT_EQ(pauses(), kRetryPauses);

  // The GET above left three pauses behind, which would hide whether the POST added one.
  pauses_.clear();
  Result<PostRecordingsResponse> post = client->PostRecordings(Context::background(), {});
  ASSERT_FALSE(post.ok());
  EXPECT_THAT(post.error().message(), StartsWith("failed to post recordings: Post \""));
  EXPECT_TRUE(pauses().empty());

  std::string token = kSiteToken;
  EXPECT_THAT(info.error().message(), Not(HasSubstr(token)));
  EXPECT_THAT(post.error().message(), Not(HasSubstr(token)));
}

// Cancels while an attempt is waiting for its answer. The call must return with the cancelled
// kind, without URL details in the message and without using the attempts that are left.
TEST_F(ClientTest, CancellingTheContextEndsAHangingRequest) {
  sim_->addFault(fault(Action::kHang));
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([&, cancel = cancel] {
    // Waits until the simulator holds the request, so the cancellation hits an attempt in flight
    // and not one that has yet to be sent.
    ASSERT_TRUE(sim_->waitForHanging(1, std::chrono::seconds(30)));
    cancel();
  });
  Result<GetSiteInfoResponse> info = siteClient()->SiteInfo(ctx);
  canceller.join();
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(isKind(info.error(), kCancelled));
  // The attempt in flight ends with the cancellation, and so do the attempts left.
  EXPECT_EQ(info.error().message(), "failed to request site profile: context canceled");
  EXPECT_EQ(apiRequests().size(), 1u) << "no further attempt after cancellation";
  sim_->releaseHangs();
}

// No byte arrives, so the one-second low-speed window ends the request instead of the much longer
// request deadline. PATCH is used because it has a single attempt, which keeps the test short.
TEST_F(ClientTest, APlatformThatStopsAnsweringIsGivenUpOn) {
  ClientOptions o = options();
  o.limits.lowSpeedWindow = std::chrono::seconds(1);
  auto client = NewConsoleClient("SiteController", sim_->baseURL(), kVersion, kSiteToken, o);
  sim_->addFault(fault(Action::kHang));
  Result<PatchRecordingsResponse> res = client->PatchRecordings(Context::background(), {});
  // Released before the assertions, since a failing ASSERT leaves the test at once and the request
  // would stay held.
  sim_->releaseHangs();
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), StartsWith("failed to execute patch request: Patch \""));
}

// A platform that answers steadily but too slowly (above the low-speed limit, without
// end) holds no operation past its time limit: the answer's head, the body, and a body
// the platform sends while the agent still sends its own.
TEST_F(ClientTest, ATrickledAnswerEndsAtTheRequestsTimeLimit) {
  ClientOptions o = options();
  // 1.5 s is the base limit, and a request body adds its own time at 32 KiB/s. A body of about 100
  // bytes adds some 3 ms, so the text below is matched only up to "1.5".
  o.deadlines.request = milliseconds(1500);
  auto client = NewConsoleClient("SiteController", sim_->baseURL(), kVersion, kSiteToken, o);
  platform_sim::Fault trickle = fault(Action::kTrickle, 200, "", 0, 0);
  // At 2048 bytes per second the answer counts as moving, so the low-speed check does not step in
  // and the time limit has to end it.
  trickle.bytesPerSecond = 2048;
  sim_->addFault(trickle);
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    auto start = std::chrono::steady_clock::now();
    Status st = op.run(*client);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(op.decode));
    // A request with a body gets a little longer, for its body.
    EXPECT_THAT(st.error().message(),
                HasSubstr("context deadline exceeded (no whole answer within the request's "
                          "limit of 1.5"));
    EXPECT_TRUE(isKind(st.error(), kDeadlineExceeded));
    // The lower bound shows that the limit was really waited for; the upper one is wide to allow
    // for a slow machine.
    EXPECT_GE(took, milliseconds(1500));
    EXPECT_LT(took, seconds(10));
  }
}

// A list of wanted recordings longer than any body the client keeps whole is still read,
// item by item, when it is streamed; its failures carry the same texts as GetRecordings'.
TEST_F(ClientTest, StreamedRecordingsAreNotBoundByTheAnswerSize) {
  ClientOptions o = options();
  o.limits.maxResponseBytes = 1024;
  auto client = NewConsoleClient("DeviceAgent", sim_->baseURL(), kVersion, kDeviceToken, o);
  std::string body = R"({"data":[)";
  // 500 items of about 50 bytes make more than 24,000 bytes, over twenty times the cap of 1024.
  for (int i = 0; i < 500; ++i) {
    body += (i ? "," : "") + std::string(R"({"contentId":"c)") + std::to_string(i) +
            R"(","device":{"id":"d","name":"n"}})";
  }
  body += "]}";
  // Queued for two requests: the first goes to GetRecordings, which refuses the body, and the
  // second to StreamRecordings, which reads it.
  sim_->addFault(fault(Action::kStatus, 200, body, 0, 2));
  Result<GetRecordingsResponse> whole = client->GetRecordings(Context::background());
  ASSERT_FALSE(whole.ok());
  EXPECT_THAT(whole.error().message(), HasSubstr("response body larger than 1024 bytes"));
  std::vector<std::string> ids;
  Status st = client->StreamRecordings(Context::background(),
                                       [&](GetRecordingsResponseItem&& item) -> Status {
                                         ids.push_back(item.ContentID);
                                         return OkStatus();
                                       });
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids[499], "c499");

  sim_->addFault(fault(Action::kStatus, 503, "busy"));
  st = client->StreamRecordings(Context::background(),
                                [](GetRecordingsResponseItem&&) { return OkStatus(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "got 503 response fetching recordings: busy");
  // The message gives the path to the faulty member with its index, data[0].contentId, which is
  // what helps to find one bad item in a long list.
  sim_->addFault(fault(Action::kStatus, 200, R"({"data":[{"contentId":1}]})"));
  st = client->StreamRecordings(Context::background(),
                                [](GetRecordingsResponseItem&&) { return OkStatus(); });
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to parse recordings response: Get \""));
  EXPECT_THAT(st.error().message(),
              HasSubstr("cannot read member \"data[0].contentId\": want string, got number"));
}

// The limit of a request grows with its body at the slowest rate accepted, or at half the
// upload bound when that is slower; no size overflows it.
TEST(TransferDeadline, GrowsWithTheBodyAndTheUploadBound) {
  RequestDeadlines d;  // two minutes, then 32 KiB/s
  struct Case {
    int64_t bytes;
    int64_t cap;
    milliseconds want;
  };
  // A cap of 0 means no upload bound, and a negative size counts as no body. With a cap of 10
  // KiB/s the rate used is half of it, 5 KiB/s, so 10 KiB add 2 s. Half of the 100 MiB/s cap is
  // above 32 KiB/s, so the slower rate stays in force and 32 KiB add 1 s.
  const Case cases[] = {
      {0, 0, minutes(2)},
      {-5, 0, minutes(2)},
      {32 * 1024, 0, minutes(2) + seconds(1)},
      {int64_t{1} << 30, 0, minutes(2) + seconds(32768)},
      // A bound of 10 KiB/s: the body may take twice as long as the bound allows.
      {10 * 1024, 10 * 1024, minutes(2) + seconds(2)},
      // A generous bound changes nothing.
      {32 * 1024, 100 * 1024 * 1024, minutes(2) + seconds(1)},
      {16 * 1024, 0, minutes(2) + milliseconds(500)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transferDeadline(d, c.bytes, c.cap), c.want) << c.bytes << " " << c.cap;
  // INT64_MAX bytes at 32 KiB/s take about 2^48 seconds, which still fits in 64-bit milliseconds.
  // Multiplying the bytes by 1000 before dividing would overflow, so the order of the arithmetic
  // matters.
  EXPECT_GT(transferDeadline(d, INT64_MAX, 0), hours(24 * 365));
}

// One client is shared, first by calls in sequence and then by six threads. The client's source
// port identifies the connection: equal ports mean the later requests went over the first one.
TEST_F(ClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  auto client = deviceClient();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client->DeviceInfo(Context::background()).ok());
  auto reqs = apiRequests();
  EXPECT_EQ(reqs[1].header("REMOTE_PORT"), reqs[0].header("REMOTE_PORT"));
  EXPECT_EQ(reqs[2].header("REMOTE_PORT"), reqs[0].header("REMOTE_PORT"));

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client->GetRecordings(Context::background()).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  // 3 sequential requests and 6 * 10 from the threads make 63; a retry would push the number
  // higher.
  EXPECT_EQ(apiRequests().size(), 63u);
}

class ImportTest : public SimulatorTest {};

// Import makes two requests: a POST that asks for a signed link and a PUT that sends the file
// there. The link carries its own permission, so the agent's token and user agent must not go with
// the PUT.
TEST_F(ImportTest, StreamsTheFileToTheSignedLinkWithoutAgentHeaders) {
  std::string data;
  // 300000 bytes with a repeating pattern make lost, doubled or swapped pieces show up in the
  // final comparison.
  for (int i = 0; i < 300000; ++i)
    data += static_cast<char>('a' + i % 26);
  BufReadSeekCloser stream(data);
  Status st = deviceClient()->Import(Context::background(), "dir/run <1>.mcap", "device-1",
                                     "c-import", stream, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(st.ok()) << st.error().message();

  auto reqs = apiRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/data/upload");
  EXPECT_EQ(reqs[0].body,
            "{\"filename\":\"dir/run \\u003c1\\u003e.mcap\",\"deviceId\":\"device-1\","
            "\"contentId\":\"c-import\"}\n");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("DeviceToken ") + kDeviceToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_THAT(reqs[1].target, StartsWith("/upload/"));
  EXPECT_EQ(reqs[1].header("Authorization"), "");
  EXPECT_THAT(reqs[1].header("User-Agent"), Not(HasSubstr("tw-")));
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/octet-stream");
  // The PUT goes out in chunks and announces no length, so the receiver cannot tell from a header
  // how much to expect. That is why the agent compares the length itself.
  EXPECT_EQ(reqs[1].header("Content-Length"), "");
  EXPECT_EQ(reqs[1].header("Transfer-Encoding"), "chunked");

  auto uploads = sim_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].received);
  EXPECT_EQ(uploads[0].filename, "dir/run <1>.mcap");
  EXPECT_EQ(uploads[0].deviceID, "device-1");
  EXPECT_EQ(uploads[0].contentID, "c-import");
  EXPECT_EQ(uploads[0].bytes, data.size());
  EXPECT_EQ(readFile(uploads[0].path), data);
}

// Each case stops at the first request: refused, undecodable, answered without a link, or not
// answered. A JSON object without a link decodes, and the failure comes only when the upload
// request is built.
TEST_F(ImportTest, LinkRequestFailures) {
  auto client = siteClient();
  struct Case {
    platform_sim::Fault fault;
    std::string message;  // exact, or prefix when it ends in ": "
  };
  for (const Case& c : std::vector<Case>{
           {fault(Action::kStatus, 403, "forbidden"), "unexpected 403 status on import request"},
           {fault(Action::kStatus, 200, "{\"link\":5}"), "failed to decode import response: "},
           {fault(Action::kStatus, 200, "{}"), "failed to build signed upload request: "},
           {fault(Action::kClose), "failed to request import: "},
       }) {
    SCOPED_TRACE(c.message);
    size_t before = apiRequests().size();
    sim_->addFault(c.fault);
    // The four bytes here do not match the length of 7 passed below, which has no effect because
    // no upload starts.
    BufReadSeekCloser stream("data");
    Status st = client->Import(Context::background(), "f.mcap", "d", "c", stream, 7);
    ASSERT_FALSE(st.ok());
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(st.error().message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_EQ(apiRequests().size(), before + 1) << "no upload and no retry";
  }
}

// The link request succeeds both times and the upload fails, once by status and once by a closed
// connection.
TEST_F(ImportTest, UploadFailures) {
  auto client = deviceClient();

  platform_sim::Fault denied = fault(Action::kStatus, 500, "nope");
  // Limiting the fault to PUT lets the POST for the link pass; without it the fault would be spent
  // on that first request.
  denied.method = "PUT";
  sim_->addFault(denied);
  BufReadSeekCloser stream("payload");
  Status st = client->Import(Context::background(), "f.mcap", "d", "c", stream, 7);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unexpected 500 status on signed upload");

  platform_sim::Fault dropped = fault(Action::kClose);
  dropped.method = "PUT";
  sim_->addFault(dropped);
  // The first Import was given the other stream to read, so the second one gets a fresh one.
  BufReadSeekCloser again("payload");
  st = client->Import(Context::background(), "f.mcap", "d", "c", again, 7);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to execute upload request: Put \""));
  // The signature in the link's query would let whoever reads the message use the link, so the URL
  // is shown without it.
  EXPECT_THAT(st.error().message(), Not(HasSubstr("signature")));
  // Two imports with a POST and a PUT each make four.
  EXPECT_EQ(apiRequests().size(), 4u) << "the upload is never retried";
}

TEST_F(ImportTest, AnUploadOfOtherThanTheRecordingsLengthFails) {
  // The link takes whatever comes; the length is all the agent can check.
  BufReadSeekCloser shorter("payload");
  // Claims 9 bytes for a stream of 7. The upload itself is accepted, and the comparison afterwards
  // turns it into a failure that names both numbers.
  Status st = deviceClient()->Import(Context::background(), "f.mcap", "d", "c", shorter, 9);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the signed upload sent 7 bytes, the recording has 9");
}

// A stream that fails after some bytes, as a recording store read might.
class FailingReader final : public Reader {
 public:
  // Hands out 100000 bytes in pieces no larger than n, then fails instead of reporting an end.
  // sent_ never passes 100000, so the unsigned subtraction cannot wrap around.
  Result<size_t> read(char* buf, size_t n) override {
    if (sent_ >= 100000) return Fail("disk read error");
    size_t k = std::min<size_t>(n, 100000 - sent_);
    std::fill(buf, buf + k, 'x');
    sent_ += k;
    return k;
  }

 private:
  size_t sent_ = 0;
};

TEST_F(ImportTest, AStreamFailureEndsTheUpload) {
  FailingReader reader;
  // The length passed equals what the reader delivers before it fails, so a length check alone
  // would accept the upload; the error from the stream has to decide.
  Status st = deviceClient()->Import(Context::background(), "f.mcap", "d", "c", reader, 100000);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to execute upload request: Put \""));
  EXPECT_THAT(st.error().message(), HasSubstr("disk read error"));
}

TEST(RedactURL, DropsQueryAndUserInformation) {
  EXPECT_EQ(redactURL("https://u:p@host:1/a/b?sig=1#x"), "https://host:1/a/b");
  EXPECT_EQ(redactURL("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(redactURL("http://host"), "http://host");
}

}  // namespace
}  // namespace tarnwick::platform
