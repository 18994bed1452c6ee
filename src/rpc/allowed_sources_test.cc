/*
 * Checks the set of registered sources through its public calls: which spellings of a path count
 * as equal, that entries stay, that a NUL byte keeps a path out, and that threads may share one
 * set. The paths are plain text, and none of them has to exist on disk.
 */
#include "rpc/allowed_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brimvale {
namespace {

using namespace std::string_literals;

struct EqualityCase {
  const char* registered;
  // A std::string because two rows hold a NUL byte, where a const char* would end.
  std::string asked;
  bool readable;
};

TEST(AllowedSourcesTest, ComparesPathsComponentByComponent) {
  const EqualityCase cases[] = {
      {"/media/a.wav", "/media/a.wav", true},
      {"/media/a.wav", "/media//a.wav", true},
      {"/media/a.wav", "//media/a.wav", true},
      {"/media/a.wav", "/media/./a.wav", true},
      {"/media/a.wav", "/media/a.wav/", true},
      {"/media//./a.wav/", "/media/a.wav", true},
      {"media/a.wav", "./media/a.wav", true},
      // ".." is never folded: it may cross a symbolic link.
      {"/media/a.wav", "/media/x/../a.wav", false},
      {"/media/x/../a.wav", "/media/a.wav", false},
      {"/media/x/../a.wav", "/media/x/../a.wav", true},
      {"/media/a.wav", "/Media/a.wav", false},
      {"/media/a.wav", "/media/A.wav", false},
      {"/media/a.wav", "media/a.wav", false},
      {"/media/a.wav", "/media", false},
      {"/media/a.wav", "/media/a.wav/b", false},
      {"/media/a.wav", "/media/a.wa", false},
      {"/media/a.wav", "/media/a.wav\0"s, false},
      {"/media/a.wav", "/media/a.wav\0/x"s, false},
  };
  for (const EqualityCase& c : cases) {
    // A new set for each row, since entries cannot be taken out: "/media/a.wav" left from the
    // first row would turn later rows that expect false into true.
    AllowedSources sources;
    sources.add(c.registered);
    EXPECT_EQ(sources.contains(c.asked), c.readable)
        << "registered " << c.registered << ", asked " << c.asked;
  }
}

TEST(AllowedSourcesTest, StartsEmptyAndKeepsEveryEntry) {
  AllowedSources sources;
  // Neither path has a named component, yet an empty set must not match them.
  EXPECT_FALSE(sources.contains(""));
  EXPECT_FALSE(sources.contains("/"));
  sources.add_all({"/a", "b/c", "/d/e.mov"});
  // Already registered above; a duplicate changes nothing.
  sources.add("/a");
  for (const char* path : {"/a", "b/c", "/d/e.mov"}) EXPECT_TRUE(sources.contains(path)) << path;
  // "b/c" was registered as relative, and the leading slash makes this another path.
  EXPECT_FALSE(sources.contains("/b/c"));
}

TEST(AllowedSourcesTest, RefusesToRegisterAPathWithANulByte) {
  AllowedSources sources;
  // Without the s suffix the literal would end at the NUL and register "/m/a", which the first
  // check below would then find.
  sources.add("/m/a\0b"s);
  sources.add_all({"/m/c\0"s});
  EXPECT_FALSE(sources.contains("/m/a"));
  EXPECT_FALSE(sources.contains("/m/a\0b"s));
  EXPECT_FALSE(sources.contains("/m/c"));
}

TEST(AllowedSourcesTest, AddsAndLooksUpFromManyThreads) {
  AllowedSources sources;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The set is shared by reference, but t is copied, because the loop changes it while the
    // threads run.
    threads.emplace_back([&sources, t] {
      for (int i = 0; i < 200; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        sources.add(path);
        EXPECT_TRUE(sources.contains(path + "/"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(sources.contains("/t3/199"));
}

}  // namespace
}  // namespace brimvale
