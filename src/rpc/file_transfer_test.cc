/*
 * Runs the range, write and append functions on real files, FIFOs and socket pairs. Tables cover
 * the path fences and the clipping of ranges, with every outcome flattened to the bytes, "ok" or
 * "error <code>". The sending tests read the far end of a socket pair in a second thread, and the
 * sending end must be closed before that thread is joined, since the reader stops only at end of
 * stream.
 */
#include "rpc/file_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>

#include "support/files_test_env.h"

namespace brimvale {
namespace {

using namespace std::string_literals;
using testing::read_whole_file;
using testing::FilesTestEnv;
using testing::write_file;
namespace fs = std::filesystem;

// Larger than any off_t, so as an offset it is refused, while as a length it just means up to the
// end.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using testing::text_of;

class FileTransferTest : public ::testing::Test {
 protected:
  FilesTestEnv env;
  const DirLayout& dirs = env.dirs();

  // Reads through the buffered route, so one string holds either the bytes or the error.
  std::string read(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    return text_of(read_file_range(dirs, env.sources(), path.native(), offset, length));
  }
};

TEST_F(FileTransferTest, EachOperationKeepsItsOwnFence) {
  const fs::path outside = env.base() / "media" / "a.wav";
  const fs::path registered = env.base() / "media" / "b.wav";
  // The two media files lie side by side and only b.wav gets registered, so any difference between
  // them comes from the registry and not from the directory.
  const fs::path files[] = {dirs.workDir / "w", dirs.renderDir / "r", dirs.exportsDir / "e", outside, registered};
  for (const fs::path& f : files) write_file(f, "data");
  env.sources().add(registered.native());

  struct Case {
    std::string path;
    bool readable;
    bool writable;
  };
  // Writing checks workDir alone, so the writable row in renderDir relies on that folder lying
  // inside workDir. A "." in the path still finds the registered source, but a ".." is refused
  // even where it would lead back to the same name. A trailing NUL is refused in both fences.
  const Case cases[] = {
      {(dirs.workDir / "w").native(), true, true},
      {(dirs.renderDir / "r").native(), true, true},
      {(dirs.exportsDir / "e").native(), true, false},
      {outside.native(), false, false},
      {registered.native(), true, false},
      {(env.base() / "media" / "." / "b.wav").native(), true, false},
      {(env.base() / "media" / "x" / ".." / "b.wav").native(), false, false},
      {(dirs.workDir / ".." / "media" / "a.wav").native(), false, false},
      {(dirs.workDir / "w").native() + "\0"s, false, false},
      {registered.native() + "\0"s, false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_readable_path(dirs, env.sources(), c.path), c.readable);
    // The read has to come before the write and append, which change the content of the writable
    // files.
    EXPECT_EQ(text_of(read_file_range(dirs, env.sources(), c.path, 0, 4)),
              c.readable ? "data" : "error path_not_allowed");
    const char* write_outcome = c.writable ? "ok" : "error path_not_allowed";
    EXPECT_EQ(text_of(write_file_at(dirs, c.path, 0, "D")), write_outcome);
    EXPECT_EQ(text_of(append_file(dirs, c.path, "!")), write_outcome);
  }
  // A refusal must also leave the bytes alone, which the error text by itself wouldn't show.
  EXPECT_EQ(read_whole_file(outside, "<missing>"), "data");
  EXPECT_EQ(read_whole_file(registered, "<missing>"), "data");
  EXPECT_EQ(read_whole_file(dirs.exportsDir / "e", "<missing>"), "data");
}

TEST_F(FileTransferTest, ReadsTheRequestedRangeClippedToTheFile) {
  const fs::path f = dirs.workDir / "ten";
  write_file(f, "0123456789");
  struct Case {
    std::uint64_t offset, length;
    std::string expected;
  };
  // An offset at the end (10) or past it (11, 1 << 40) is an empty answer, not an error. Only an
  // offset that off_t can't hold fails.
  const Case cases[] = {
      {0, 10, "0123456789"}, {2, 3, "234"},  {0, 0, ""},  {5, 0, ""},
      {8, 100, "89"},        {10, 5, ""},    {11, 5, ""}, {1ull << 40, 5, ""},
      {0, kMax, "0123456789"},
      // Past what the system can position at.
      {kMax, 1, "error file_read"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(f, c.offset, c.length), c.expected) << c.offset << "+" << c.length;
}

TEST_F(FileTransferTest, ReadsAtMost64MiB) {
  const fs::path f = dirs.workDir / "big";
  write_file(f, "");
  // Growing the file by its size avoids writing 64 MiB; the added part reads as zeros.
  fs::resize_file(f, kMaxReadRange + 4096);
  auto bytes = read_file_range(dirs, env.sources(), f.native(), 0, 100ull << 20);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kMaxReadRange);
  // Starting where the first answer stopped returns the remaining 4096 bytes, so a caller can
  // fetch a large file piece by piece.
  auto tail = read_file_range(dirs, env.sources(), f.native(), kMaxReadRange, 100ull << 20);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 4096u);
}

TEST_F(FileTransferTest, ReportsFilesThatCannotBeOpenedOrRead) {
  fs::create_directories(dirs.workDir / "dir");
  EXPECT_EQ(read(dirs.workDir / "missing", 0, 1), "error file_missing");
  // A directory opens but cannot be read (unless nothing is asked of it).
  EXPECT_EQ(read(dirs.workDir / "dir", 0, 0), "");
  // Depends on the file system giving the directory a size above 0; with size 0 the count would be
  // 0 and nothing would be read.
  EXPECT_EQ(read(dirs.workDir / "dir", 0, 10), "error file_read");

  // A directory can't be opened for writing, so it fails at the open just like a missing file.
  for (const fs::path& p : {dirs.workDir / "missing", dirs.workDir / "dir"}) {
    EXPECT_EQ(text_of(write_file_at(dirs, p.native(), 0, "x")), "error file_missing") << p;
    EXPECT_EQ(text_of(append_file(dirs, p.native(), "x")), "error file_missing") << p;
  }
  EXPECT_FALSE(fs::exists(dirs.workDir / "missing"));
}

TEST_F(FileTransferTest, WritesAtAnOffsetKeepingTheRestAndFillingGapsWithZeros) {
  const fs::path f = dirs.workDir / "out";
  write_file(f, "abcdef");
  struct Step {
    std::uint64_t offset;
    std::string bytes;
    std::string after;
  };
  // Each step works on what the previous one left. The third writes at 10 into a file of 8 bytes,
  // so bytes 8 and 9 become zeros. The last writes nothing at 0 and shows that opening doesn't
  // truncate.
  const Step steps[] = {
      {1, "XY", "aXYdef"},
      {6, "gh", "aXYdefgh"},
      {10, "z", "aXYdefgh\0\0z"s},
      {0, "", "aXYdefgh\0\0z"s},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(text_of(write_file_at(dirs, f.native(), s.offset, s.bytes)), "ok");
    EXPECT_EQ(read_whole_file(f, "<missing>"), s.after) << s.offset;
  }
  EXPECT_EQ(text_of(write_file_at(dirs, f.native(), kMax, "x")), "error file_write");
}

TEST_F(FileTransferTest, AppendsInOrderFromConcurrentWriters) {
  const fs::path f = dirs.workDir / "log";
  write_file(f, "head;");
  EXPECT_EQ(text_of(append_file(dirs, f.native(), "1;")), "ok");
  EXPECT_EQ(text_of(append_file(dirs, f.native(), "2;")), "ok");
  EXPECT_EQ(read_whole_file(f, "<missing>"), "head;1;2;");

  // Every append lands whole at the end, whatever the other writer does.
  const std::string a(1000, 'a'), b(1000, 'b');
  // Each append opens the file anew, so the two threads share no descriptor and no file position.
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(append_file(dirs, f.native(), a));
  });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(append_file(dirs, f.native(), b));
  other.join();
  const std::string all = read_whole_file(f, "<missing>");
  // "head;1;2;" takes 9 bytes, followed by 100 blocks of 1000.
  ASSERT_EQ(all.size(), 9 + 100 * 1000u);
  // The order of the blocks is open, but each slice of 1000 must hold a single letter; a mix would
  // mean that one append landed inside another.
  for (std::size_t at = 9; at < all.size(); at += 1000) {
    EXPECT_EQ(all.substr(at, 1000).find_first_not_of(all[at]), std::string::npos) << at;
  }
}

