/*
 * Checks the lexical path helpers against tables of literal texts, so no file has to exist. The
 * containment, equality and parent tables pair each input with one expected answer, while the
 * component table runs both splitters on the same text, so that a row shows what normalising
 * changes. The loops print the row's texts on failure, because all rows of a table share one line
 * number.
 */
#include "platform/paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

using namespace std::string_literals;

// Both sides are normalised before the root is matched as a prefix: "/w/../w/x" becomes {"/", "w",
// "x"}, which starts with {"/", "w"}. For "../../x" in ".." the prefix matches as well, but the
// next component is "..", so the answer is false.
TEST(PathWithinTest, LexicalComponentWiseContainment) {
  struct Case {
    std::string path;
    std::string root;
    bool within;
  } cases[] = {
      {"/w", "/w", true},
      {"/w/", "/w", true},
      {"/w", "/w/", true},
      {"/w/a/b", "/w", true},
      {"/w//a/./b/", "/w", true},
      {"/w/a/../b", "/w", true},
      {"/w/a/..", "/w", true},
      {"/w/..", "/w", false},
      {"/w/../x", "/w", false},
      {"/w/../w/x", "/w", true},
      {"/wx", "/w", false},
      {"/data/work", "/data/wo", false},
      {"/W/a", "/w", false},  // case matters
      {"/", "/w", false},
      {"/anything/at/all", "/", true},
      {"/../../w/a", "/w", true},  // ".." at the root stays at the root
      {"/w/a", "/x/../w", true},   // the root is normalised as well
      {"w/a", "/w", false},        // relative is never within absolute
      {"/w/a", "w", false},
      {"w/a", "w", true},
      {"./w/a", "w/.", true},
      {"../w/a", "w", false},  // a leading ".." stays: ../w is not ./w
      {"a/../../w", "w", false},
      {"x", ".", true},
      {"../x", ".", false},
      {"/x", ".", false},
      {"../w/x", "../w", true},
      {"../../x", "..", false},
      {"", "/w", false},
      {"/w", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_within(c.path, c.root), c.within) << '"' << c.path << "\" within \"" << c.root << '"';
  }
}

// The s suffix keeps the bytes after the NUL; a plain literal would be cut there on conversion.
TEST(PathWithinTest, NulByteIsWithinNoRoot) {
  // The system would open "/w/a" here, but the text names more than that;
  // and a path cut at a NUL could name something else entirely.
  EXPECT_FALSE(path_within("/w/a\0/../../etc/passwd"s, "/w"));
  // Only the NUL check makes this false: the first component is "/", so the prefix test alone
  // would accept it.
  EXPECT_FALSE(path_within("/etc/passwd\0/w"s, "/"));
  EXPECT_FALSE(path_within("/w/a"s, "/w\0x"s));
  EXPECT_FALSE(path_within("\0"s, "/"));
}

TEST(PathWithinTest, FilesystemPathOverload) {
  std::filesystem::path root = "/home/u/Documents/Brimvale";
  EXPECT_TRUE(path_within(root / "Captions" / "a.srt", root));
  // The root has more components than its parent directory, which the size comparison refuses.
  EXPECT_FALSE(path_within(std::filesystem::path("/home/u/Documents"), root));
}

// In "a/../../x" the first ".." removes "a"; the second finds nothing left and stays, giving
// {"..", "x"}.
TEST(PathComponentsTest, AsWrittenAndNormalised) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string path;
    V written;
    V normalised;
  } cases[] = {
      {"", {}, {}},
      {"/", {"/"}, {"/"}},
      {"//a//b/", {"/", "a", "b"}, {"/", "a", "b"}},
      {"/a/./b/../c", {"/", "a", "b", "..", "c"}, {"/", "a", "c"}},
      {"/..", {"/", ".."}, {"/"}},
      {"../x", {"..", "x"}, {"..", "x"}},
      {"a/../../x", {"a", "..", "..", "x"}, {"..", "x"}},
      {"../../x/..", {"..", "..", "x", ".."}, {"..", ".."}},
      {"./.", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_components(c.path), c.written) << c.path;
    EXPECT_EQ(normalized_components(c.path), c.normalised) << c.path;
  }
}

// The last row compares two identical texts and still expects false, since a NUL byte rules out
// equality.
TEST(SamePathTest, ComparesComponentsAsWritten) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"/m/clip.mov", "/m/clip.mov", true},
      {"/m//clip.mov", "/m/clip.mov", true},
      {"/m/./clip.mov", "/m/clip.mov", true},
      {"/m/", "/m", true},
      {"/m/x/../clip.mov", "/m/clip.mov", false},  // ".." is not resolved
      {"/m/Clip.mov", "/m/clip.mov", false},
      {"m/clip.mov", "/m/clip.mov", false},
      {"/m/clip.mov\0x"s, "/m/clip.mov", false},
      {"/m/clip.mov\0"s, "/m/clip.mov\0"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The parent is rebuilt from components, so "//a//b" gives "/a"; in "/a/.." the ".." is itself the
// component dropped.
TEST(LexicalParentTest, DropsTheLastComponent) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", ""},   {"a", ""},
      {"a/b", "a"},   {"", ""},        {"//a//b", "/a"}, {"/a/..", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexical_parent(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace brimvale
