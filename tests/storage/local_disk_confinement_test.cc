// Every operation of the local store refuses a bucket, path or prefix that leads outside
// its root, before touching any file.
#include <gtest/gtest.h>

#include <functional>

#include "local_disk_fixture.h"
#include "storage/local_disk.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;

// A bucket and path that lead outside together, though either one may look harmless alone. The
// name labels failures and also singles out the link loop, which is judged less strictly.
struct Escape {
  const char* name;
  std::string bucket;
  std::string path;
};

// One store operation applied to a bucket and path; returns its error, if any.
struct Operation {
  // Also a lookup key: SidecarLinkOutsideIsRefused picks its operations by this text, so a renamed
  // operation has to be renamed there as well or it is no longer run.
  const char* name;
  std::function<std::optional<Error>(LocalDiskObjectStore&, const std::string&, const std::string&)>
      run;
};

// Works for any result with ok() and error(), with or without a value, so that operations
// returning different types fit one function signature. The value of a success is dropped.
template <class R>
std::optional<Error> errorOf(const R& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

// The bucket that bucket-only operations get: the escape moved into the bucket.
std::string joined(const std::string& bucket, const std::string& path) {
  // An absolute path is returned alone, since putting a bucket before it would make it relative:
  // ("in", "/t/x") gives "/t/x", while ("..", "outside/x") gives "../outside/x".
  if (bucket.empty() || path.starts_with("/")) return path;
  return bucket + "/" + path;
}

// The context is captured by value because the returned functions outlive this call. Operations
// that take no path get the escape through joined, so they face the same table as the others.
std::vector<Operation> operations() {
  Context ctx = Context::background();
  return {
      {"Put",
       [ctx](auto& s, auto& b, auto& p) {
         // A new reader for each call, so that no attempt starts with data an earlier one has
         // already consumed.
         BufReadSeekCloser r("evil");
         return errorOf(s.Put(ctx, b, p, r, {"k", "v"}));
       }},
      {"NewWriter",
       [ctx](auto& s, auto& b, auto& p) { return errorOf(s.NewWriter(ctx, b, p, {})); }},
      {"Get", [ctx](auto& s, auto& b, auto& p) { return errorOf(s.Get(ctx, b, p)); }},
      {"GetAt", [ctx](auto& s, auto& b, auto& p) { return errorOf(s.GetAt(ctx, b, p, -2)); }},
      {"Stat", [ctx](auto& s, auto& b, auto& p) { return errorOf(s.Stat(ctx, b, p)); }},
      {"Metadata", [ctx](auto& s, auto& b, auto& p) { return errorOf(s.Metadata(ctx, b, p)); }},
      {"List", [ctx](auto& s, auto& b, auto& p) { return errorOf(s.List(ctx, b, p)); }},
      {"Delete", [ctx](auto& s, auto& b, auto& p) { return errorOf(s.Delete(ctx, b, p)); }},
      {"Copy from",
       [ctx](auto& s, auto& b, auto& p) {
         // The escape is tried once as the source and once as the destination. The other end is a
         // valid name inside the root, which leaves the escape as the reason for a refusal.
         return errorOf(s.Copy(ctx, Object{b, p}, Object{"in", "copy.mcap"}));
       }},
      {"Copy to",
       [ctx](auto& s, auto& b, auto& p) {
         return errorOf(s.Copy(ctx, Object{"in", "inside.mcap"}, Object{b, p}));
       }},
      {"Sign", [](auto& s, auto& b, auto& p) { return errorOf(s.Sign(b, p, "GET")); }},
      {"NewBucket",
       [ctx](auto& s, auto& b, auto& p) {
         return errorOf(s.NewBucket(ctx, joined(b, p), {"k", "v"}));
       }},
      {"AddNotification",
       [ctx](auto& s, auto& b, auto& p) {
         return errorOf(s.AddNotification(ctx, joined(b, p), "t"));
       }},
      {"Notifications",
       [ctx](auto& s, auto& b, auto& p) { return errorOf(s.Notifications(ctx, joined(b, p))); }},
  };
}

class ConfinementTest : public LocalDiskFixture {
 protected:
  void SetUp() override {
    // Runs first because it sets root_ and outside_, which the lines below use.
    LocalDiskFixture::SetUp();
    writeFile(outside_ / "x", "secret");
    writeFile(outside_ / "x-localdisk-metadata.json", R"({"k":"secret"})");
    writeFile(outside_ / "passwd", "root");
    writeFile(root_ / "in/inside.mcap", "inside");
    fs::create_directory_symlink(outside_, root_ / "link-out");
    fs::create_symlink(outside_ / "x", root_ / "in/file-link");
    // The target doesn't exist, so an operation that created a file through this link would leave
    // outside/not-yet behind; the test looks for it.
    fs::create_symlink(outside_ / "not-yet", root_ / "dangling");
    // A relative target starts at the link's own directory: from root/in, "../.." is the base
    // directory, and the rest names outside/x.
    fs::create_symlink("../../outside/x", root_ / "in/relative-link");
    // Three links in a row: hop1 to hop2, hop2 to link-out, link-out to the outside directory.
    // Checking the first target alone would not show the escape.
    fs::create_symlink("hop2", root_ / "hop1");
    fs::create_symlink(root_ / "link-out", root_ / "hop2");
    // Each link names the other, so resolving either one never arrives at a file.
    fs::create_symlink("loop-b", root_ / "loop-a");
    fs::create_symlink("loop-a", root_ / "loop-b");
  }
};

TEST_F(ConfinementTest, EveryOperationRefusesEveryEscape) {
  const std::string outsideAbs = outside_.string();
  // The last entry passes its length, 21, because a string made from the bare literal would end at
  // the NUL and be just "x". The full bytes carry a climb behind the NUL.
  const Escape escapes[] = {
      {"dot-dot path", "", "../outside/x"},
      {"dot-dot bucket", "..", "outside/x"},
      {"bucket and path climb together", "in", "../../outside/x"},
      {"dot-dot inside the bucket", "in/../..", "outside/x"},
      {"deep climb", "a/b", "../../../../../../../../../etc/passwd"},
      {"absolute path", "", outsideAbs + "/x"},
      {"absolute path under a bucket", "in", outsideAbs + "/x"},
      {"absolute bucket", outsideAbs, "x"},
      {"link to an outside directory as bucket", "link-out", "x"},
      {"link to an outside directory in the path", "", "link-out/x"},
      {"link to an outside file", "in", "file-link"},
      {"relative link climbing out", "in", "relative-link"},
      {"dangling link to outside", "", "dangling"},
      {"chain of links", "hop1", "x"},
      {"link loop", "", "loop-a/x"},
      {"embedded NUL", "in", std::string("x\0/../../../outside/x", 21)},
  };
  // Taken before any operation runs, to be compared with the listing after all of them.
  const std::vector<std::string> outsideBefore = tree(base_ / "outside");
  for (const Operation& op : operations()) {
    for (const Escape& e : escapes) {
      std::optional<Error> err = op.run(*store_, e.bucket, e.path);
      ASSERT_TRUE(err.has_value()) << op.name << " accepted " << e.name;
      EXPECT_NE(storageErrorProvider(*err), nullptr) << op.name << " / " << e.name;
      // A loop has no target that could be inside or outside, so any storage error will do for it.
      // The other escapes must be reported as leading outside the root.
      if (std::string(e.name) != "link loop") {
        EXPECT_TRUE(isKind(*err, kOutsideRoot))
            << op.name << " / " << e.name << ": " << err->message();
      }
    }
  }
  EXPECT_EQ(tree(outside_), outsideBefore);
  EXPECT_EQ(readFile(outside_ / "x"), "secret");
  EXPECT_EQ(readFile(outside_ / "x-localdisk-metadata.json"), R"({"k":"secret"})");
  EXPECT_FALSE(fs::exists(outside_ / "not-yet"));
  // The full listing also catches traces inside the root: a copy.mcap from "Copy from", a
  // directory "a" from the deep climb, or a sidecar from a refused Put.
  EXPECT_EQ(tree(base_),
            (std::vector<std::string>{"outside", "outside/passwd", "outside/x",
                                      "outside/x-localdisk-metadata.json", "root", "root/dangling",
                                      "root/hop1", "root/hop2", "root/in", "root/in/file-link",
                                      "root/in/inside.mcap", "root/in/relative-link",
                                      "root/link-out", "root/loop-a", "root/loop-b"}))
      << "nothing created, removed or followed anywhere";
}

TEST_F(ConfinementTest, RefusalNamesTheInput) {
  auto st = store_->Stat(ctx_, "in", "../../outside/x");
  ASSERT_FALSE(st.ok());
  // The message quotes bucket and path joined as the caller gave them, not the place they resolve
  // to.
  EXPECT_EQ(st.error().message(), "\"in/../../outside/x\" leads outside the storage root");
}

TEST_F(ConfinementTest, SidecarLinkOutsideIsRefused) {
  // The object itself is inside, its sidecar name is a link to a file outside.
  fs::create_symlink(outside_ / "x-localdisk-metadata.json",
                     root_ / "in/inside.mcap-localdisk-metadata.json");
  // These operations have to refuse because of the sidecar, although the object's own path is
  // fine.
  for (const char* op : {"Put", "Metadata", "Delete", "NewWriter"}) {
    for (const Operation& o : operations()) {
      if (std::string(o.name) != op) continue;
      std::optional<Error> err = o.run(*store_, "in", "inside.mcap");
      ASSERT_TRUE(err.has_value()) << op;
      EXPECT_TRUE(isKind(*err, kOutsideRoot)) << op << ": " << err->message();
    }
  }
  EXPECT_EQ(readFile(outside_ / "x-localdisk-metadata.json"), R"({"k":"secret"})");
  // The old content shows that Put and Delete refuse before they change the data file; checking
  // the sidecar afterwards would leave a half-done operation.
  EXPECT_EQ(readFile(root_ / "in/inside.mcap"), "inside");
}

TEST_F(ConfinementTest, ARootReachedThroughALinkStillWorks) {
  // A link on the way to the root is accepted, since the root is whatever directory it leads to.
  // Links beneath the root are still held to it, as the last check shows with link-out.
  fs::create_directory_symlink(root_, base_ / "root-alias");
  auto store = NewLocalDiskObjectStore(ctx_, (base_ / "root-alias").string(), {});
  ASSERT_TRUE(store.ok());
  auto st = (*store)->Stat(ctx_, "in", "inside.mcap");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE((*store)->Stat(ctx_, "", "link-out/x").ok());
}

}  // namespace
}  // namespace tarnwick::storage
