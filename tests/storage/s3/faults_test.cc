// Failures an S3 server can cause, played by a local stub: a part upload failing in the
// middle of a writer or a managed upload (the multipart upload must be aborted and no
// object reported stored), a connection reset in the middle of a ranged read, and a
// cancelled context during a transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "storage/s3/aws_store.h"
#include "storage/s3/s3_compatible_store.h"
#include "storage/s3/uploader.h"
#include "testing/stub_server.h"
#include "util/checksum.h"

namespace tarnwick::storage::s3 {
namespace {

constexpr size_t kMiB = 1024 * 1024;
// How long a stub handler holds a request until the test releases it: long past the
// client's own limits, short enough that a test which ends early still stops its stub.
constexpr auto kHold = std::chrono::seconds(10);

// A service that verifies checksums, as Amazon S3 does: it names the algorithm back when an
// upload asks for one, refuses a part whose x-amz-checksum-crc32c differs from its bytes
// (400 BadDigest), echoes the checksum, and checks the whole object's at completion. It can
// also lie once: part echoPart's first answer echoes another checksum.
struct ChecksumStub {
  tarnwick::testing::StubServer stub;
  // Number of the part whose next accepted answer lies; 0 means none, as part numbers start at 1.
  // The handler sets it back to 0 once it has lied.
  std::atomic<int> echoPart{0};
  std::mutex mu;
  // Refused attempts are listed too, since the value is added before the checksum is compared. The
  // length of a part's list is thus the number of times it was sent.
  std::map<int, std::vector<std::string>> payloadHashes;  // guarded by mu: per part, per attempt
  std::map<int, uint32_t> crcs;                           // guarded by mu
  // Kept next to the checksums because joining two CRCs needs the length of the second piece,
  // though not its bytes.
  std::map<int, size_t> sizes;                            // guarded by mu
  std::string completeChecksum, completeType;             // guarded by mu
  std::string base;

