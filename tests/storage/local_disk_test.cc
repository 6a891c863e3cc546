/*
 * Drives the local disk store through its public calls and compares the answers with what then
 * lies on disk, down to the text of sidecars and the list of files. Small readers and a recording
 * topic stand at the edges, so that sources can break, copies can be counted and publishing can
 * fail at a chosen point. Several tests write half an object and stop, by an error, a dropped
 * writer, a dead process or a size limit, and then require the earlier state to be whole. The
 * tests that fork do so to keep a limit or a sudden exit out of the test process.
 */
#include "storage/local_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <set>
#include <thread>

#include "local_disk_fixture.h"
#include "storage/local_file.h"
#include "storage/store_data.h"
#include "util/format.h"
#include "util/rate_limiter.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using testing::referenceCrc32cBase64;
using testing::withoutChecksum;

// Gives data chunk by chunk, then fails (or ends) as told.
class ScriptedReader final : public Reader {
 public:
  ScriptedReader(int64_t total, bool failAtEnd) : left_(total), failAtEnd_(failAtEnd) {}
  // Fills each request with 'z' until the total is used up, then fails or returns 0, which means
  // the end. Later calls repeat that last answer.
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0) {
      if (failAtEnd_) return Fail("source broke");
      return size_t{0};
    }
    size_t k = std::min<size_t>(n, static_cast<size_t>(left_));
    std::fill_n(buf, k, 'z');
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  bool failAtEnd_;
};

// Keeps each event even when it is told to fail, so a test can see that publishing was tried. It
// has no lock, so one thread at a time may publish.
class RecordingTopic final : public PubSubTopic {
 public:
  Status Publish(const Context&, std::string_view data) override {
    events.emplace_back(data);
    if (fail) return Fail("topic unavailable");
    return OkStatus();
  }
  std::vector<std::string> events;
  bool fail = false;
};

using LocalDiskTest = LocalDiskFixture;

// The sidecar the store writes for an object of `bytes` with the metadata `json` (in the
// store's own text form): the object's checksum, computed here on its own, joins them.
std::string sidecar(const std::string& json, std::string_view bytes) {
  // The checksum entry is appended last, after the caller's keys, and the comparisons below are
  // exact, so its place in the text matters.
  std::string entry = R"("tarnwick_crc32c":")" + referenceCrc32cBase64(bytes) + "\"";
  if (json == "{}") return "{" + entry + "}";
  // Drops the closing brace and adds the entry after a comma: {"k":"2"} becomes
  // {"k":"2","tarnwick_crc32c":"..."}. An empty object is handled above because it needs no comma.
  return json.substr(0, json.size() - 1) + "," + entry + "}";
}

// Stores a string through Put. md alternates keys and values, so a list of odd length reaches the
// store as it is and tests its refusal.
Status put(LocalDiskObjectStore& s, const std::string& bucket, const std::string& path,
           const std::string& data, const std::vector<std::string>& md = {}) {
  BufReadSeekCloser r(data);
  return s.Put(Context::background(), bucket, path, r, md);
}

// Passes a file reader on, optionally hiding its descriptor, and counts what reaches the
// destination through it: bytes read, and bytes the kernel moved.
class CountingReader final : public Reader {
 public:
  // Holds only a reference, so the inner reader has to outlive this one.
  CountingReader(Reader& inner, bool offerFile) : inner_(inner), offerFile_(offerFile) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = inner_.read(buf, n);
    if (got.ok()) counted += static_cast<int64_t>(*got);
    return got;
  }
  // -1 offers no descriptor, which makes the copy go through read().
  int kernelCopySource() const override { return offerFile_ ? inner_.kernelCopySource() : -1; }
  // Bytes the kernel moves never pass through read(), so they are added here. The inner reader is
  // told as well, since it cannot notice them otherwise.
  void kernelCopied(int64_t n) override {
    inner_.kernelCopied(n);
    counted += n;
    kernelBytes += n;
  }
  int64_t counted = 0;
  int64_t kernelBytes = 0;

 private:
  Reader& inner_;
  bool offerFile_;
};

