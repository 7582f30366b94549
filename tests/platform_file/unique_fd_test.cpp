// The owner of a descriptor: hand-over by move, the close it reports, and
// errno left alone by the closes it does not report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "rix/platform/unique_fd.h"

using rix::platform::UniqueFd;

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, MovesHandTheDescriptorOverAndTheLastOwnerClosesIt) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd writer(ends[1]);
  UniqueFd first(ends[0]);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(first.get(), -1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.get(), ends[0]);

  UniqueFd third;
  third = std::move(second);
  EXPECT_EQ(third.get(), ends[0]);
  EXPECT_TRUE(IsOpen(ends[0]));
  third = UniqueFd();
  EXPECT_FALSE(IsOpen(ends[0]));

  const int kept = writer.release();
  EXPECT_FALSE(writer);
  EXPECT_TRUE(IsOpen(kept));
  writer.reset(kept);
  writer.reset();
  EXPECT_FALSE(IsOpen(kept));
}

TEST(UniqueFdTest, CloseReportsAFailedCloseAndOthersKeepErrno) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  EXPECT_EQ(reader.Close(), 0);
  EXPECT_FALSE(reader);
  EXPECT_EQ(reader.Close(), 0);  // nothing held

  // A descriptor closed behind the owner's back.
  UniqueFd stale(ends[1]);
  ASSERT_EQ(close(ends[1]), 0);
  EXPECT_EQ(stale.Close(), EBADF);

  // The destructor and reset() close quietly: an error read after them is
  // still the caller's.
  errno = ENOSPC;
  { UniqueFd gone(dup(STDERR_FILENO)); }
  EXPECT_EQ(errno, ENOSPC);
  UniqueFd failing(INT_MAX);  // no such descriptor: close() fails with EBADF
  errno = ENOSPC;
  failing.reset();
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