  ChecksumStub() {
    auto& s = stub.server();
    s.Post("/b/k", [this](const httplib::Request& req, httplib::Response& res) {
      // Creating and completing an upload are both a POST to the object's address; the uploads
      // parameter marks the creation.
      if (req.has_param("uploads")) {
        res.set_header("x-amz-checksum-algorithm",
                       req.get_header_value("x-amz-checksum-algorithm"));
        res.set_content(
            "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
            "</InitiateMultipartUploadResult>",
            "application/xml");
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      completeChecksum = req.get_header_value("x-amz-checksum-crc32c");
      completeType = req.get_header_value("x-amz-checksum-type");
      // Computes the whole object's checksum from those of the parts. The result depends on their
      // order, and the map yields them by part number, whatever order they arrived in.
      Crc32c whole;
      for (const auto& [n, crc] : crcs)
        whole.append(crc, static_cast<int64_t>(sizes[n]));
      res.set_content("<CompleteMultipartUploadResult><ChecksumCRC32C>" + whole.base64() +
                          "</ChecksumCRC32C><ChecksumType>FULL_OBJECT</ChecksumType>"
                          "</CompleteMultipartUploadResult>",
                      "application/xml");
    });
    s.Put("/b/k", [this](const httplib::Request& req, httplib::Response& res) {
      int number = std::stoi(req.get_param_value("partNumber"));
      std::string sent = req.get_header_value("x-amz-checksum-crc32c");
      std::string got = crc32cBase64(crc32c(req.body));
      std::lock_guard<std::mutex> lock(mu);
      payloadHashes[number].push_back(req.get_header_value("x-amz-content-sha256"));
      // A part sent without the header gives an empty string here and is refused as well.
      if (sent != got) {
        res.status = 400;
        res.set_content("<Error><Code>BadDigest</Code></Error>", "application/xml");
        return;
      }
      // A part that is sent again overwrites its own entry, so it counts once in the checksum at
      // completion.
      crcs[number] = crc32c(req.body);
      sizes[number] = req.body.size();
      // compare_exchange_strong writes the current value into its first argument when the two
      // differ, so it gets a copy and number stays intact for the ETag below. If echoPart is 2 and
      // part 2 arrives, the exchange succeeds, echoPart becomes 0 and the checksum of zero is
      // echoed; the next attempt finds 0 and gets the true one.
      int lie = number;
      res.set_header("x-amz-checksum-crc32c",
                     echoPart.compare_exchange_strong(lie, 0) ? crc32cBase64(0) : got);
      res.set_header("ETag", "\"e" + std::to_string(number) + "\"");
    });
    base = stub.start();
  }

  std::shared_ptr<S3Client> client() {
    S3ClientConfig c;
    c.endpoint = base;
    c.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
    // Keeps the pause before a part is sent again short, so the test does not wait out a normal
    // delay.
    c.retry.initial = std::chrono::milliseconds(1);
    return std::make_shared<S3Client>(c);
  }
};

TEST(Checksums, AServiceThatVerifiesChecksumsGetsUnsignedPartsAndTheWholeObjectsChecksum) {
  ChecksumStub stub;
  stub.echoPart = 2;  // its first answer names other bytes: it is sent again
  // With parts of 5 MiB this makes three: 5 MiB, 5 MiB and 2 MiB plus 5 bytes. The bytes vary, so
  // parts that were swapped or repeated would change the checksum; a constant fill would hide that
  // for parts of equal size.
  const std::string data = [] {
    std::string d(12 * kMiB + 5, '\0');
    for (size_t i = 0; i < d.size(); ++i)
      d[i] = static_cast<char>(i * 2654435761u >> 13);
    return d;
  }();
  BufReadSeekCloser body(data);
  auto whole = managedUpload(Context::background(), *stub.client(), "b", "k", body, {});
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // The upload returns the checksum it computed on the way. It is compared with one taken over the
  // data in a single pass, and further down the header sent at completion must match it too.
  EXPECT_EQ(*whole, crc32c(data));
  std::lock_guard<std::mutex> lock(stub.mu);
  ASSERT_EQ(stub.payloadHashes.size(), 3u);
  for (const auto& [number, hashes] : stub.payloadHashes) {
    for (const std::string& h : hashes)
      EXPECT_EQ(h, "UNSIGNED-PAYLOAD") << "part " << number << ": the bytes are hashed once";
  }
  // The first attempt was stored, but its answer named the checksum of other bytes. The client
  // must treat that like a failed part and send it again, and part 1 must not be repeated with it.
  EXPECT_EQ(stub.payloadHashes[2].size(), 2u) << "the part whose echo differed went again";
  EXPECT_EQ(stub.payloadHashes[1].size(), 1u);
  EXPECT_EQ(stub.completeType, "FULL_OBJECT");
  EXPECT_EQ(stub.completeChecksum, crc32cBase64(crc32c(data)));
}

// Accepts multipart uploads of bucket "b", fails part failPart, records what happened.
struct MultipartStub {
  tarnwick::testing::StubServer stub;
  // 0 lets all parts through. A chosen part fails on each attempt, so sending it again does not
  // help.
  std::atomic<int> failPart{2};
  std::atomic<int> partsStored{0};
  std::atomic<int> aborts{0};
  std::atomic<int> completes{0};
  std::atomic<int> puts{0};
  std::mutex mu;
  // Written before the failure is decided, so the part that fails is listed as well.
  std::map<int, size_t> partBytes;  // guarded by mu: every part received, by number
  std::string base;

  MultipartStub() {
    auto& s = stub.server();
    s.Post("/b/k", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("uploads")) {
        res.set_content(
            "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
            "</InitiateMultipartUploadResult>",
            "application/xml");
        return;
      }
      ++completes;
      res.set_content("<CompleteMultipartUploadResult/>", "application/xml");
    });
    s.Put("/b/k", [this](const httplib::Request& req, httplib::Response& res) {
      // A PUT without a part number is a plain upload of the whole object; it is counted apart
      // from the parts.
      if (!req.has_param("partNumber")) {
        ++puts;
        return;
      }
      int number = std::stoi(req.get_param_value("partNumber"));
      {
        std::lock_guard<std::mutex> lock(mu);
        partBytes[number] = req.body.size();
      }
      if (number == failPart) {
        res.status = 500;
        res.set_content("<Error><Code>InternalError</Code><Message>disk on fire</Message></Error>",
                        "application/xml");
        return;
      }
      ++partsStored;
      res.set_header("ETag", "\"e\"");
    });
    s.Delete("/b/k", [this](const httplib::Request& req, httplib::Response& res) {
      // Only a delete that names the upload id handed out above is an abort; a delete of the
      // object itself would not count.
      if (req.get_param_value("uploadId") == "up-1") ++aborts;
      res.status = 204;
    });
    base = stub.start();
  }