// Reads until end of stream or an error, so it returns only once the other end is closed.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST_F(FileTransferTest, SendsARangeStraightFromTheFile) {
  const fs::path f = dirs.workDir / "send";
  std::string content;
  // The alphabet repeats every 26 bytes, so sending from position 0 instead of 7 would show up in
  // the comparison.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  write_file(f, content);

  auto range = open_file_range(dirs, env.sources(), f.native(), 7, 150000);
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->fd.valid());
  EXPECT_EQ(range->count, 150000u);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string received;
  // The reader must already run during the send: 150000 bytes may not fit in the socket's buffer,
  // and the send would then wait for ever.
  std::thread reader([&] { received = drain(pair[1]); });
  EXPECT_TRUE(send_file_range(pair[0], *range));
  ::close(pair[0]);
  reader.join();
  ::close(pair[1]);
  EXPECT_EQ(received, content.substr(7, 150000));
}

TEST_F(FileTransferTest, SendingAFileThatShrankFails) {
  const fs::path f = dirs.workDir / "shrinks";
  write_file(f, std::string(5000, 's'));
  auto range = open_file_range(dirs, env.sources(), f.native(), 0, 5000);
  ASSERT_TRUE(range);
  // Shrinks the file after its count was fixed at 5000. The send delivers the 100 bytes that are
  // left, then meets the end of the file and fails.
  fs::resize_file(f, 100);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string received;
  std::thread reader([&] { received = drain(pair[1]); });
  EXPECT_EQ(text_of(send_file_range(pair[0], *range)), "error file_read");
  ::close(pair[0]);
  reader.join();
  ::close(pair[1]);
  EXPECT_EQ(received.size(), 100u);
}

TEST_F(FileTransferTest, AFifoNeverHoldsTheCaller) {
  const fs::path fifo = env.base() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  env.sources().add(fifo.native());
  // The FIFO has no writer, and a blocking open would wait for one. Its size is 0, so the count is
  // 0 and no read is tried.
  EXPECT_EQ(read(fifo, 0, 10), "");
  const fs::path work_fifo = dirs.workDir / "pipe";
  // mkfifo doesn't create parent directories.
  fs::create_directories(dirs.workDir);
  ASSERT_EQ(::mkfifo(work_fifo.c_str(), 0600), 0);
  // A nonblocking open for writing fails when a FIFO has no reader, so the error comes from the
  // open and not from the seek.
  EXPECT_EQ(text_of(write_file_at(dirs, work_fifo.native(), 0, "x")), "error file_missing");
}

}  // namespace
}  // namespace brimvale
