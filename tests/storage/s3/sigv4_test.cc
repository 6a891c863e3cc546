// The signer against the worked examples published for Amazon S3 and the generic
// signature version 4 test suite.
#include "storage/s3/sigv4.h"

#include <gtest/gtest.h>

namespace tarnwick::storage::s3 {
namespace {

const Credentials kS3ExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                 ""};
constexpr const char* kS3ExampleDate = "20130524T000000Z";
constexpr const char* kS3ExampleHost = "examplebucket.s3.amazonaws.com";

struct HeaderCase {
  const char* name;
  SigningInput input;
  const char* signature;
  const char* signedHeaders;
};

class PublishedExamples : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PublishedExamples, MatchTheirSignature) {
  const HeaderCase& c = GetParam();
  std::string auth = authorization(c.input, Scope{"us-east-1"}, kS3ExampleDate, kS3ExampleKeys);
  EXPECT_EQ(auth,
            std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                        "aws4_request,SignedHeaders=") +
                c.signedHeaders + ",Signature=" + c.signature);
}

INSTANTIATE_TEST_SUITE_P(
    S3, PublishedExamples,
    ::testing::Values(HeaderCase{"GetObjectRange",
                                 {"GET",
                                  kS3ExampleHost,
                                  "/test.txt",
                                  {},
                                  {{"Range", "bytes=0-9"},
                                   {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                                   {"x-amz-date", kS3ExampleDate}},
                                  std::string(kEmptyPayloadHash)},
                                 "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
                                 "host;range;x-amz-content-sha256;x-amz-date"},
                      HeaderCase{
                          "PutObjectEncodedKey",
                          {"PUT",
                           kS3ExampleHost,
                           canonicalPath("", "test$file.text"),
                           {},
                           {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                            {"x-amz-date", kS3ExampleDate},
                            {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                            {"x-amz-content-sha256",
                             "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
                           "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
                          "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
                          "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class"},
                      HeaderCase{"SubresourceWithoutValue",
                                 {"GET",
                                  kS3ExampleHost,
                                  "/",
                                  {{"lifecycle", ""}},
                                  {{"x-amz-date", kS3ExampleDate},
                                   {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
                                  std::string(kEmptyPayloadHash)},
                                 "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543",
                                 "host;x-amz-content-sha256;x-amz-date"},
                      HeaderCase{"SortedQuery",
                                 {"GET",
                                  kS3ExampleHost,
                                  "/",
                                  {{"prefix", "J"}, {"max-keys", "2"}},
                                  {{"x-amz-date", kS3ExampleDate},
                                   {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
                                  std::string(kEmptyPayloadHash)},
                                 "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7",
                                 "host;x-amz-content-sha256;x-amz-date"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigV4, PutExampleCanonicalRequestAndStringToSign) {
  SigningInput in{"PUT",
                  kS3ExampleHost,
                  canonicalPath("", "test$file.text"),
                  {},
                  {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                   {"x-amz-date", kS3ExampleDate},
                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                   {"x-amz-content-sha256",
                    "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
                  "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"};
  EXPECT_EQ(
      canonicalRequest(in),
      "PUT\n/test%24file.text\n\n"
      "date:Fri, 24 May 2013 00:00:00 GMT\n"
      "host:examplebucket.s3.amazonaws.com\n"
      "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
      "x-amz-date:20130524T000000Z\n"
      "x-amz-storage-class:REDUCED_REDUNDANCY\n\n"
      "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
      "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(stringToSign(in, Scope{"us-east-1"}, kS3ExampleDate),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d");
}

TEST(SigV4, PresignedGetMatchesPublishedExample) {
  SigningInput in{"GET", kS3ExampleHost, "/test.txt", {}, {}, {}};
  std::string query = presignedQuery(in, Scope{"us-east-1"}, kS3ExampleDate, 86400, kS3ExampleKeys);
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, GenericSuiteGetVanilla) {
  SigningInput in{"GET",
                  "example.amazonaws.com",
                  "/",
                  {},
                  {{"X-Amz-Date", "20150830T123600Z"}},
                  std::string(kEmptyPayloadHash)};
  Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  EXPECT_EQ(signature(in, Scope{"us-east-1", "service"}, "20150830T123600Z", keys.secretAccessKey),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, CanonicalPathsAndQueries) {
  struct Case {
    std::string bucket, key, want;
  } cases[] = {
      {"b", "a/b c.mcap", "/b/a/b%20c.mcap"},
      {"b", "x+y=z&ü", "/b/x%2By%3Dz%26%C3%BC"},
      {"b", "", "/b"},
      {"", "k~-_.", "/k~-_."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(canonicalPath(c.bucket, c.key), c.want) << c.key;
  EXPECT_EQ(canonicalQuery({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(canonicalQuery({{"uploadId", "a/b+c"}, {"partNumber", "2"}}),
            "partNumber=2&uploadId=a%2Fb%2Bc");
  EXPECT_EQ(canonicalQuery({{"prefix", "a b"}, {"list-type", "2"}}), "list-type=2&prefix=a%20b");
}

TEST(SigV4, CopySourceRangeSortsAfterCopySource) {
  // Sorting whole "name:value" lines would put "-range" first; names alone decide.
  SigningInput in{"PUT",
                  "h",
                  "/b/k",
                  {},
                  {{"x-amz-copy-source-range", "bytes=0-1"}, {"x-amz-copy-source", "s/k"}},
                  "x"};
  std::string req = canonicalRequest(in);
  EXPECT_LT(req.find("x-amz-copy-source:"), req.find("x-amz-copy-source-range:"));
  EXPECT_NE(req.find("host;x-amz-copy-source;x-amz-copy-source-range\n"), std::string::npos);
}

TEST(SigV4, AmzDate) {
  EXPECT_EQ(amzDate(UTCTimeFromUnixNanos(1369353600LL * 1000000000)), "20130524T000000Z");
}

}  // namespace
}  // namespace tarnwick::storage::s3