  std::shared_ptr<S3Client> client() {
    S3ClientConfig c;
    c.endpoint = base;
    c.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
    return std::make_shared<S3Client>(c);
  }
};

TEST(Faults, WriterAbortsItsUploadWhenAPartFails) {
  MultipartStub stub;
  stub.failPart = 1;
  auto w = NewS3WriteCloser(Context::background(), stub.client(), "b", "k", {}, 5 * kMiB);
  ASSERT_TRUE(w.ok()) << w.error().message();
  // 6 MiB is more than one part of 5 MiB, so the first part is sent while write() runs and its
  // failure comes back from write() rather than from close().
  std::string data(6 * kMiB, 'x');
  Status st = (*w)->write(data.data(), data.size());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("failed to stage block: s3 UploadPart: status 500: "
                                      "InternalError: disk on fire"),
            std::string::npos)
      << st.error().message();
  // The caller may close the writer without having looked at the result of write(), so close() has
  // to fail as well. The count of 1 shows that write() and close() together abort the upload once.
  Status closed = (*w)->close();
  EXPECT_FALSE(closed.ok()) << "an aborted upload is not reported as stored";
  EXPECT_EQ(stub.aborts.load(), 1);
  EXPECT_EQ(stub.completes.load(), 0);
}

TEST(Faults, ManagedUploadAbortsWhenAPartFails) {
  MultipartStub stub;
  S3ObjectStore store(stub.client(), {});
  // 12 MiB makes parts of 5, 5 and 2 MiB, so the stub's default failure hits the middle one, after
  // the upload was created and with another part still to come.
  BufReadSeekCloser body(std::string(12 * kMiB, 'y'));
  Status st = store.Put(Context::background(), "b", "k", body, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to upload object: s3 UploadPart: status 500", 0), 0u)
      << st.error().message();
  EXPECT_EQ(stub.aborts.load(), 1);
  EXPECT_EQ(stub.completes.load(), 0);
}

// A stream that cannot tell its size in advance.
class UnsizedReader final : public Reader {
 public:
  explicit UnsizedReader(std::string data) : inner_(std::move(data)) {}
  // Only read() is forwarded. remainingBytes() stays as Reader defines it, so the size that inner_
  // could tell remains hidden from the upload.
  Result<size_t> read(char* buf, size_t n) override { return inner_.read(buf, n); }

 private:
  BufReadSeekCloser inner_;
};

TEST(Faults, ManagedUploadCutsAStreamOfKnownSizeIntoTheAllowedParts) {
  MultipartStub stub;
  stub.failPart = 0;
  BufReadSeekCloser body(std::string(12 * kMiB, 'y'));
  UploadOptions options;
  // 12 MiB in parts of 5 MiB would need three. As the size is known beforehand, the part size is
  // raised to 12 / 2 = 6 MiB and the stream fits in two.
  options.maxParts = 2;  // as a 10 TB stream meets the service's 10,000
  auto st = managedUpload(Context::background(), *stub.client(), "b", "k", body, {}, options);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(stub.partBytes, (std::map<int, size_t>{{1, 6 * kMiB}, {2, 6 * kMiB}}));
  EXPECT_EQ(stub.completes.load(), 1);
}

TEST(Faults, ManagedUploadOfAnUnsizedStreamStopsBeforeThePartOverTheLimit) {
  MultipartStub stub;
  stub.failPart = 0;
  // The size is unknown, so the part size cannot be raised in time. Two parts of 5242880 bytes
  // hold 10485760, and the stream has 12582912: the upload finds that out only while reading.
  UnsizedReader body(std::string(12 * kMiB, 'y'));
  UploadOptions options;
  options.maxParts = 2;
  auto st = managedUpload(Context::background(), *stub.client(), "b", "k", body, {}, options);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "the stream is longer than 2 parts of 5242880 bytes (10485760 bytes in all), the "
            "most one multipart upload can take");
  // Parts 1 and 2 may still be waiting for a worker when the reader finds the stream too
  // long, and a failed upload sends no more parts: what matters is that part 3 never goes.
  for (const auto& [number, bytes] : stub.partBytes) {
    EXPECT_LE(number, 2) << "part 3 is never sent";
    EXPECT_EQ(bytes, 5 * kMiB) << "part " << number;
  }
  // The upload was created before the stream proved too long, so it has to be aborted and never
  // completed.
  EXPECT_EQ(stub.aborts.load(), 1);
  EXPECT_EQ(stub.completes.load(), 0);
}