// Copies the same file once by descriptor and once through a buffer, and asks for the same bytes,
// count and pace from both.
TEST_F(LocalDiskTest, CopiesGoNoFasterThanTheLimitAndTellTheSourceWhatTheKernelMoved) {
  const int64_t size = 1 << 20;
  std::string data(static_cast<size_t>(size), '\0');
  // The pattern repeats after 251 bytes, which does not divide a power of two, so a block copied
  // to the wrong place would show.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 % 251);
  writeFile(base_ / "source.bin", data);
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "in-kernel copy" : "buffered copy");
    // The limiter reads this made-up clock, and its waits only move it forward, so a second of
    // pacing takes no real time.
    RateLimiter::Clock::time_point t{};
    size_t largestWait = 0;
    // The rate is the file's size per second, so the whole copy should take about one second of
    // the made-up clock. The wait function returns true to let the copy go on.
    RateLimiter limit(
        size, [&] { return t; },
        [&](const Context&, RateLimiter::Clock::duration d) {
          largestWait = std::max<size_t>(largestWait, static_cast<size_t>(d.count()));
          t += d;
          return true;
        });
    int fd = ::open((base_ / "source.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The reader takes over the descriptor through FileDescriptor, so the test does not close it.
    LocalFileReader file(FileDescriptor(fd), "source.bin");
    CountingReader source(file, kernel);
    int dir = ::open(root_.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // The directory's descriptor is closed right after this call, so the AtomicFile has to manage
    // the copy and the commit without the caller's one.
    auto out = AtomicFile::create(dir, "copy.bin", "copy.bin", 0644);
    ::close(dir);
    ASSERT_TRUE(out.ok()) << out.error().message();
    auto copied = (*out)->copyFrom(Context::background(), source, &limit);
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    ASSERT_TRUE((*out)->commit().ok());
    EXPECT_EQ(*copied, size);
    EXPECT_EQ(readFile(root_ / "copy.bin"), data);
    // Both routes must report each byte exactly once, and the next check tells which route was
    // taken.
    EXPECT_EQ(source.counted, size);
    EXPECT_EQ(source.kernelBytes, kernel ? size : 0);
    // One second's bytes at one second's rate, less the bucketful that goes at once; the
    // call that finds the end may cost one more bucketful.
    double seconds = std::chrono::duration<double>(t - RateLimiter::Clock::time_point{}).count();
    double burst = static_cast<double>(limit.burst()) / static_cast<double>(size);
    // The 1e-6 leaves room for rounding in the clock's steps.
    EXPECT_GE(seconds, 1 - burst - 1e-6);
    EXPECT_LE(seconds, 1 + burst + 1e-6);
    // ... spread in waits of one fiftieth of a second at most.
    EXPECT_LE(
        largestWait,
        static_cast<size_t>(std::chrono::nanoseconds(std::chrono::milliseconds(20)).count()) + 1);
  }
}

// An empty bucket puts the path directly under the root. The sidecar is written even without
// metadata, since it carries the checksum.
TEST_F(LocalDiskTest, PutCreatesDirectoriesFileAndEmptySidecar) {
  ASSERT_TRUE(put(*store_, "", "a/b/c.mcap", "hello").ok());
  EXPECT_TRUE(fs::is_directory(root_ / "a"));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
  EXPECT_EQ(readFile(root_ / "a/b/c.mcap"), "hello");
  EXPECT_EQ(readFile(root_ / "a/b/c.mcap-localdisk-metadata.json"), sidecar("{}", "hello"));
  EXPECT_EQ(tree(root_), (std::vector<std::string>{"a", "a/b", "a/b/c.mcap",
                                                   "a/b/c.mcap-localdisk-metadata.json"}))
      << "no temporary file stays behind";
}

// The second sidecar holds only the new value and the checksum of the new bytes; nothing of the
// first one is merged in.
TEST_F(LocalDiskTest, PutReplacesAnObjectAndItsSidecar) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "first version", {"k", "1"}).ok());
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "second", {"k", "2"}).ok());
  EXPECT_EQ(readFile(root_ / "b/x.mcap"), "second");
  EXPECT_EQ(readFile(root_ / "b/x.mcap-localdisk-metadata.json"),
            sidecar(R"({"k":"2"})", "second"));
}

TEST_F(LocalDiskTest, MetadataKeysComeBackLowercased) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "d", {"Device", "x", "site_ID", "<S&1>"}).ok());
  EXPECT_EQ(readFile(root_ / "b/x.mcap-localdisk-metadata.json"),
            sidecar(R"({"Device":"x","site_ID":"\u003cS\u00261\u003e"})", "d"));
  auto md = store_->Metadata(ctx_, "b", "x.mcap");
  ASSERT_TRUE(md.ok()) << md.error().message();
  EXPECT_EQ(withoutChecksum(*md, "d"), (MetadataMap{{"device", "x"}, {"site_id", "<S&1>"}}));
}

// Both ways of writing check the metadata first, so not even the bucket's folder is made.
TEST_F(LocalDiskTest, OddMetadataIsRefusedBeforeWriting) {
  Status st = put(*store_, "b", "x.mcap", "d", {"only-key"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "metadata key/values must be even");
  EXPECT_NE(storageErrorProvider(st.error()), nullptr);
  auto w = store_->NewWriter(ctx_, "b", "y.mcap", {"a", "b", "c"});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "metadata key/values must be even");
  EXPECT_TRUE(tree(root_).empty());
}

