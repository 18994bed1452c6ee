/*
 * Runs both lookups against a small tree of real files, with PATH supplied through fixed_env so
 * the machine's own setting plays no part. The fixture builds directories that differ in what
 * "curl" is in each: a program, a plain file, a directory, a broken link or nothing. Tests then
 * choose which of them go into PATH and in what order, and the path returned tells which entry
 * won.
 */
#include "platform/find_tool.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

class FindToolTest : public ::testing::Test {
 protected:
  // first/curl (executable), second/curl (not executable), a directory
  // named curl in dirs/, a broken link in broken/.
  void SetUp() override {
    tmp_.write_file("first/curl", "#!/bin/sh\n", 0755);
    tmp_.write_file("second/curl", "not a program", 0644);
    std::error_code ec;
    fs::create_directories(tmp_ / "dirs/curl", ec);
    fs::create_directories(tmp_ / "broken", ec);
    fs::create_symlink(tmp_ / "nowhere", tmp_ / "broken/curl", ec);
    fs::create_directories(tmp_ / "empty", ec);
  }
  std::string dir(const char* name) const { return (tmp_ / name).native(); }
  // The views point into fallback_, so they are good for as long as the fixture lives.
  std::array<std::string_view, 3> fallbacks() const { return {fallback_[0], fallback_[1], fallback_[2]}; }

  testing::TempDir tmp_;
  // dir() reads tmp_, so tmp_ must stay declared above this member: members are initialised in
  // order of declaration.
  std::string fallback_[3] = {dir("empty"), dir("second"), dir("first")};
};

TEST_F(FindToolTest, SearchOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> pathVar;
    std::optional<std::string> expected;
  } cases[] = {
      {"PATH entry first", dir("first") + ":" + dir("second"), dir("first") + "/curl"},
      {"non-executable file still qualifies", dir("second") + ":" + dir("first"), dir("second") + "/curl"},
      {"directory and broken link are skipped", dir("dirs") + ":" + dir("broken") + ":" + dir("first"),
       dir("first") + "/curl"},
      {"PATH before fallbacks", dir("first"), dir("first") + "/curl"},
      {"fallbacks in their order", dir("empty"), dir("second") + "/curl"},
      {"PATH unset", std::nullopt, dir("second") + "/curl"},
      {"trailing separator in an entry", dir("first") + "/", dir("first") + "/curl"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // Left out of the map when the row has no value, since an unset PATH adds no entries while an
    // empty one would mean the current directory.
    if (c.pathVar) vars["PATH"] = *c.pathVar;
    auto found = find_tool("curl", fallbacks(), fixed_env(vars));
    ASSERT_TRUE(found.has_value()) << c.name;
    // Both sides are normalised so that a difference in spelling, such as a doubled separator,
    // does not fail the row.
    EXPECT_EQ(fs::path(*found).lexically_normal(), fs::path(*c.expected).lexically_normal()) << c.name;
  }
}

TEST_F(FindToolTest, NothingFound) {
  std::array<std::string_view, 3> none = {"/nonexistent/a", "/nonexistent/b", "/nonexistent/c"};
  EXPECT_FALSE(find_tool("curl", none, fixed_env({{"PATH", dir("dirs") + ":" + dir("empty")}})));
  EXPECT_FALSE(find_tool("curl", none, fixed_env({})));
  // Names that would walk out of the directory or cannot name a file.
  const std::string names[] = {"", ".", "..", "../first/curl", "first/curl", std::string("curl\0x", 6)};
  // The PATH entry is the top of the temporary tree, where "first/curl" does exist, so only the
  // check on the name keeps it from being found. The last name is built with an explicit length of
  // 6 to keep its NUL; cut at that byte it would be "curl", which the fallbacks hold.
  for (const std::string& name : names) {
    EXPECT_FALSE(find_tool(name, fallbacks(), fixed_env({{"PATH", dir("")}}))) << name;
  }
}

// Changes the current directory for the length of a test.
class CurrentDir {
 public:
  // old_ is initialised before the body runs, so it holds the directory from before the change.
  explicit CurrentDir(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CurrentDir() {
    std::error_code ec;
    // The error_code overload keeps a failure from throwing out of the destructor, which would end
    // the process.
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

TEST_F(FindToolTest, RelativeAndEmptyEntriesBecomeAbsolute) {
  CurrentDir cd(tmp_.path());
  std::array<std::string_view, 3> none = {"/nonexistent/a", "/nonexistent/b", "/nonexistent/c"};
  auto relative = find_tool("curl", none, fixed_env({{"PATH", "first"}}));
  ASSERT_TRUE(relative.has_value());
  EXPECT_TRUE(relative->is_absolute());
  // The expected path starts from current_path() and not tmp_, because the system reports the
  // current directory with links resolved.
  EXPECT_EQ(relative->lexically_normal(), (fs::current_path() / "first/curl").lexically_normal());

  // Destroyed before cd, so the directory steps back to the temporary tree first and then to where
  // the test began.
  CurrentDir cd2(tmp_ / "first");
  // Splits into "/nonexistent", "" and "/x"; the empty middle entry is the current directory, now
  // "first".
  auto empty = find_tool("curl", none, fixed_env({{"PATH", "/nonexistent::/x"}}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->lexically_normal(), (fs::current_path() / "curl").lexically_normal());
}

TEST_F(FindToolTest, FindExecutableNeedsTheExecuteBit) {
  // "second" comes earlier in PATH, but its curl has mode 0644 and is passed over; find_tool would
  // have taken it.
  auto found = find_executable("curl", fixed_env({{"PATH", dir("second") + ":" + dir("first")}}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, fs::path(dir("first")) / "curl");
  EXPECT_FALSE(find_executable("curl", fixed_env({{"PATH", dir("dirs") + ":" + dir("second")}})));
  // With PATH unset, the shell's default search.
  auto sh = find_executable("sh", fixed_env({}));
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(*sh == "/bin/sh" || *sh == "/usr/bin/sh") << *sh;
}

}  // namespace
}  // namespace brimvale
