// How the local store resolves paths beneath its root: links that stay inside work,
// anything that leads out is refused, under both resolvers (the kernel's openat2 and the
// component walk); a directory swapped for a link during the calls never lets one out;
// DeleteIfUnchanged removes only the object it was shown; and files that are no regular
// file are refused without waiting on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "local_disk_fixture.h"
#include "storage/local_disk.h"
#include "storage/local_file.h"
#include "testing/eventually.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;

// prefix followed by n, built by appending (g++ 12 warns falsely on literal + temporary).
std::string numbered(std::string_view prefix, int n) {
  // The victim names are made with this both when the files are written and when they are deleted,
  // so the two agree: numbered("g", 12) gives "g12".
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// What the store should answer for a spelling. kInside wants Get, Stat and Sign to succeed, and
// kOutsideRoot wants all three refused. kNotFound checks Get and Stat only, so the answer of Sign
// for a dangling link is left open.
enum class Want { kInside, kOutsideRoot, kNotFound };

// One row of the table. With an empty bucket the path starts at the root itself, so a link lying
// directly in the root can be named.
struct Spelling {
  const char* name;
  std::string bucket;
  std::string path;
  Want want;
};

// Runs each test once with openat2 and once with the component walk.
class ResolutionTest : public LocalDiskFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The resolver is chosen before the fixture's own set-up, so whatever that set-up resolves
  // already goes through the one under test. canonical() has to come after it, because it throws
  // when the root does not exist yet.
  void SetUp() override {
    RootDir::useOpenat2(GetParam());
    LocalDiskFixture::SetUp();
    realRoot_ = fs::canonical(root_);
    // The two texts differ in length, 6 bytes against 8, so a Stat alone can tell which file was
    // reached.
    writeFile(root_ / "in/inside.mcap", "inside");
    writeFile(outside_ / "x", "outside!");
    fs::create_directories(root_ / "a/b");
  }
  // The switch belongs to the class and not to one store, so it would outlast this test. It goes
  // back to true for the tests that follow.
  void TearDown() override {
    LocalDiskFixture::TearDown();
    RootDir::useOpenat2(true);
  }
  // The target is stored as given and need not exist. A relative one counts from the folder that
  // holds the link: "inside.mcap" at in/rel-link means in/inside.mcap.
  void link(const fs::path& target, const std::string& at) {
    fs::create_symlink(target, root_ / at);
  }

  // The root with links in its own path resolved, used to write absolute link targets that really
  // begin with it.
  fs::path realRoot_;
};