TEST(Faults, AnObjectOverTheServiceLimitIsRefusedBeforeAnyRequest) {
  // Reports a size one byte over the limit and fails if it is read, so the refusal must rest on
  // the reported size alone. The limit is 5 * 2^40 = 5497558138880 bytes.
  struct Huge final : Reader {
    Result<size_t> read(char*, size_t) override { return Fail("not to be read"); }
    std::optional<int64_t> remainingBytes() const override { return kMaxObjectSize + 1; }
  } body;
  // Nothing listens there: a request would fail with a connection error instead.
  S3ClientConfig c;
  c.endpoint = "http://127.0.0.1:9";
  c.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
  S3ObjectStore store(std::make_shared<S3Client>(c), {});
  Status st = store.Put(Context::background(), "b", "k", body, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to upload object: an object of 5497558138881 bytes is larger than the "
            "5497558138880 bytes a multipart upload can store");
}

TEST(Faults, WriterRefusesSmallPartsAndAbortsTheUploadItCreated) {
  MultipartStub stub;
  // One byte below the smallest part size the writer takes; 5 * kMiB itself is accepted by the
  // writer test above.
  auto w = NewS3WriteCloser(Context::background(), stub.client(), "b", "k", {}, 5 * kMiB - 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "minimum part size is 5MB");
  // The upload id never reaches the caller when this call fails, so nobody else could abort the
  // upload; it would stay open at the service.
  EXPECT_EQ(stub.aborts.load(), 1);
}

TEST(Faults, ResetDuringRangedReadIsAnError) {
  tarnwick::testing::StubServer stub;
  stub.server().Get("/b/k", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but delivers 100. The provider is called again at offset 100 and
    // returns false, which ends the connection with 900 bytes owed.
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drop the connection
                               std::string part(100, 'z');
                               sink.write(part.data(), part.size());
                               return true;
                             });
  });
  stub.server().set_keep_alive_max_count(1);
  std::string base = stub.start();
  S3ClientConfig c;
  c.endpoint = base;
  c.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
  S3CompatibleObjectStore store(std::make_shared<S3Client>(c), false);
  // Succeeds although the transfer will break: status and headers have arrived by then, and the
  // fault shows only while the body is read.
  auto r = store.Get(Context::background(), "b", "k");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string got;
  char buf[64];
  Status last;
  // Reads until the error. A result of 0 bytes would tell the caller that the object is complete,
  // and a copy cut off at 100 of 1000 bytes would pass for the whole.
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    if (!n.ok()) {
      last = Fail(n.error());
      break;
    }
    ASSERT_NE(*n, 0u) << "a truncated body must not look like the end of the object";
    got.append(buf, *n);
  }
  // The bytes that arrived before the break are still handed out; the error comes after them.
  EXPECT_EQ(got.size(), 100u);
  ASSERT_FALSE(last.ok());
  EXPECT_NE(last.error().message().find("GET http://127.0.0.1:"), std::string::npos)
      << last.error().message();
  // Closing after a failed read succeeds: the error was reported by the read and is not repeated.
  ASSERT_TRUE((*r)->close().ok());
}

TEST(Faults, CancellationEndsATransferInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  tarnwick::testing::StubServer stub;  // after what its handlers use: it stops before they go
  stub.server().Get("/b/k", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {  // then hang until the test ends
                                 std::unique_lock<std::mutex> lock(mu);
                                 // The predicate covers a release that comes before the wait
                                 // begins, and kHold caps the wait if the test returns early and
                                 // never releases the handler.
                                 cv.wait_for(lock, kHold, [&] { return released; });
                                 return false;
                               }
                               std::string part(10, 'z');
                               sink.write(part.data(), part.size());
                               return true;
                             });
  });
  std::string base = stub.start();
  S3ClientConfig c;
  c.endpoint = base;
  c.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
  S3Client client(c);
  auto [ctx, cancel] = Context::background().withCancel();
  auto s = client.getObject(ctx, "b", "k", "");
  ASSERT_TRUE(s.ok()) << s.error().message();
  char buf[10];
  // Takes exactly the 10 bytes the stub sends. The transfer is then under way with nothing left to
  // deliver, so the next read can end only through the cancellation.
  ASSERT_TRUE(readFull(**s, buf, sizeof buf).ok());
  cancel();
  auto n = (*s)->read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  // The kind matters: a caller must be able to tell its own cancellation from a broken connection.
  EXPECT_TRUE(isKind(n.error(), kCancelled)) << n.error().message();
  ASSERT_TRUE((*s)->close().ok());
  {
    // The flag is changed under the mutex the handler waits with, so the change cannot fall
    // between its check and its sleep and be missed.
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
}

