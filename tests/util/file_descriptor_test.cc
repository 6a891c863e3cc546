/*
 * Checks who owns a descriptor after a move, a release, a close or an adoption by a directory
 * stream. The tests keep the raw number aside and ask the kernel whether it is still open, since
 * the wrapper's own state cannot prove that a close took place.
 */
#include "util/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/os_error.h"

namespace tarnwick {
namespace {

bool isOpen(int fd) {
  // F_GETFD changes nothing and fails on a number that is not open.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptorTest, ClosesWhenItsOwnerGoesAndNotAfterRelease) {
  int raw = -1;
  {
    FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    raw = fd.get();
    FileDescriptor moved = std::move(fd);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_FALSE(isOpen(raw));

  FileDescriptor kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release() the caller must close the descriptor itself.
  int released = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(FileDescriptorTest, CloseReportsItsFailureForThePath) {
  FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int raw = fd.get();
  ASSERT_TRUE(fd.close("/dev/null").ok());
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(isOpen(raw));
  // The first close left the wrapper empty, so a second one fails with EBADF and names the path it
  // was given.
  Status again = fd.close("/dev/null");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(wrapsErrno(again.error(), EBADF));
  EXPECT_EQ(again.error().message(), "close /dev/null: bad file descriptor");
}

TEST(DirStreamTest, AdoptsTheDescriptorOnlyWhenItSucceeds) {
  FileDescriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // /dev/null is not a directory, so adoption fails and file keeps its descriptor.
  DirStream notADir = DirStream::adopt(file);
  EXPECT_FALSE(notADir.valid());
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(file.valid()) << "the caller still owns the descriptor";

  FileDescriptor dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int raw = dir.get();
  {
    DirStream stream = DirStream::adopt(dir);
    ASSERT_TRUE(stream.valid());
    // On success ownership moves to the stream, leaving dir empty so that the descriptor is not
    // closed twice.
    EXPECT_FALSE(dir.valid());
    EXPECT_NE(::readdir(stream.get()), nullptr);
  }
  EXPECT_FALSE(isOpen(raw)) << "the stream closed the descriptor it took over";
}

TEST(DirStreamTest, OpenFailsWithErrnoForAMissingDirectory) {
  DirStream missing = DirStream::open("/nonexistent-directory-of-the-test");
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tarnwick