// Each spelling goes through Get, Stat and Sign, so the three must agree on where a path leads.
TEST_P(ResolutionTest, TableOfSpellings) {
  link("inside.mcap", "in/rel-link");
  link("in", "dir-link");
  link(realRoot_ / "in/inside.mcap", "abs-in");
  link(realRoot_ / "in", "abs-dir-in");
  link(outside_ / "x", "out-abs");
  // From in, "../.." is the root's parent, where the folder "outside" lies next to the root. The
  // other relative ways out count on the same layout.
  link("../../outside/x", "in/out-rel");
  link(outside_, "out-dir");
  // Starting in a, this goes to a/b, back to a, up to the root and down to in/inside.mcap. It
  // touches the root but never passes above it.
  link("b/../../in/inside.mcap", "a/up");
  // dir-link leads to in, so the ".." after it is the parent of in, which is the root. The walk
  // then ends at in/inside.mcap.
  link("../dir-link/../in/inside.mcap", "a/across");
  // Goes up to the root and into in, then two levels up to the root's parent. The first half stays
  // inside, so the refusal has to come in the middle of the target.
  link("../in/../../outside/x", "in/esc");
  // The target's text begins with the root's own path, so comparing prefixes alone would take it
  // for an inside one.
  link(realRoot_ / "../outside/x", "abs-climb");
  // The link itself ends at the root's parent, and the rest of the requested path then goes down
  // to outside/x.
  link("../..", "in/root-up");
  link("nothere", "dangle-in");
  // The target is both missing and outside. The table expects kOutsideRoot for it, so the place
  // decides before existence does.
  link(outside_ / "nothere", "dangle-out");
  const Spelling spellings[] = {
      {"plain", "in", "inside.mcap", Want::kInside},
      {"relative link to a file", "in", "rel-link", Want::kInside},
      {"link to a directory as bucket", "dir-link", "inside.mcap", Want::kInside},
      {"link to a directory in the path", "", "dir-link/inside.mcap", Want::kInside},
      {"absolute link to a file inside", "", "abs-in", Want::kInside},
      {"absolute link to a directory inside", "abs-dir-in", "inside.mcap", Want::kInside},
      {"\"..\" inside a link's target", "a", "up", Want::kInside},
      {"\"..\" across a link to a directory", "a", "across", Want::kInside},
      {"absolute link out", "", "out-abs", Want::kOutsideRoot},
      {"relative link out", "in", "out-rel", Want::kOutsideRoot},
      {"link to an outside directory", "out-dir", "x", Want::kOutsideRoot},
      {"\"..\" across a link, out", "in", "esc", Want::kOutsideRoot},
      {"absolute link climbing out of the root", "", "abs-climb", Want::kOutsideRoot},
      {"link to the root's parent", "in", "root-up/outside/x", Want::kOutsideRoot},
      {"absolute path", "", (outside_ / "x").string(), Want::kOutsideRoot},
      {"dot-dot", "in", "../../outside/x", Want::kOutsideRoot},
      {"dangling link inside", "", "dangle-in", Want::kNotFound},
      {"dangling link outside", "", "dangle-out", Want::kOutsideRoot},
  };
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.name);
    auto got = store_->Get(ctx_, s.bucket, s.path);
    auto st = store_->Stat(ctx_, s.bucket, s.path);
    auto signedURL = store_->Sign(s.bucket, s.path, "GET");
    switch (s.want) {
      case Want::kInside:
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(readAll(**got), "inside");
        EXPECT_TRUE((*got)->close().ok());
        ASSERT_TRUE(st.ok()) << st.error().message();
        // 6 is the length of "inside"; the outside file would give 8.
        EXPECT_EQ(st->SizeBytes, 6);
        EXPECT_TRUE(signedURL.ok());
        break;
      case Want::kOutsideRoot:
        // A call that wrongly succeeded has no error to read, so an empty Error takes its place
        // and fails the kind check below.
        for (const Error& e : {got.ok() ? Error("") : got.error(), st.ok() ? Error("") : st.error(),
                               signedURL.ok() ? Error("") : signedURL.error()}) {
          EXPECT_TRUE(isKind(e, kOutsideRoot)) << e.message();
          EXPECT_NE(storageErrorProvider(e), nullptr);
        }
        break;
      case Want::kNotFound:
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(isKind(got.error(), kObjectNotFound)) << got.error().message();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(isKind(st.error(), kObjectNotFound)) << st.error().message();
        break;
    }
  }
  // None of the refused rows may have changed the outside file either.
  EXPECT_EQ(readFile(outside_ / "x"), "outside!");
}

// Put has to create the missing folder "sub" beneath the link's target, so data and sidecar appear
// under in/sub. The same write through a link to the outside must fail.
TEST_P(ResolutionTest, WritesThroughAnInsideLinkStayInside) {
  link("in", "dir-link");
  BufReadSeekCloser data("new");
  ASSERT_TRUE(store_->Put(ctx_, "dir-link", "sub/new.mcap", data, {"k", "v"}).ok());
  EXPECT_EQ(readFile(root_ / "in/sub/new.mcap"), "new");
  EXPECT_TRUE(fs::exists(root_ / "in/sub/new.mcap-localdisk-metadata.json"));
  ASSERT_TRUE(store_->Delete(ctx_, "dir-link", "sub/new.mcap").ok());
  EXPECT_FALSE(fs::exists(root_ / "in/sub/new.mcap"));
  link(outside_, "out-dir");
  BufReadSeekCloser evil("evil");
  auto refused = store_->Put(ctx_, "out-dir", "sub/new.mcap", evil, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isKind(refused.error(), kOutsideRoot)) << refused.error().message();
  // Not even the parent folder was made, so the refusal has to come before Put creates
  // directories.
  EXPECT_FALSE(fs::exists(outside_ / "sub"));
}