TEST(Faults, AServerThatNeverAnswersCannotStallARequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  tarnwick::testing::StubServer stub;  // after what its handlers use: it stops before they go
  stub.server().Get("/b/k", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, kHold, [&] { return released; });
  });
  std::string base = stub.start();
  S3ClientConfig c;
  c.endpoint = base;
  c.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
  // One second without progress ends the request, well before the stub lets go after kHold, so the
  // error comes from the client's own limit.
  c.http.lowSpeedTime = std::chrono::seconds(1);
  S3Client client(c);
  auto s = client.getObject(Context::background(), "b", "k", "");
  // Not even a status line arrives, so the failure comes from getObject itself and no stream is
  // returned. The text searched for is libcurl's message for a transfer below its speed limit.
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("Operation too slow"), std::string::npos)
      << s.error().message();
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
}

// An object "b/k" of 5 bytes whose entity tag the test sets; the delete honours If-Match
// as Amazon S3 does (412 PreconditionFailed). `afterHead` runs once the first HEAD has
// been answered: a change between DeleteIfUnchanged's check and its delete.
struct ConditionalStub {
  // Sent as the header and parsed by the tests for the time they expect, so both sides agree to
  // the second.
  static constexpr const char* kLastModified = "Tue, 15 Dec 2026 16:16:14 GMT";
  std::mutex mu;
  bool exists = true;                               // guarded by mu
  std::string etag = "\"e1\"";                      // guarded by mu
  int heads = 0;                                    // guarded by mu
  // A value other than 0 is answered as it is, without a look at If-Match.
  int deleteStatus = 0;                             // guarded by mu; 0: evaluate the condition
  std::vector<std::string> deleteHeaders;           // guarded by mu: If-Match, Authorization
  // The hook can change the fields directly and must not lock mu itself, which would deadlock.
  std::function<void(ConditionalStub&)> afterHead;  // runs with mu held
  tarnwick::testing::StubServer stub;  // last: its handlers stop before the fields above go
  std::string base;

  ConditionalStub() {
    auto& s = stub.server();
    // The server library answers HEAD through its GET handlers, so this one serves the check made
    // before a delete. A plain GET would raise heads as well.
    s.Get("/b/k", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      if (!exists) {
        res.status = 404;
      } else {
        res.set_header("ETag", etag);
        res.set_header("Last-Modified", kLastModified);
        res.set_content("hello", "application/octet-stream");
      }
      // The answer is already filled in at this point, so the hook's change shows only to later
      // requests. It runs for the first request alone; a second look at the object sees the
      // changed state and does not change it again.
      if (++heads == 1 && afterHead) afterHead(*this);
    });
    s.Delete("/b/k", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      deleteHeaders = {req.get_header_value("If-Match"), req.get_header_value("Authorization")};
      std::string ifMatch = req.get_header_value("If-Match");
      // A forced status comes first. Otherwise an If-Match that names another tag, or an object
      // that is gone, gives 412: with the tag changed to e2, a delete carrying e1 is refused.
      // Without the header the delete goes through.
      res.status = deleteStatus != 0                                  ? deleteStatus
                   : !ifMatch.empty() && (!exists || ifMatch != etag) ? 412
                                                                      : 204;
      if (res.status == 412) {
        res.set_content(
            "<Error><Code>PreconditionFailed</Code><Message>At least one of the "
            "pre-conditions you specified did not hold</Message></Error>",
            "application/xml");
      } else if (res.status == 404) {
        res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
      } else {
        // Reached only when the delete was accepted. A forced 404 leaves the object in place,
        // which is why that row of the table expects it to be left.
        exists = false;
      }
    });
    base = stub.start();
  }
};