TEST_F(LocalDiskTest, MetadataFailures) {
  auto missing = store_->Metadata(ctx_, "b", "none.mcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isKind(missing.error(), kObjectNotFound));
  EXPECT_EQ(missing.error().message(),
            "failed to get metadata at b/none.mcap-localdisk-metadata.json: open " +
                (root_ / "b/none.mcap-localdisk-metadata.json").string() +
                ": no such file or directory");

  // Here the object exists and only its sidecar is missing. That is still an error, but it must
  // not be reported as a missing object.
  writeFile(root_ / "b/bare.mcap", "data");
  auto bare = store_->Metadata(ctx_, "b", "bare.mcap");
  ASSERT_FALSE(bare.ok());
  EXPECT_FALSE(isKind(bare.error(), kObjectNotFound)) << "the object exists";
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(bare.error().message().rfind(
                "failed to get metadata at b/bare.mcap-localdisk-metadata.json: ", 0),
            0u);

  struct Case {
    const char* sidecar;
    const char* wantPrefix;
  };
  // Besides broken JSON these hold valid JSON that is not an object of strings: an array, a number
  // and a null. An empty sidecar fails as well and does not count as empty metadata.
  const Case cases[] = {
      {"{not json", "failed to unmarshal metadata: "},
      {"[\"a\",\"b\"]", "failed to unmarshal metadata: "},
      {R"({"a":1})", "failed to unmarshal metadata: "},
      {R"({"a":null})", "failed to unmarshal metadata: "},
      {"", "failed to unmarshal metadata: "},
  };
  for (const Case& c : cases) {
    writeFile(root_ / "b/odd.mcap", "data");
    writeFile(root_ / "b/odd.mcap-localdisk-metadata.json", c.sidecar);
    auto md = store_->Metadata(ctx_, "b", "odd.mcap");
    ASSERT_FALSE(md.ok()) << c.sidecar;
    EXPECT_EQ(md.error().message().rfind(c.wantPrefix, 0), 0u) << md.error().message();
    EXPECT_FALSE(isKind(md.error(), kObjectNotFound));
  }

  // A sidecar that is no file: a directory in its place is not even opened.
  writeFile(root_ / "b/dir.mcap", "data");
  fs::create_directories(root_ / "b/dir.mcap-localdisk-metadata.json");
  auto unreadable = store_->Metadata(ctx_, "b", "dir.mcap");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(),
            "failed to get metadata at b/dir.mcap-localdisk-metadata.json: " +
                (root_ / "b/dir.mcap-localdisk-metadata.json").string() + " is not a regular file");
  EXPECT_TRUE(isKind(unreadable.error(), kNotRegularFile));
  EXPECT_FALSE(isKind(unreadable.error(), kObjectNotFound));
}

TEST_F(LocalDiskTest, ListWalksDepthFirstInNameOrderWithoutSidecars) {
  ASSERT_TRUE(put(*store_, "b", "recording.mcap", "1").ok());
  ASSERT_TRUE(put(*store_, "b", "rec/z.mcap", "2").ok());
  ASSERT_TRUE(put(*store_, "b", "rec/a/y.bag", "3").ok());
  // Written past the store, so it has no sidecar; listing must not depend on one.
  writeFile(root_ / "b/rec-b.mcap", "4");
  fs::create_directories(root_ / "b/empty");
  writeFile(root_ / "other/x.mcap", "5");

  auto all = store_->List(ctx_, "b", "");
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::vector<std::string> paths;
  for (const Object& o : *all) {
    EXPECT_EQ(o.Bucket, "b");
    EXPECT_EQ(o.Created, o.Updated);
    paths.push_back(o.Path);
  }
  // The order goes by name within each folder: "rec", then "rec-b.mcap", then "recording.mcap".
  // Sorting whole paths as text would put rec-b.mcap first, because '-' comes before '/'.
  EXPECT_EQ(paths, (std::vector<std::string>{"rec/a/y.bag", "rec/z.mcap", "rec-b.mcap",
                                             "recording.mcap"}));

  auto under = store_->List(ctx_, "b", "rec");
  ASSERT_TRUE(under.ok());
  ASSERT_EQ(under->size(), 2u) << "a prefix is a path, not a partial name";
  EXPECT_EQ((*under)[0].Path, "rec/a/y.bag");

  // A prefix may also name one file, which then comes back under its full path.
  auto file = store_->List(ctx_, "b", "rec/z.mcap");
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].Path, "rec/z.mcap");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "b/rec/z.mcap").c_str(), &st), 0);
  EXPECT_EQ(unixNanos((*file)[0].Updated),
            int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec)
      << "modification time, with nanoseconds";

  // A folder or bucket that does not exist lists as empty and is no error.
  auto missing = store_->List(ctx_, "b", "no/such/dir");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  auto noBucket = store_->List(ctx_, "nobucket", "");
  ASSERT_TRUE(noBucket.ok());
  EXPECT_TRUE(noBucket->empty());

  auto whole = store_->List(ctx_, "", "");
  ASSERT_TRUE(whole.ok());
  // The four objects of b and other/x.mcap; the sidecars are not counted.
  EXPECT_EQ(whole->size(), 5u) << "an empty bucket lists the whole root";
}

