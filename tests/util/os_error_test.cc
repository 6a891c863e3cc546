#include "util/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/format.h"

namespace tarnwick {
namespace {

TEST(OsErrorTest, TextsBeginInLowerCaseButKeepAbbreviations) {
  struct Case {
    int errnum;
    const char* want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},  {EACCES, "permission denied"},
      {EADDRINUSE, "address already in use"}, {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errnoText(c.errnum), c.want) << c.errnum;
}

TEST(OsErrorTest, ErrorsNameTheOperationAndKeepTheirErrnoThroughWrapping) {
  Error e = osError("open", "/r/x", ENOENT);
  EXPECT_EQ(e.message(), "open /r/x: no such file or directory");
  Error wrapped = errorf("failed to list: %w", errorf("walk: %w", e));
  EXPECT_TRUE(wrapsErrno(wrapped, ENOENT));
  EXPECT_FALSE(wrapsErrno(wrapped, EACCES));
  EXPECT_FALSE(wrapsErrno(Error("open /r/x: no such file or directory"), ENOENT))
      << "conditions are not matched by text";
}

}  // namespace
}  // namespace tarnwick