// A thread keeps exchanging the directory d with a link to the outside folder while the
// store reads, stats and deletes below d. Whatever moment each call resolves its path
// at, it either works on the real directory or is refused: nothing outside is ever read,
// stat-ed or removed.
TEST_P(ResolutionTest, SwappingADirectoryForALinkNeverLeadsOut) {
  // The calls take turns among four kinds, 500 of each, so 500 victims per deleting kind give each
  // deletion a name of its own.
  constexpr int kCalls = 2000;
  constexpr int kVictims = kCalls / 4;
  fs::path victims = outside_ / "victims";
  for (int i = 0; i < kVictims; ++i) {
    // The g files are for Delete and the h files for DeleteIfUnchanged. Each name exists on both
    // sides, so a deletion that strayed would find an outside file and sidecar to remove.
    for (const char* kind : {"g", "h"}) {
      std::string name = numbered(kind, i);
      writeFile(root_ / "d" / name, "inside");
      writeFile(victims / name, "outside!");
      writeFile(victims / (name + "-localdisk-metadata.json"), "{}");
    }
  }
  writeFile(root_ / "d/f", "inside");
  writeFile(victims / "f", "outside!");
  // The link's target is absolute for openat2 and relative for the walk. d and swap lie in the
  // same folder, so the relative target means the same place under either name.
  fs::create_symlink(GetParam() ? victims : fs::path("../outside/victims"), root_ / "swap");
  Stats insideStats{6, {}};
  {
    // Taken before the swapping starts, while d is certainly the real directory, so this Stat has
    // to succeed.
    auto st = store_->Stat(ctx_, "d", "f");
    ASSERT_TRUE(st.ok());
    insideStats = *st;
  }

  std::atomic<int> swaps{0};
  // A jthread asks for a stop and joins when it is destroyed, so a failed ASSERT below still ends
  // the loop. The counter is declared before it and therefore outlives it.
  std::jthread swapper([&](std::stop_token stop) {
    const std::string d = (root_ / "d").string(), swap = (root_ / "swap").string();
    while (!stop.stop_requested()) {
      // RENAME_EXCHANGE trades the two names in one step, so d exists throughout, either as the
      // directory or as the link. A failed exchange is not counted.
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });
  // Two exchanges bring the link in and the directory back, which shows that the thread runs and
  // the file system can exchange names.
  ASSERT_TRUE(tarnwick::testing::eventually([&] { return swaps.load() >= 2; }));

  int escapes = 0, worked = 0, refused = 0;
  // Other errors, such as a deletion refused because the object changed, count as neither worked
  // nor refused.
  auto tally = [&](bool ok, const std::optional<Error>& err) {
    if (ok) {
      ++worked;
    } else if (err && isKind(*err, kOutsideRoot)) {
      ++refused;
    }
  };
  for (int i = 0; i < kCalls; ++i) {
    switch (i % 4) {
      case 0: {
        auto r = store_->Get(ctx_, "d", "f");
        // The reader may still be used after d has been swapped again; what matters is which file
        // it was opened on.
        if (r.ok()) escapes += readAll(**r) == "outside!" ? 1 : 0;
        tally(r.ok(), r.ok() ? std::nullopt : std::optional<Error>(r.error()));
        break;
      }
      case 1: {
        auto st = store_->Stat(ctx_, "d", "f");
        // The outside f has 8 bytes, so a size other than 6 means that the link was followed.
        if (st.ok()) escapes += st->SizeBytes != 6 ? 1 : 0;
        tally(st.ok(), st.ok() ? std::nullopt : std::optional<Error>(st.error()));
        break;
      }
      case 2: {
        // i = 2 deletes g0, i = 6 deletes g1 and i = 1998 deletes g499.
        auto del = store_->Delete(ctx_, "d", numbered("g", i / 4));
        tally(del.ok(), del.ok() ? std::nullopt : std::optional<Error>(del.error()));
        break;
      }
      // i = 3 names h0 and i = 1999 names h499. The time handed over is that of f, not of the h
      // file.
      case 3: {
        // The expected identity is the inside one for the size; a deletion may be refused
        // as changed, never done outside.
        auto del = store_->DeleteIfUnchanged(ctx_, "d", numbered("h", i / 4),
                                             Stats{6, insideStats.CreationTime});
        tally(del.ok(), del.ok() ? std::nullopt : std::optional<Error>(del.error()));
        break;
      }
    }
  }
  // After the join the number of swaps is final and no more renames happen during the checks.
  swapper.request_stop();
  swapper.join();

  EXPECT_EQ(escapes, 0);
  for (int i = 0; i < kVictims; ++i) {
    for (const char* kind : {"g", "h"}) {
      std::string name = numbered(kind, i);
      // The victims are read by their outside path, so it does not matter which way round d was
      // left.
      EXPECT_EQ(readFile(victims / name), "outside!") << name;
      EXPECT_TRUE(fs::exists(victims / (name + "-localdisk-metadata.json"))) << name;
    }
  }
  EXPECT_EQ(readFile(victims / "f"), "outside!");
  // How many calls worked or were refused depends on timing, so these numbers are only reported.
  RecordProperty("swaps", swaps.load());
  RecordProperty("worked", worked);
  RecordProperty("refused", refused);
  // The wait above was content with two, so this asks for at least one more.
  EXPECT_GT(swaps.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ResolutionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

class DeleteIfUnchangedTest : public LocalDiskFixture {
 protected:
  // A function that returns a value cannot use ASSERT, so a failed Stat is recorded as a failure
  // and empty Stats come back.
  Stats statOf(const std::string& bucket, const std::string& path) {
    auto st = store_->Stat(ctx_, bucket, path);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? *st : Stats{};
  }
  // A failing ASSERT leaves only this helper; the test that called it goes on.
  void putObject(const std::string& path, const std::string& data) {
    BufReadSeekCloser r(data);
    ASSERT_TRUE(store_->Put(ctx_, "b", path, r, {"k", "v"}).ok());
  }
};

TEST_F(DeleteIfUnchangedTest, DeletesTheSameObjectWithItsSidecar) {
  putObject("x.mcap", "data");
  ASSERT_TRUE(store_->DeleteIfUnchanged(ctx_, "b", "x.mcap", statOf("b", "x.mcap")).ok());
  EXPECT_FALSE(fs::exists(root_ / "b/x.mcap"));
  EXPECT_FALSE(fs::exists(root_ / "b/x.mcap-localdisk-metadata.json"));
  EXPECT_TRUE(fs::is_directory(root_ / "b"));
}

// Each change leaves a different object or different bytes at the path after it was indexed.
// DeleteIfUnchanged must then refuse and keep both the file and its sidecar.
TEST_F(DeleteIfUnchangedTest, AnotherObjectAtThePathIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // "DATA" is as long as "data", so size alone cannot reveal three of these cases. The renamed
  // files have another inode. The last case opens for reading and writing, which does not
  // truncate, so inode and size stay and the modification time has to give it away.
  const Case cases[] = {
      {"another file renamed onto the path, same size",
       [&](const fs::path& p) {
         writeFile(base_ / "staged", "DATA");
         fs::rename(base_ / "staged", p);
       }},
      {"another file renamed onto the path, same size and modification time",
       [&](const fs::path& p) {
         writeFile(base_ / "staged", "DATA");
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         // The staged file takes over the access and modification times of the object, which
         // leaves the inode to tell the two apart.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (base_ / "staged").c_str(), times, 0), 0);
         fs::rename(base_ / "staged", p);
       }},
      {"same file, grown", [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"same file, rewritten in place with its size",
       [&](const fs::path& p) { std::ofstream(p, std::ios::in | std::ios::out) << "DATA"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round stores the object anew, which replaces what the last case left at the path.
    putObject("x.mcap", "data");
    Stats indexed = statOf("b", "x.mcap");
    // ctime has nanoseconds, but a coarse clock may still give an unchanged file's time.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.change(root_ / "b/x.mcap");
    // Taken after the change, because the expected message below is built from both the indexed
    // and the present state.
    Stats now = statOf("b", "x.mcap");
    auto st = store_->DeleteIfUnchanged(ctx_, "b", "x.mcap", indexed);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(isKind(st.error(), kObjectChanged)) << st.error().message();
    EXPECT_NE(storageErrorProvider(st.error()), nullptr);
    EXPECT_EQ(st.error().message(), objectChangedError("b/x.mcap", indexed, now).message());
    EXPECT_TRUE(fs::exists(root_ / "b/x.mcap"));
    EXPECT_TRUE(fs::exists(root_ / "b/x.mcap-localdisk-metadata.json")) << "sidecar kept";
  }
}

// A file is the same file while its device, inode, size and modification time are: what
// moves only its change time leaves it the object that was indexed.
TEST_F(DeleteIfUnchangedTest, MetadataChangesLeaveTheSameObject) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // Each of these moves the change time but leaves device, inode, size and modification time
  // alone.
  const Case cases[] = {
      {"chmod", [](const fs::path& p) { fs::permissions(p, fs::perms(0600)); }},
      {"chown", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 1, 1), 0); }},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(p, base_ / "linked"); }},
      {"access time",
       [](const fs::path& p) {
         // UTIME_OMIT keeps the modification time while the access time is set.
         const struct timespec times[2] = {{12345, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another owner needs privileges, so this case is skipped for an ordinary
    // user.
    if (std::string(c.name) == "chown" && ::geteuid() != 0) continue;
    putObject("x.mcap", "data");
    Stats indexed = statOf("b", "x.mcap");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.change(root_ / "b/x.mcap");
    Stats now = statOf("b", "x.mcap");
    // Checks the case itself: had the reported time not moved, the deletion below would prove
    // nothing.
    EXPECT_NE(now.CreationTime, indexed.CreationTime) << "the change time moved";
    ASSERT_TRUE(sameObject(indexed, now));
    auto st = store_->DeleteIfUnchanged(ctx_, "b", "x.mcap", indexed);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(fs::exists(root_ / "b/x.mcap"));
    // Only the hard link case makes this file; for the others remove() finds nothing and returns
    // false.
    fs::remove(base_ / "linked");
  }
}

// There is nothing to compare at the path, so the answer is kObjectNotFound and not
// kObjectChanged, whatever Stats were passed.
TEST_F(DeleteIfUnchangedTest, MissingObjectIsNotFound) {
  auto st = store_->DeleteIfUnchanged(ctx_, "b", "none.mcap", Stats{4, {}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isKind(st.error(), kObjectNotFound)) << st.error().message();
  EXPECT_FALSE(isKind(st.error(), kObjectChanged));
  EXPECT_NE(storageErrorProvider(st.error()), nullptr);
}

TEST_F(DeleteIfUnchangedTest, LinkInsideComparesTheTargetAndRemovesTheLink) {
  putObject("x.mcap", "data");
  fs::create_symlink("x.mcap", root_ / "b/link.mcap");
  Stats target = statOf("b", "x.mcap");
  ASSERT_TRUE(store_->DeleteIfUnchanged(ctx_, "b", "link.mcap", target).ok());
  // symlink_status looks at the link itself. Plain exists() would follow it and could not tell a
  // removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "b/link.mcap")));
  EXPECT_EQ(readFile(root_ / "b/x.mcap"), "data") << "the target stays";

  fs::create_symlink(outside_ / "x", root_ / "b/out.mcap");
  // The outside file has the target's size of 4, so the refusal must come from where the link
  // leads and not from a difference in size.
  writeFile(outside_ / "x", "data");
  auto out = store_->DeleteIfUnchanged(ctx_, "b", "out.mcap", target);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(isKind(out.error(), kOutsideRoot)) << out.error().message();
  EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / "b/out.mcap")));
}

// The Stats match the object, so only the cancelled context can stop this deletion.
TEST_F(DeleteIfUnchangedTest, CancelledContextRemovesNothing) {
  putObject("x.mcap", "data");
  Stats indexed = statOf("b", "x.mcap");
  auto [cancelled, cancel] = ctx_.withCancel();
  cancel();
  auto st = store_->DeleteIfUnchanged(cancelled, "b", "x.mcap", indexed);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isKind(st.error(), kCancelled));
  EXPECT_TRUE(fs::exists(root_ / "b/x.mcap"));
}

// What is not a regular file is refused at once, by every operation that opens files.
class NotRegularFileTest : public LocalDiskFixture {};

TEST_F(NotRegularFileTest, RefusedWithoutWaiting) {
  fs::create_directories(root_ / "b/dir.mcap");
  // A plain open of a FIFO for reading waits until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((root_ / "b/fifo.mcap").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (root_ / "b/sock.mcap").string();
  // The path must be shorter than sun_path so that a terminating zero remains, which the zeroed
  // struct supplies.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> names = {"dir.mcap", "fifo.mcap", "sock.mcap"};
  if (::mknod((root_ / "b/null.mcap").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    names.push_back("null.mcap");  // only where the test may create devices
  }
  auto started = std::chrono::steady_clock::now();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto got = store_->Get(ctx_, "b", name);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(isKind(got.error(), kNotRegularFile)) << got.error().message();
    EXPECT_NE(storageErrorProvider(got.error()), nullptr);
    EXPECT_EQ(got.error().message(), (root_ / "b" / name).string() + " is not a regular file");
    // Copy opens its source too, so it must refuse the same names, and no destination may be left
    // over.
    auto copied = store_->Copy(ctx_, Object{"b", name}, Object{"b", "copy.mcap"});
    ASSERT_FALSE(copied.ok());
    EXPECT_TRUE(isKind(copied.error(), kNotRegularFile)) << copied.error().message();
  }
  // One limit for all names together. An open that waited would use it up or never get here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(root_ / "b/copy.mcap"));
  ::close(sock);
}

// Data files and sidecars are plain files: mode 0666 less the umask; directories 0777.
class FileModeTest : public LocalDiskFixture {};

TEST_F(FileModeTest, WrittenFilesGetTheModeOfPlainFiles) {
  // The umask belongs to the whole process. It is put back right after Put, before an assertion
  // can leave the test early.
  mode_t old = ::umask(022);
  BufReadSeekCloser data("data");
  Status put = store_->Put(ctx_, "b", "d/x.mcap", data, {"k", "v"});
  ::umask(old);
  ASSERT_TRUE(put.ok()) << put.error().message();
  // The mask drops the file type bits and keeps permission, set-id and sticky bits, so an
  // unexpected special bit would show.
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // 0666 less 022 is 0644 for data and sidecar; 0777 less 022 is 0755 for the folder that Put
  // created.
  EXPECT_EQ(modeOf(root_ / "b/d/x.mcap"), 0644u);
  EXPECT_EQ(modeOf(root_ / "b/d/x.mcap-localdisk-metadata.json"), 0644u);
  EXPECT_EQ(modeOf(root_ / "b/d"), 0755u);
}

}  // namespace
}  // namespace tarnwick::storage
