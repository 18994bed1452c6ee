// ctest-label: threads
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

// Expects an open descriptor: for a closed one fcntl returns -1, which has every bit set. The
// callers assert that opening succeeded first.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(UniqueFdTest, OwnsAndMoves) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  int raw = p->readEnd.get();
  // Moving releases the source to -1, so asking the moved-from handle below is well defined.
  UniqueFd moved = std::move(p->readEnd);
  EXPECT_FALSE(p->readEnd.valid());
  EXPECT_EQ(moved.get(), raw);
  moved = UniqueFd();  // closes
  // The number was saved while the descriptor was open; fcntl failing on it now shows that the
  // assignment really closed it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_TRUE(p->writeEnd.close().has_value());
  EXPECT_FALSE(p->writeEnd.valid());
  EXPECT_TRUE(UniqueFd().close().has_value());
}

TEST(FdTest, EverythingOpenedIsCloseOnExec) {
  testing::TempDir tmp;
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(close_on_exec(p->readEnd.get()));
  EXPECT_TRUE(close_on_exec(p->writeEnd.get()));
  auto f = open_fd(tmp / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(close_on_exec(f->get()));
}

TEST(FdTest, OpenErrorCodes) {
  testing::TempDir tmp;
  tmp.write_file("there", "x");
  EXPECT_EQ(open_fd(tmp / "missing/x", O_RDONLY).error().code, "not_found");
  EXPECT_EQ(open_fd(tmp / "there", O_WRONLY | O_CREAT | O_EXCL, 0600).error().code, "exists");
  // "there" is a regular file used as a parent, which gives ENOTDIR and not ENOENT, so it falls to
  // the general code.
  EXPECT_EQ(open_fd(tmp / "there/x", O_RDONLY).error().code, "open_failed");
  EXPECT_EQ(read_file_bytes(tmp / "missing").error().code, "not_found");
  // Callers act on the kind: an absent file, a name already taken.
  EXPECT_EQ(open_fd(tmp / "missing/x", O_RDONLY).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(open_fd(tmp / "there", O_WRONLY | O_CREAT | O_EXCL, 0600).error().kind, ErrorKind::Exists);
  EXPECT_EQ(open_fd(tmp / "there/x", O_RDONLY).error().kind, ErrorKind::Other);
}

TEST(FdTest, FailuresLeaveTheSystemErrorInErrno) {
  testing::TempDir tmp;
  tmp.write_file("there", "x");
  // Cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_FALSE(open_fd(tmp / "missing", O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(open_fd(tmp / "there/x", O_RDONLY));
  EXPECT_EQ(errno, ENOTDIR);
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  errno = 0;
  EXPECT_FALSE(write_all(p->readEnd.get(), "x"));
  EXPECT_EQ(errno, EBADF);
  char byte = 0;
  errno = 0;
  EXPECT_FALSE(read_some(p->writeEnd.get(), &byte, 1));
  EXPECT_EQ(errno, EBADF);
}

TEST(FdTest, WriteAllAndReadAllAcrossAPipe) {
  // More than a pipe holds, so the writer meets short writes and blocking.
  std::string data(1 << 20, '\0');
  // Since 31 is odd, the bytes run through all 256 values before repeating (7, 38, 69 and so on),
  // so a dropped or misplaced piece shows unless it shifts the data by a multiple of 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  // Writing needs its own thread: once the pipe is full, write_all blocks until someone reads, and
  // on a single thread nobody would.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(p->writeEnd.get(), data).has_value());
    // read_all returns only at end of file, which comes when the last write end is closed. Without
    // this reset the main thread would wait forever.
    p->writeEnd.reset();
  });
  auto got = read_all(p->readEnd.get());
  writer.join();
  ASSERT_TRUE(got.has_value());
  // Compared as a bool so that a mismatch does not print two strings of a mebibyte each.
  EXPECT_EQ(*got == data, true);
}

TEST(FdTest, WaitReadableSeesDataEndOfFileAndTimeOut) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // The write end is still open and nothing was written, so this is neither data nor end of file
  // and the wait runs out.
  EXPECT_EQ(wait_readable(pipe->readEnd.get(), std::chrono::milliseconds(20)), false);
  ASSERT_TRUE(write_all(pipe->writeEnd.get(), "x"));
  EXPECT_EQ(wait_readable(pipe->readEnd.get(), std::chrono::milliseconds(0)), true);
  char byte;
  ASSERT_EQ(read_some(pipe->readEnd.get(), &byte, 1), std::size_t{1});
  // The only byte has been read by now, so the true below can come only from the closed write end.
  pipe->writeEnd.reset();
  EXPECT_EQ(wait_readable(pipe->readEnd.get(), std::chrono::milliseconds(1000)), true);
  // This tests the Result itself: a negative descriptor is an error, not a "nothing yet" answer.
  EXPECT_FALSE(wait_readable(-1, std::chrono::milliseconds(0)));
}

TEST(FdTest, WriteFailures) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  // A full non-blocking pipe refuses the rest.
  ASSERT_EQ(::fcntl(p->writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  // The first write takes what fits, then the loop in write_all tries the rest and gets EAGAIN,
  // which it does not retry as it does EINTR.
  EXPECT_EQ(write_all(p->writeEnd.get(), std::string(1 << 20, 'x')).error().code, "write_failed");
  // A descriptor open only for reading.
  EXPECT_EQ(write_all(p->readEnd.get(), "x").error().code, "write_failed");
  // With no data the loop never runs, so even a descriptor that cannot be written succeeds.
  EXPECT_TRUE(write_all(p->readEnd.get(), "").has_value());
  EXPECT_EQ(read_all(p->writeEnd.get()).error().code, "read_failed");
}

TEST(FdTest, PositionedReads) {
  testing::TempDir tmp;
  auto path = tmp.write_file("f", "0123456789");
  auto f = open_fd(path, O_RDONLY);
  ASSERT_TRUE(f.has_value());
  // The rows read inside the file, past its end (6+100 gives the last four bytes), exactly at the
  // end, beyond it, and zero bytes. Reaching the end shortens the result and is not an error.
  struct Case {
    off_t offset;
    std::size_t n;
    const char* expected;
  } cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}, {3, 0, ""}};
  for (const Case& c : cases) {
    auto got = pread_full(f->get(), c.offset, c.n);
    ASSERT_TRUE(got.has_value()) << c.offset;
    EXPECT_EQ(*got, c.expected) << c.offset << "+" << c.n;
  }
  // The file offset is untouched.
  EXPECT_EQ(*read_all(f->get()), "0123456789");
  EXPECT_EQ(*read_file_bytes(path), "0123456789");
}

}  // namespace
}  // namespace brimvale
