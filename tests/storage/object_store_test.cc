/*
 * Checks how storage errors, metadata lists, object paths and file statistics are judged. The
 * error tests wrap a provider's raw cause in a StorageError and ask isKind whether it counts as a
 * general kind such as a missing object, with the provider name choosing the rules. The later
 * tests pin exact message texts, the pairing of metadata arguments, the path an Object prints, and
 * when sameObject takes an indexed entry and a found one as unchanged. Larger rule sets are tables
 * run by one loop, and the tests share no mutable state.
 */
#include "storage/object_store.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/format.h"

namespace tarnwick::storage {
namespace {

// Builds a cause that carries its code twice, in the message text and in the ServiceError detail.
// Rows that leave status at 0 therefore test the code without help from an HTTP status.
Error serviceError(std::string code, int status = 0, bool internal = false) {
  return Error("service said " + code).withDetail(ServiceError{code, status, internal});
}

// One row asks whether cause, seen through provider, is of the given kind. The loop dereferences
// kind without a check, so each row must point at a kind object.
struct IsCase {
  const char* name;
  std::string_view provider;
  Error cause;
  const ErrorKind* kind;
  bool want;
};

TEST(StorageErrorTest, IsFollowsTheProviderRules) {
  Error enoent = osError("open", "/r/x", ENOENT);
  Error eacces = osError("open", "/r/x", EACCES);
  // The %w verb keeps enoent reachable under the new text, so the first row proves that the local
  // rule looks through added context and not just at the outermost error.
  Error wrappedEnoent = errorf("failed to read file stats: %w", enoent);
  // A cause that itself wraps a kind: other kinds fall back to the cause.
  Error wrapsNotFound = errorf("lookup: %w", Error::of(kObjectNotFound));
  // Rows come in contrasting pairs, so a rule that is too broad fails as surely as one that is too
  // narrow. For AWS, AccessDenied with kObjectNotFound as its cause must answer false, because the
  // service error settles the matter, while wrapsNotFound has no service error and answers true
  // through its cause. The local provider answers false for that same wrapsNotFound, yet still
  // finds kCancelled through the cause. For Google Cloud, status 404 means a missing object but
  // not a missing bucket.
  const IsCase cases[] = {
      {"local missing file is a missing object", kProviderLocal, wrappedEnoent, &kObjectNotFound,
       true},
      {"local missing file is a missing bucket", kProviderLocal, enoent, &kBucketNotFound, true},
      {"local permission error is not missing", kProviderLocal, eacces, &kObjectNotFound, false},
      {"local missing file is no directory error", kProviderLocal, enoent, &kDirectoryNotEmpty,
       false},
      {"local rule is final even when the cause wraps the kind", kProviderLocal, wrapsNotFound,
       &kObjectNotFound, false},
      {"local cancellation through the cause", kProviderLocal, Error::of(kCancelled), &kCancelled,
       true},
      {"aws NoSuchKey", kProviderAWS, errorf("get: %w", serviceError("NoSuchKey")),
       &kObjectNotFound, true},
      {"aws NotFound from a head request", kProviderAWS, serviceError("NotFound", 404),
       &kObjectNotFound, true},
      {"aws NoSuchBucket is not a missing object", kProviderAWS, serviceError("NoSuchBucket"),
       &kObjectNotFound, false},
      {"aws NoSuchBucket", kProviderAWS, serviceError("NoSuchBucket"), &kBucketNotFound, true},
      {"aws service error decides finally", kProviderAWS,
       serviceError("AccessDenied").withCause(Error::of(kObjectNotFound)), &kObjectNotFound, false},
      {"aws without service error falls back", kProviderAWS, wrapsNotFound, &kObjectNotFound, true},
      {"s3-compatible NoSuchKey", kProviderS3Compatible, serviceError("NoSuchKey"),
       &kObjectNotFound, true},
      {"s3-compatible NotFound is not enough", kProviderS3Compatible, serviceError("NotFound"),
       &kObjectNotFound, false},
      {"s3-compatible NoSuchBucket", kProviderS3Compatible, serviceError("NoSuchBucket"),
       &kBucketNotFound, true},
      {"azure BlobNotFound", kProviderAzure, serviceError("BlobNotFound"), &kObjectNotFound, true},
      {"azure internal error text", kProviderAzure,
       Error("RESPONSE 404: ErrorCode=BlobNotFound").withDetail(ServiceError{"", 0, true}),
       &kObjectNotFound, true},
      {"azure internal error of another code", kProviderAzure,
       Error("RESPONSE 403: ErrorCode=AuthorizationFailure").withDetail(ServiceError{"", 0, true}),
       &kObjectNotFound, false},
      {"azure ContainerBeingDeleted", kProviderAzure, serviceError("ContainerBeingDeleted"),
       &kBucketNotFound, true},
      {"azure ContainerDisabled", kProviderAzure, serviceError("ContainerDisabled"),
       &kBucketNotFound, true},
      {"azure ContainerNotFound", kProviderAzure, serviceError("ContainerNotFound"),
       &kBucketNotFound, true},
      {"azure DirectoryIsNotEmpty by text", kProviderAzure, Error("409 DirectoryIsNotEmpty"),
       &kDirectoryNotEmpty, true},
      {"gcs object does not exist", kProviderGoogleCloud,
       errorf("read: %w", Error::of(kGCSObjectNotExist)), &kObjectNotFound, true},
      {"gcs API 404", kProviderGoogleCloud, serviceError("", 404), &kObjectNotFound, true},
      {"gcs API 403", kProviderGoogleCloud, serviceError("", 403), &kObjectNotFound, false},
      {"gcs bucket does not exist", kProviderGoogleCloud, Error::of(kGCSBucketNotExist),
       &kBucketNotFound, true},
      {"gcs other error is no missing bucket", kProviderGoogleCloud, serviceError("", 404),
       &kBucketNotFound, false},
      {"not implemented through the cause", kProviderAWS, Error::of(kNotImplemented),
       &kNotImplemented, true},
      {"local name too long", kProviderLocal, osError("open", "/r/x", ENAMETOOLONG),
       &kInvalidObjectName, true},
      {"local missing file is no invalid name", kProviderLocal, enoent, &kInvalidObjectName, false},
      {"aws KeyTooLongError", kProviderAWS, serviceError("KeyTooLongError", 400),
       &kInvalidObjectName, true},
      {"aws AccessDenied is no invalid name", kProviderAWS, serviceError("AccessDenied", 403),
       &kInvalidObjectName, false},
      {"s3-compatible InvalidObjectName", kProviderS3Compatible,
       serviceError("InvalidObjectName", 400), &kInvalidObjectName, true},
      {"s3-compatible InvalidArgument is no invalid name", kProviderS3Compatible,
       serviceError("InvalidArgument", 400), &kInvalidObjectName, false},
      {"azure InvalidResourceName", kProviderAzure, serviceError("InvalidResourceName", 400),
       &kInvalidObjectName, true},
  };
  for (const IsCase& c : cases) {
    Error err = StorageError(c.provider, c.cause);
    EXPECT_EQ(isKind(err, *c.kind), c.want) << c.name;
    // Wrapping the StorageError further keeps the answer.
    EXPECT_EQ(isKind(errorf("failed to locate x: %w", err), *c.kind), c.want) << c.name;
    // StorageError adds the provider without adding any text of its own.
    EXPECT_EQ(err.message(), c.cause.message()) << c.name;
    // The assertion ends the whole test on null, since the next line dereferences the pointer;
    // later rows are then not run.
    ASSERT_NE(storageErrorProvider(err), nullptr);
    EXPECT_EQ(*storageErrorProvider(err), c.provider);
  }
}

TEST(StorageErrorTest, MessageIsTheCauseMessage) {
  Error cause = errorf("failed to read file stats: %w", osError("stat", "/r/a.mcap", ENOENT));
  Error err = StorageError(kProviderLocal, cause);
  // Each layer puts its text in front: the errorf context, then the operation and path, then the
  // text for ENOENT.
  EXPECT_EQ(err.message(), "failed to read file stats: stat /r/a.mcap: no such file or directory");
  // A plain cause has no provider, so null tells it apart from an error that went through
  // StorageError.
  EXPECT_EQ(storageErrorProvider(cause), nullptr);
}

TEST(StorageErrorTest, KindTexts) {
  EXPECT_EQ(Error::of(kObjectNotFound).message(), "object does not exist");
  EXPECT_EQ(Error::of(kBucketNotFound).message(), "bucket does not exist");
  EXPECT_EQ(Error::of(kDirectoryNotEmpty).message(), "directory is not empty");
  EXPECT_EQ(seekNegativeError().message(), "seek would result in a negative cursor position");
  // The text alone would not prove that callers can recognise this error by kind, so both are
  // checked.
  EXPECT_TRUE(isKind(seekNegativeError(), tarnwick::kSeekNegative));
  EXPECT_EQ(Error::of(kSeekPastEnd).message(), "seek would move cursor past end of object");
  EXPECT_EQ(Error::of(kNotImplemented).message(), "not implemented");
}

TEST(MetadataPairsTest, Rules) {
  // Three strings leave "b" without a value, and the whole list is refused instead of the last key
  // being dropped.
  auto odd = metadataFromPairs({"a", "1", "b"});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "metadata key/values must be even");
  // Three pairs give two entries: "3" replaces "1" under "a", and "B" is not lowered.
  auto md = metadataFromPairs({"a", "1", "B", "2", "a", "3"});
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(*md, (MetadataMap{{"B", "2"}, {"a", "3"}})) << "the later value wins, case kept";
  // Zero is an even count, so an empty list succeeds with an empty map.
  auto empty = metadataFromPairs({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ObjectTest, StringIsTheCleanedJoin) {
  // The doubled slash collapses, "." drops out, "c/.." cancels itself and the trailing slash goes.
  EXPECT_EQ((Object{"bucket", "a//b/./c/../d/"}).String(), "bucket/a/b/d");
  // An empty bucket must not leave a leading slash, nor an empty name, as in the next check, a
  // trailing one.
  EXPECT_EQ((Object{"", "x.mcap"}).String(), "x.mcap");
  EXPECT_EQ((Object{"b", ""}).String(), "b");
}

}  // namespace
}  // namespace tarnwick::storage

namespace tarnwick::storage {
namespace {

TEST(SameObjectTest, Rules) {
  const TimePoint t0 = UTCTimeFromUnixNanos(1'700'000'000'000'000'000);
  const TimePoint later = t0 + std::chrono::seconds(5);
  // Modified lies one second before t0, so the content was last written before the CreationTime
  // that the indexed entry holds.
  const FileIdentity file{64768, 1234, t0 - std::chrono::seconds(1)};
  // Takes Stats by value, so each row changes its own copy and the shared constants stay intact.
  // Changes that go through File need a base with an identity, which is why they start from
  // indexed.
  auto with = [](Stats s, auto change) {
    change(s);
    return s;
  };
  const Stats indexed{100, t0, file};
  const Stats legacy{100, t0, std::nullopt};  // indexed before identities were kept
  struct Case {
    const char* name;
    Stats indexed;
    Stats found;
    bool same;
  };
  // With an identity on both sides, size, device, inode and Modified must match exactly, even to
  // one nanosecond, and CreationTime is ignored. A legacy row has only size and CreationTime, so
  // the found file's Modified is weighed against that time: t0 - 1s passes although CreationTime
  // moved to t0 + 5s. With no identity on either side, a moved CreationTime means a different
  // object.
  const Case cases[] = {
      {"unchanged", indexed, indexed, true},
      {"change time moved (chmod)", indexed,
       with(indexed, [&](Stats& s) { s.CreationTime = later; }), true},
      {"other size", indexed, with(indexed, [](Stats& s) { s.SizeBytes = 101; }), false},
      {"other inode", indexed, with(indexed, [](Stats& s) { s.File->Inode = 99; }), false},
      {"other device", indexed, with(indexed, [](Stats& s) { s.File->Device = 1; }), false},
      {"modified", indexed,
       with(indexed, [&](Stats& s) { s.File->Modified += std::chrono::nanoseconds(1); }), false},
      {"legacy row, unchanged", legacy, with(indexed, [](Stats&) {}), true},
      {"legacy row, change time moved, not modified since indexed", legacy,
       with(indexed, [&](Stats& s) { s.CreationTime = later; }), true},
      {"legacy row, modified after it was indexed", legacy,
       with(indexed,
            [&](Stats& s) {
              s.CreationTime = later;
              // Modified at t0 + 5s is later than the legacy row's t0, so the content may have
              // changed since indexing, although the size is still 100.
              s.File->Modified = later;
            }),
       false},
      {"legacy row, other size", legacy, with(indexed, [](Stats& s) { s.SizeBytes = 1; }), false},
      {"cloud object, same", legacy, legacy, true},
      {"cloud object, rewritten", legacy, with(legacy, [&](Stats& s) { s.CreationTime = later; }),
       false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported in this pass of the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameObject(c.indexed, c.found), c.same);
  }
}

}  // namespace
}  // namespace tarnwick::storage