TEST(Faults, DeleteIfUnchangedMapsTheRefusedConditionForBothStores) {
  struct Case {
    const char* name;
    std::function<void(ConditionalStub&)> afterHead;
    int deleteStatus;
    const ErrorKind* kind;  // nullptr: deleted
    bool left;              // an object stays at the key
  } cases[] = {
      {"unchanged", nullptr, 0, nullptr, false},
      {"replaced after the check", [](ConditionalStub& s) { s.etag = "\"e2\""; }, 0,
       &kObjectChanged, true},
      {"gone after the check, refused", [](ConditionalStub& s) { s.exists = false; }, 0,
       &kObjectNotFound, false},
      {"delete answers NoSuchKey", nullptr, 404, &kObjectNotFound, true},
  };
  auto parsed = parseHttpDate(ConditionalStub::kLastModified);
  ASSERT_TRUE(parsed.has_value());
  // Five bytes is the length of "hello", and the time is the one the stub reports, so the check
  // passes in each row and the outcome depends on what happens after it.
  Stats indexed{5, *parsed};
  for (bool aws : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(aws ? "aws: " : "s3_compatible: ") + c.name);
      // A new stub for each case: the hook fires only on a stub's first HEAD, and a finished
      // delete removes its object.
      ConditionalStub stub;
      stub.afterHead = c.afterHead;
      stub.deleteStatus = c.deleteStatus;
      S3ClientConfig conf;
      conf.endpoint = stub.base;
      conf.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
      conf.bareNotFoundCode = aws ? "NotFound" : "NoSuchKey";
      auto client = std::make_shared<S3Client>(conf);
      std::unique_ptr<ObjectStore> store;
      if (aws) {
        store = std::make_unique<S3ObjectStore>(client);
      } else {
        store = std::make_unique<S3CompatibleObjectStore>(client, false);
      }
      // Two rows get the same 412 from the delete, yet one must end as changed and the other as
      // not found. The delete's answer cannot tell them apart, so the store has to ask for the
      // object again after the refusal.
      Status st = store->DeleteIfUnchanged(Context::background(), "b", "k", indexed);
      if (c.kind == nullptr) {
        EXPECT_TRUE(st.ok()) << st.error().message();
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(isKind(st.error(), *c.kind)) << st.error().message();
        // The two kinds must not overlap: an object that is gone must not also count as changed.
        EXPECT_EQ(isKind(st.error(), kObjectChanged), c.kind == &kObjectChanged);
      }
      std::lock_guard<std::mutex> g(stub.mu);
      EXPECT_EQ(stub.exists, c.left);
      // Two entries mean that a delete did arrive, so the refusals in this table come after the
      // request and not from the check before it.
      ASSERT_EQ(stub.deleteHeaders.size(), 2u);
      EXPECT_EQ(stub.deleteHeaders[0], "\"e1\"") << "the entity tag of the check";
      // The condition must be among the signed headers, so that it cannot be altered or dropped on
      // the way without spoiling the signature. Signature Version 4 lists the names in sorted
      // order, which puts if-match after host.
      EXPECT_NE(stub.deleteHeaders[1].find("SignedHeaders=host;if-match;x-amz-content-sha256;"),
                std::string::npos)
          << stub.deleteHeaders[1];
    }
  }
}

TEST(Faults, DeleteIfUnchangedSendsNoDeleteForAnObjectThatDiffers) {
  ConditionalStub stub;
  S3ClientConfig conf;
  conf.endpoint = stub.base;
  conf.credentials = std::make_shared<StaticCredentials>(Credentials{"AK", "SK", ""});
  S3ObjectStore store(std::make_shared<S3Client>(conf), {});
  auto parsed = parseHttpDate(ConditionalStub::kLastModified);
  ASSERT_TRUE(parsed.has_value());
  // Each entry differs from the stub's object in one property: the first has 4 bytes instead of 5,
  // the second is one second older. Either difference alone must be enough to refuse.
  for (Stats indexed : {Stats{4, *parsed}, Stats{5, *parsed - std::chrono::seconds(1)}}) {
    Status st = store.DeleteIfUnchanged(Context::background(), "b", "k", indexed);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
    EXPECT_EQ(st.error().message().rfind("b/k is not the object that was indexed (", 0), 0u)
        << st.error().message();
  }
  std::lock_guard<std::mutex> g(stub.mu);
  EXPECT_TRUE(stub.exists);
  // The handler fills this list on each delete it gets, so an empty list proves that the refusal
  // came from the check alone.
  EXPECT_TRUE(stub.deleteHeaders.empty());
}

}  // namespace
}  // namespace tarnwick::storage::s3