TEST_F(LocalDiskTest, ListHidesFilesStillBeingWritten) {
  auto w = store_->NewWriter(ctx_, "b", "x.mcap", {});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->write("abc", 3).ok());
  auto during = store_->List(ctx_, "b", "");
  ASSERT_TRUE(during.ok());
  EXPECT_TRUE(during->empty());
  auto stat = store_->Stat(ctx_, "b", "x.mcap");
  ASSERT_FALSE(stat.ok());
  EXPECT_TRUE(isKind(stat.error(), kObjectNotFound)) << "not there before close";
  // The object appears at its name only with close(), together with its sidecar.
  ASSERT_TRUE((*w)->close().ok());
  auto after = store_->List(ctx_, "b", "");
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(readFile(root_ / "b/x.mcap"), "abc");
  EXPECT_EQ(readFile(root_ / "b/x.mcap-localdisk-metadata.json"), sidecar("{}", "abc"));
  // A second close fails and leaves the stored object alone.
  Status again = (*w)->close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(storageErrorProvider(again.error()), nullptr) << "writer errors are plain";
}

TEST_F(LocalDiskTest, AbandonedWriterLeavesNothing) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "old").ok());
  {
    auto w = store_->NewWriter(ctx_, "b", "x.mcap", {"k", "v"});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write("new data", 8).ok());
  }
  EXPECT_EQ(readFile(root_ / "b/x.mcap"), "old");
  EXPECT_EQ(tree(root_ / "b"),
            (std::vector<std::string>{"x.mcap", "x.mcap-localdisk-metadata.json"}));
}

// The partial file of every write in the bucket's folders that no running writer holds goes
// (one left by a process that died mid-write, by the hidden name of today or of earlier
// versions); that of a running writer stays, and its write completes.
TEST_F(LocalDiskTest, SweepRemovesOnlyThePartialFilesNoWriterHolds) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "object").ok());
  // The child leaves a partial file behind that no process holds, as a killed store would.
  pid_t child = ::fork();
  if (child == 0) {
    auto w = store_->NewWriter(ctx_, "b", "deep/killed.mcap", {});
    if (!w.ok() || !(*w)->write("halfway", 7).ok()) ::_exit(1);
    ::_exit(0);  // dies mid-write: no destructor removes the partial file
  }
  int status = 0;
  // The child must be gone before the sweep, or its partial file would still be held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A partial file under the old spelling. Its 5000 bytes give the byte count below a known
  // minimum.
  writeFile(root_ / "b/deep/.old.mcap.abcdefghij-localdisk-partial.json", std::string(5000, 'o'));
  // A leading dot alone does not make a partial file, so the sweep has to leave this one.
  writeFile(root_ / "b/.hidden-but-no-partial", "kept");

  auto live = store_->NewWriter(ctx_, "b", "live.mcap", {});
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE((*live)->write("abc", 3).ok());
  std::vector<std::string> partials;
  // tree() gives paths relative to the bucket, while isPartialName looks at the bare file name.
  for (const std::string& name : tree(root_ / "b")) {
    std::string base = fs::path(name).filename().string();
    if (isPartialName(base)) partials.push_back(name);
  }
  ASSERT_EQ(partials.size(), 3u) << "the killed write's, the old one's and the live one's";
  for (const std::string& name : partials) {
    EXPECT_FALSE(name.ends_with("-localdisk-metadata.json")) << name;
  }
  EXPECT_EQ(std::count_if(partials.begin(), partials.end(),
                          [](const std::string& n) { return n.ends_with(".json"); }),
            1)
      << "only the old spelling ends in .json";

  auto swept = store_->RemoveAbandonedWrites(ctx_, "b");
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  // The killed write's file and the old one. The live one is held by its writer and does not
  // count.
  EXPECT_EQ(swept->files, 2);
  // Only a minimum, because the killed write's own bytes may come on top of the 5000.
  EXPECT_GE(swept->bytes, 5000);
  // Closing after the sweep shows that the partial file was still there to be given its name.
  ASSERT_TRUE((*live)->close().ok()) << "the running write was left alone";
  EXPECT_EQ(readFile(root_ / "b/live.mcap"), "abc");
  // The folder "deep" stays although it is empty now; the sweep removes files only.
  EXPECT_EQ(tree(root_ / "b"),
            (std::vector<std::string>{".hidden-but-no-partial", "deep", "live.mcap",
                                      "live.mcap-localdisk-metadata.json", "x.mcap",
                                      "x.mcap-localdisk-metadata.json"}));
  auto again = store_->RemoveAbandonedWrites(ctx_, "b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->files, 0);
  auto missing = store_->RemoveAbandonedWrites(ctx_, "no-such-bucket");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->files, 0);
}

