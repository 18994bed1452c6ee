/*
 * Covers the port file from its text to its place on disk: which texts count as an entry, how the
 * file is written, replaced and removed, and which files are refused on reading. The disk tests
 * work in a temporary folder with made-up pids, since no process needs to exist for them.
 */
#include "main/helper_port_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

TEST(PortFile, TextAndWhatCountsAsAnEntry) {
  EXPECT_EQ(port_file_text({4242, 47821}), R"({"pid":4242,"port":47821})");
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"pid":4242,"port":47821})", true},
      {R"({"port":1,"pid":1})", true},
      {R"({"pid":0,"port":47821})", false},
      {R"({"pid":-3,"port":47821})", false},
      {R"({"pid":4242,"port":0})", false},
      {R"({"pid":4242,"port":65536})", false},
      {R"({"pid":4242.5,"port":47821})", false},
      {R"({"pid":"4242","port":47821})", false},
      {R"({"pid":4242})", false},
      {R"([4242,47821])", false},
      {R"({"pid":4242,"port":47821)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port_file(c.text).has_value(), c.valid) << c.text;
}

TEST(PortFile, IsWrittenWholeForTheOwnerAloneAndRemovedOnlyByItsWriter) {
  testing::TempDir dir;
  const fs::path path = dir / "helper.json";
  // With a mask of 0 nothing is taken from the requested mode, so the 0600 found below comes from
  // write_port_file itself.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_port_file(path, {4242, 47821}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.read_file("helper.json"), R"({"pid":4242,"port":47821})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1) << "no temporary left";
  auto entry = read_port_file(path);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, 4242);
  EXPECT_EQ(entry->port, 47821);

  // A second helper's file replaces it; the first one's exit leaves it.
  ASSERT_TRUE(write_port_file(path, {5151, 50000}));
  // The file now names 5151, so removal for 4242 has no effect.
  remove_port_file(path, 4242);
  EXPECT_TRUE(fs::exists(path));
  remove_port_file(path, 5151);
  EXPECT_FALSE(fs::exists(path));
}

TEST(PortFile, OnlyAPrivateRegularFileIsRead) {
  testing::TempDir dir;
  const std::string text = R"({"pid":4242,"port":47821})";
  // The control case: the files below hold the same entry, so each is refused for its mode, type
  // or size and not for its text.
  const fs::path good = dir.write_file("good.json", text, 0600);
  ASSERT_TRUE(read_port_file(good));

  const fs::path readable = dir.write_file("readable.json", text, 0644);
  const fs::path link = dir / "link.json";
  fs::create_symlink(good, link);
  const fs::path fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Blanks after the object are still valid JSON. Only the size, 25 + 5000 = 5025 bytes against a
  // limit of 4096, rules this file out.
  const fs::path big = dir.write_file("big.json", text + std::string(5000, ' '), 0600);
  for (const fs::path& path : {readable, link, fifo, big, dir / "missing.json"}) {
    EXPECT_FALSE(read_port_file(path)) << path;  // and the FIFO does not block
  }
}

}  // namespace
}  // namespace brimvale
