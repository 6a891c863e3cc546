/*
 * Pins down how S3 replies become values and errors: XML text becomes a tree, error replies become
 * a ServiceError and then a store kind, and HTTP dates become time points. The error tests follow
 * one path, from serviceError through wrap to StorageError, so the detail has to survive every
 * step. All input is literal text and no server is involved.
 */
#include "storage/s3/xml.h"

#include <gtest/gtest.h>

#include "storage/object_store.h"
#include "storage/s3/s3_client.h"

namespace tarnwick::storage::s3 {
namespace {

TEST(Xml, ListingWithNamespaceAndEntities) {
  auto doc = parseXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>b</Name><IsTruncated>true</IsTruncated>
  <NextContinuationToken>tok/+=</NextContinuationToken>
  <Contents><Key>a &amp; b.mcap</Key><LastModified>2024-03-05T07:08:09.500Z</LastModified><Size>12</Size></Contents>
  <Contents><Key>c</Key><Size>0</Size></Contents>
</ListBucketResult>)");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->name, "ListBucketResult");
  EXPECT_EQ(doc->childText("IsTruncated"), "true");
  EXPECT_EQ(doc->childText("NextContinuationToken"), "tok/+=");
  auto contents = doc->all("Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->childText("Key"), "a & b.mcap");
  EXPECT_EQ(contents[1]->childText("Size"), "0");
  // A child that is not there reads as empty text, not as an error.
  EXPECT_EQ(doc->childText("Missing"), "");
}

TEST(Xml, MalformedDocumentsAreErrors) {
  for (const char* text : {"", "<a>", "<a></b>", "not xml"}) {
    auto doc = parseXml(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_NE(doc.error().message().find("malformed XML"), std::string::npos);
  }
}

TEST(Xml, EscapeRoundTrips) {
  // Holds the five characters XML treats specially; left unescaped, the < alone would break the
  // document built around it.
  std::string text = "<k>&\"'";
  auto doc = parseXml("<a>" + xmlEscape(text) + "</a>");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->text, text);
}

TEST(ServiceErrors, CodesDecideTheStoreKinds) {
  struct Case {
    const char* provider;
    long status;
    std::string body;
    const char* bare;
    const char* code;
    bool objectMissing;
    bool bucketMissing;
  } cases[] = {
      {"aws", 404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", "", "NoSuchKey",
       true, false},
      {"aws", 404, "<Error><Code>NoSuchBucket</Code></Error>", "", "NoSuchBucket", false, true},
      {"aws", 404, "", "NotFound", "NotFound", true, false},
      {"aws", 403, "", "NotFound", "Forbidden", false, false},
      {"s3_compatible", 404, "", "NotFound", "NotFound", false, false},
      {"s3_compatible", 404, "", "NoSuchKey", "NoSuchKey", true, false},
      {"s3_compatible", 404, "<Error><Code>NoSuchBucket</Code></Error>", "", "NoSuchBucket", false,
       true},
  };
  // A Code in the body names the error. With an empty body the bare name does, except that the 403
  // row turns a bare NotFound into Forbidden. NotFound counts as a missing object for aws but not
  // for s3_compatible, while NoSuchKey and NoSuchBucket mean the same for both.
  for (const Case& c : cases) {
    Error cause =
        wrap("failed to get object", serviceError("HeadObject", c.status, c.body, c.bare));
    // The detail must be found beneath the text added by wrap, because callers see service errors
    // only in wrapped form here.
    const ServiceError* se = findDetail<ServiceError>(cause);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, c.code);
    EXPECT_EQ(se->httpStatus, c.status);
    Error err = StorageError(c.provider, cause);
    EXPECT_EQ(isKind(err, kObjectNotFound), c.objectMissing) << c.provider << " " << c.code;
    EXPECT_EQ(isKind(err, kBucketNotFound), c.bucketMissing) << c.provider << " " << c.code;
    EXPECT_EQ(err.message(), cause.message());
  }
}

TEST(ServiceErrors, MessageCarriesOperationStatusCodeAndText) {
  Error e = serviceError("GetObject", 404,
                         "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
                         "exist.</Message></Error>",
                         "");
  EXPECT_EQ(e.message(), "s3 GetObject: status 404: NoSuchKey: The specified key does not exist.");
}

TEST(HttpDates, Parse) {
  auto t = parseHttpDate("Fri, 24 May 2013 00:00:00 GMT");
  ASSERT_TRUE(t.has_value());
  // 1369353600 seconds is midnight UTC on 24 May 2013. The LL keeps the product in 64 bits.
  EXPECT_EQ(unixNanos(*t), 1369353600LL * 1000000000);
  EXPECT_FALSE(parseHttpDate("yesterday").has_value());
}

}  // namespace
}  // namespace tarnwick::storage::s3