// A write told to leave more room than the file system has stops within a few MiB, as
// lacking space, and leaves nothing behind.
TEST_F(LocalDiskTest, AWriteThatMustLeaveRoomStopsWhenTheRoomIsGone) {
  auto dir = RootDir::open(root_.string());
  ASSERT_TRUE(dir.ok());
  fs::create_directories(root_ / "b");
  FileDescriptor b(::open((root_ / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(b.valid());
  auto file = AtomicFile::create(b.get(), "x.mcap", (root_ / "b/x.mcap").string(), 0666);
  ASSERT_TRUE(file.ok()) << file.error().message();
  (*file)->keepFree(int64_t{1} << 62);
  // The reserve of 2^62 bytes is more than a file system has free, so the copy must stop. The
  // source itself would give its 64 MiB without an error.
  ScriptedReader big(64 << 20, false);
  auto copied = (*file)->copyFrom(ctx_, big);
  ASSERT_FALSE(copied.ok());
  EXPECT_TRUE(isKind(copied.error(), kInsufficientSpace)) << copied.error().message();
  // Destroying the AtomicFile without commit() removes its partial file, so this has to come
  // before the folder is checked.
  file->reset();
  EXPECT_TRUE(tree(root_ / "b").empty());

  // Without a reserve to keep, the same write goes through.
  auto plain = AtomicFile::create(b.get(), "y.mcap", (root_ / "b/y.mcap").string(), 0666);
  ASSERT_TRUE(plain.ok());
  // Larger than the few MiB after which the first write had to stop, so it would meet the same
  // check if one applied.
  ScriptedReader small(6 << 20, false);
  ASSERT_TRUE((*plain)->copyFrom(ctx_, small).ok());
  ASSERT_TRUE((*plain)->commit().ok());
  EXPECT_EQ(fs::file_size(root_ / "b/y.mcap"), 6u << 20);
}

TEST_F(LocalDiskTest, FailedSourceLeavesTheEarlierObjectWhole) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "old", {"k", "old"}).ok());
  // The source breaks only after 3 MiB, when part of the new object has already been read.
  ScriptedReader broken(3 << 20, true);
  Status st = store_->Put(ctx_, "b", "x.mcap", broken, {"k", "new"});
  ASSERT_FALSE(st.ok());
  // The source's own message comes back without anything added.
  EXPECT_EQ(st.error().message(), "source broke");
  EXPECT_EQ(readFile(root_ / "b/x.mcap"), "old");
  EXPECT_EQ(readFile(root_ / "b/x.mcap-localdisk-metadata.json"), sidecar(R"({"k":"old"})", "old"));
  EXPECT_EQ(tree(root_ / "b").size(), 2u);
}

// Runs body in a child process with a file-size limit of limitBytes, as a full disk
// would stop a write; the child's exit status is body's result (0 = as expected).
int runWithFileSizeLimit(rlim_t limitBytes, const std::function<int()>& body) {
  // Both the limit and the ignored signal stay in the child. Going over the limit would normally
  // kill it with SIGXFSZ; with the signal ignored the write fails with EFBIG instead, which the
  // store can report.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The two values are the soft and the hard limit.
    struct rlimit lim {
      limitBytes, limitBytes
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died by a signal gives 100 plus its number, 109 for signal 9, which keeps it
  // apart from the small codes of the body and from the 90 of a failed setrlimit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(LocalDiskTest, FullDiskDuringPutStoresNothing) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "old", {"k", "old"}).ok());
  // Assertions in a child would not reach the parent's results, so each failed expectation returns
  // a number of its own. The source is four times the limit.
  int rc = runWithFileSizeLimit(1 << 20, [&]() {
    ScriptedReader big(4 << 20, false);
    Status st = store_->Put(ctx_, "b", "x.mcap", big, {"k", "new"});
    if (st.ok()) return 1;
    if (st.error().message().find("file too large") == std::string::npos) return 2;
    if (!wrapsErrno(st.error(), EFBIG)) return 3;
    // The second Put goes to a path without an earlier object, in a folder that does not exist
    // yet.
    ScriptedReader fresh(4 << 20, false);
    Status st2 = store_->Put(ctx_, "b", "new/y.mcap", fresh, {});
    if (st2.ok()) return 4;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(readFile(root_ / "b/x.mcap"), "old");
  EXPECT_EQ(readFile(root_ / "b/x.mcap-localdisk-metadata.json"), sidecar(R"({"k":"old"})", "old"));
  // The folder made for the failed write stays, but holds nothing.
  EXPECT_EQ(tree(root_ / "b"),
            (std::vector<std::string>{"new", "x.mcap", "x.mcap-localdisk-metadata.json"}))
      << "no partial object, no temporary file";
  auto listed = store_->List(ctx_, "b", "");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(LocalDiskTest, FullDiskDuringWriterAndCopy) {
  // Written by the parent, where no limit applies, so that Copy has a source larger than the child
  // may write.
  writeFile(root_ / "b/big.mcap", std::string(2 << 20, 'q'));
  int rc = runWithFileSizeLimit(1 << 20, [&]() {
    auto w = store_->NewWriter(ctx_, "b", "w.mcap", {});
    if (!w.ok()) return 1;
    std::string chunk(256 << 10, 'w');
    Status st;
    // Eight chunks of 256 KiB make 2 MiB, twice the limit, and the loop ends at the first write
    // that fails.
    for (int i = 0; i < 8 && st.ok(); ++i)
      st = (*w)->write(chunk.data(), chunk.size());
    if (st.ok()) return 2;
    // A writer's errors carry no storage provider, not even when the disk refuses the bytes.
    if (storageErrorProvider(st.error()) != nullptr) return 3;
    Status copied = store_->Copy(ctx_, Object{"b", "big.mcap"}, Object{"b", "copy.mcap"});
    if (copied.ok()) return 4;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // The writer is destroyed when the body returns, before the child exits, so its partial file
  // goes as well.
  EXPECT_EQ(tree(root_ / "b"), (std::vector<std::string>{"big.mcap"}));
}

TEST_F(LocalDiskTest, GetAtReadsFromTheOffset) {
  std::string data;
  for (int i = 0; i < 100; ++i)
    data.push_back(static_cast<char>('0' + i % 10));
  ASSERT_TRUE(put(*store_, "b", "x.mcap", data).ok());

  // A negative offset counts from the end: -10 in 100 bytes starts at byte 90.
  auto tail = store_->GetAt(ctx_, "b", "x.mcap", -10);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(readAll(**tail), data.substr(90));
  ASSERT_TRUE((*tail)->close().ok());

  // Byte i holds the digit i % 10, so the five bytes from 95 are "56789".
  auto mid = store_->GetAt(ctx_, "b", "x.mcap", 95);
  ASSERT_TRUE(mid.ok());
  EXPECT_EQ(readAll(**mid), "56789");
  ASSERT_TRUE((*mid)->close().ok());

  auto past = store_->GetAt(ctx_, "b", "x.mcap", 1000);
  ASSERT_TRUE(past.ok()) << "seeking past the end is allowed";
  EXPECT_EQ(readAll(**past), "");
  ASSERT_TRUE((*past)->close().ok());

  // One byte before the start of the 100 bytes, which is an error and is not moved to 0.
  auto before = store_->GetAt(ctx_, "b", "x.mcap", -101);
  ASSERT_FALSE(before.ok());
  EXPECT_NE(storageErrorProvider(before.error()), nullptr);

  auto whole = store_->Get(ctx_, "b", "x.mcap");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(readAll(**whole), data);
  // Seeking works after the whole object has been read, and the new position comes back: 100 - 3 =
  // 97.
  auto back = (*whole)->seek(-3, Whence::kEnd);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, 97);
  ASSERT_TRUE((*whole)->close().ok());

  auto missing = store_->Get(ctx_, "b", "none.mcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isKind(missing.error(), kObjectNotFound));
  // One error answers to both kinds, because a missing file does not say whether the object or its
  // bucket is absent.
  EXPECT_TRUE(isKind(missing.error(), kBucketNotFound));
}

TEST_F(LocalDiskTest, StatReportsSizeAndStatusChangeTime) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", std::string(1234, 'x')).ok());
  // Make the change time differ from the modification time.
  struct timespec times[2] = {{1, 0}, {1'000'000'000, 123}};
  // The modification time is set far back, while the system stamps the change time with the
  // present, so the check below can tell which one Stat reports.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "b/x.mcap").c_str(), times, 0), 0);
  auto st = store_->Stat(ctx_, "b", "x.mcap");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->SizeBytes, 1234);
  struct stat raw {};
  ASSERT_EQ(::stat((root_ / "b/x.mcap").c_str(), &raw), 0);
  EXPECT_EQ(unixNanos(st->CreationTime),
            int64_t{raw.st_ctim.tv_sec} * 1'000'000'000 + raw.st_ctim.tv_nsec);
  auto again = store_->Stat(ctx_, "b", "x.mcap");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CreationTime, st->CreationTime) << "stable for an unchanged object";

  auto missing = store_->Stat(ctx_, "b", "none.mcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isKind(missing.error(), kObjectNotFound));
  EXPECT_EQ(missing.error().message(), "failed to read file stats: stat " +
                                           (root_ / "b/none.mcap").string() +
                                           ": no such file or directory");
}

TEST_F(LocalDiskTest, DeleteRemovesSidecarThenFile) {
  ASSERT_TRUE(put(*store_, "b", "d/x.mcap", "x", {"k", "v"}).ok());
  ASSERT_TRUE(store_->Delete(ctx_, "b", "d/x.mcap").ok());
  EXPECT_TRUE(fs::is_directory(root_ / "b/d")) << "emptied directories stay";
  EXPECT_TRUE(tree(root_ / "b/d").empty());

  // Made without the store, so Delete finds no sidecar and still has to remove the file.
  writeFile(root_ / "b/bare.mcap", "x");
  EXPECT_TRUE(store_->Delete(ctx_, "b", "bare.mcap").ok()) << "a missing sidecar is fine";

  Status missing = store_->Delete(ctx_, "b", "d/x.mcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isKind(missing.error(), kObjectNotFound));
}

TEST_F(LocalDiskTest, DeleteOnACancelledContextRemovesNothing) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "x", {"k", "v"}).ok());
  // Once with a plain cancel and once with a deadline that has already passed. Both must give the
  // same kind and message.
  for (bool deadline : {false, true}) {
    auto [ctx, cancel] =
        deadline ? ctx_.withTimeout(std::chrono::nanoseconds(0)) : ctx_.withCancel();
    cancel();
    Status st = store_->Delete(ctx, "b", "x.mcap");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isKind(st.error(), kCancelled));
    EXPECT_EQ(st.error().message(), "context canceled");
  }
  // Object and sidecar are both still there, so the context is checked before the first removal.
  EXPECT_EQ(tree(root_ / "b").size(), 2u);
}

TEST_F(LocalDiskTest, CopyCopiesBytesOnly) {
  ASSERT_TRUE(put(*store_, "a", "src.mcap", "payload", {"k", "v"}).ok());
  ASSERT_TRUE(store_->Copy(ctx_, Object{"a", "src.mcap"}, Object{"b", "sub/dst.mcap"}).ok());
  EXPECT_EQ(readFile(root_ / "b/sub/dst.mcap"), "payload");
  // The metadata stays with the source, and the copy gets no sidecar at all.
  EXPECT_FALSE(fs::exists(root_ / "b/sub/dst.mcap-localdisk-metadata.json"));

  // Source and destination are one file here, so the bytes must be read in full before the path is
  // replaced.
  ASSERT_TRUE(store_->Copy(ctx_, Object{"a", "src.mcap"}, Object{"a", "src.mcap"}).ok());
  EXPECT_EQ(readFile(root_ / "a/src.mcap"), "payload") << "copying onto itself keeps the data";

  Status missing = store_->Copy(ctx_, Object{"a", "none"}, Object{"b", "x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isKind(missing.error(), kObjectNotFound));
  EXPECT_FALSE(fs::exists(root_ / "b/x"));
}

TEST_F(LocalDiskTest, SignAndScheme) {
  EXPECT_EQ(store_->Scheme(), "file");
  // The object was never written, so signing does not ask for its existence.
  auto url = store_->Sign("b", "x.mcap", "GET");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, (root_ / "b/x.mcap").string() + "?signed");
  auto put = store_->Sign("b", "x.mcap", "PUT");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(), "unsupported method: PUT");
  // Methods are compared exactly, so lower case is refused.
  auto lower = store_->Sign("b", "x.mcap", "get");
  EXPECT_FALSE(lower.ok());
}

TEST_F(LocalDiskTest, BucketsAndLabels) {
  ASSERT_TRUE(store_->NewBucket(ctx_, "b", {"team", "ops", "tier", "1"}).ok());
  EXPECT_TRUE(fs::is_directory(root_ / "b"));
  EXPECT_EQ(store_->Label("b", "team"), "ops");
  EXPECT_EQ(store_->Label("b", "none"), "");
  EXPECT_EQ(store_->Label("nobucket", "team"), "");
  // The bucket exists already; making it again succeeds and exchanges its whole set of labels.
  ASSERT_TRUE(store_->NewBucket(ctx_, "b", {"tier", "2"}).ok());
  EXPECT_EQ(store_->Label("b", "team"), "") << "new labels replace the old ones";
  EXPECT_EQ(store_->Label("b", "tier"), "2");
  // An odd list is refused before the folder is made, and the labels of other buckets stay.
  Status odd = store_->NewBucket(ctx_, "c", {"team"});
  ASSERT_FALSE(odd.ok());
  EXPECT_FALSE(fs::exists(root_ / "c"));
  EXPECT_EQ(store_->Label("b", "tier"), "2");
}

TEST_F(LocalDiskTest, NotificationsAreKeptInMemory) {
  auto none = store_->Notifications(ctx_, "b");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Four threads add 25 each, so a lost update would leave fewer than the 100 expected below.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(store_->AddNotification(ctx_, "b", "topic").ok());
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_TRUE(store_->AddNotification(ctx_, "b", "other").ok());
  auto got = store_->Notifications(ctx_, "b");
  ASSERT_TRUE(got.ok());
  // The result is keyed by topic, so the 101 notifications fall under two keys.
  ASSERT_EQ(got->size(), 2u);
  const auto& list = got->at("topic");
  ASSERT_EQ(list.size(), 100u);
  std::set<std::string> ids;
  for (const Notification& n : list) {
    EXPECT_EQ(n.Topic, "topic");
    EXPECT_EQ(n.ID.size(), 10u);
    EXPECT_TRUE(std::all_of(n.ID.begin(), n.ID.end(), [](char c) { return std::isalpha(c); }));
    ids.insert(n.ID);
  }
  // The set drops duplicates, so this allows a few equal IDs but not a generator that repeats
  // itself.
  EXPECT_GT(ids.size(), 95u);
}

TEST_F(LocalDiskTest, PublishesWrittenObjectsOnTheBucketTopic) {
  auto topic = std::make_shared<RecordingTopic>();
  auto store = NewLocalDiskObjectStore(ctx_, (base_ / "pub").string(), TopicMap{{"b", topic}});
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(put(**store, "b", "dir/x.mcap", "x").ok());
  // The bucket has no topic, so the write succeeds and publishes nothing.
  ASSERT_TRUE(put(**store, "quiet", "y.mcap", "y").ok());
  EXPECT_EQ(topic->events, std::vector<std::string>{R"({"bucket":"b","name":"dir/x.mcap"})"});

  topic->fail = true;
  // Publishing comes after the object is stored, so this error does not mean that nothing was
  // written. A caller has to reckon with the new object being there.
  Status st = put(**store, "b", "z.mcap", "z", {"k", "v"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "topic unavailable");
  EXPECT_EQ(readFile(base_ / "pub/b/z.mcap"), "z") << "the object stays written";
  EXPECT_EQ(readFile(base_ / "pub/b/z.mcap-localdisk-metadata.json"), sidecar(R"({"k":"v"})", "z"));
}

TEST_F(LocalDiskTest, ConcurrentPutsGetsAndDeletesOfDifferentObjects) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = sprintf("t%d/o%d.mcap", t, i);
        // Length and letter depend on the object and the thread, so data that got mixed up between
        // threads would not compare equal.
        std::string data(1000 + i, static_cast<char>('a' + t));
        if (!put(*store_, "b", path, data).ok()) ++failures;
        auto r = store_->Get(ctx_, "b", path);
        if (!r.ok() || readAll(**r) != data) ++failures;
        if (r.ok() && !(*r)->close().ok()) ++failures;
        // Half of each thread's 20 objects go again, which leaves 4 * 10 = 40 for the listing
        // below.
        if (i % 2 == 0 && !store_->Delete(ctx_, "b", path).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  auto listed = store_->List(ctx_, "b", "");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 40u);
}

TEST_F(LocalDiskTest, SymbolicLinksInsideTheRootAreFollowed) {
  ASSERT_TRUE(put(*store_, "b", "x.mcap", "data").ok());
  fs::create_directory_symlink(root_ / "b", root_ / "alias");
  // The relative target counts from b, the folder of the link, and not from the root.
  fs::create_symlink("x.mcap", root_ / "b/rel-link.mcap");
  auto r = store_->Get(ctx_, "alias", "x.mcap");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readAll(**r), "data");
  ASSERT_TRUE((*r)->close().ok());
  auto st = store_->Stat(ctx_, "b", "rel-link.mcap");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->SizeBytes, 4);
  // No folder b/sub exists, so "sub/.." has to cancel out in the path's text and not be looked up
  // on disk.
  auto dotted = store_->Stat(ctx_, "b", "sub/../x.mcap");
  ASSERT_TRUE(dotted.ok()) << "\"..\" that stays inside is fine";
}

}  // namespace
}  // namespace tarnwick::storage
