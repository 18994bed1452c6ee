// ctest-private-namespace
#include "rpc/secure_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "support/files_test_env.h"

namespace brimvale {
namespace {

using testing::read_whole_file;
using testing::text_of;
using testing::FilesTestEnv;
using testing::mode_bits;
using testing::write_file;
namespace fs = std::filesystem;

JsonValue key_params(const std::string& key) { return object_from_pairs({{"key", key}}); }
JsonValue set_params(const std::string& key, const std::string& value) {
  return object_from_pairs({{"key", key}, {"value", value}});
}

class SecureStoreTest : public ::testing::Test {
 protected:
  // env must stay declared before dirs, because members are initialised in order and dirs is a
  // reference obtained from env.
  FilesTestEnv env;
  const DirLayout& dirs = env.dirs();
};

TEST_F(SecureStoreTest, StoresEachSecretInItsOwnOwnerOnlyFile) {
  // A zero umask takes no bits away, so the 0700 and 0600 checked below must come from the modes
  // the store itself sets. The umask belongs to the whole process and is put back before the
  // checks.
  const mode_t old_umask = ::umask(0);
  auto set = secure_set(env.ctx(), set_params("token", "abc"));
  ::umask(old_umask);
  EXPECT_EQ(text_of(set), R"({"ok":true})");
  // Other accounts may not even list the stored keys.
  EXPECT_EQ(mode_bits(dirs.secureDir), 0700u);
  const fs::path file = dirs.secureDir / "token.json";
  EXPECT_EQ(read_whole_file(file, "<missing>"), "abc");
  EXPECT_EQ(mode_bits(file), 0600u);
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("token"))), R"({"value":"abc"})");

  // Only the key's file is left in the directory.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dirs.secureDir)) {
    (void)entry;
    ++entries;
  }
  // A count of one shows that the temporary file was renamed away and not left beside the secret.
  EXPECT_EQ(entries, 1u);
}

TEST_F(SecureStoreTest, KeysMapToSanitizedFileNames) {
  struct Case {
    std::string key;
    std::string file;
  };
  // ".." is trimmed to nothing and falls back to "file" just as the empty key does, so these two
  // keys share one file.
  const Case cases[] = {{"a/b", "a-b.json"}, {"", "file.json"}, {"..", "file.json"}, {"Key", "Key.json"}};
  for (const Case& c : cases) EXPECT_EQ(secret_file_path(dirs, c.key), dirs.secureDir / c.file) << c.key;

  ASSERT_TRUE(secure_set(env.ctx(), set_params("a/b", "first")));
  // "/" and ":" both become "-", so this other key reads the secret stored under "a/b".
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("a:b"))), R"({"value":"first"})");
  // Case is not folded: this key looks for "A-b.json", which was never written.
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("A/b"))), R"({"value":null})");
}

TEST_F(SecureStoreTest, ReplacesAnEarlierSecretAndItsLooserBits) {
  // The old content is longer than "new", so a write in place without truncation would show up as
  // a leftover tail.
  write_file(dirs.secureDir / "k.json", "an older, much longer secret");
  ASSERT_EQ(::chmod((dirs.secureDir / "k.json").c_str(), 0644), 0);
  EXPECT_EQ(text_of(secure_set(env.ctx(), set_params("k", "new"))), R"({"ok":true})");
  EXPECT_EQ(read_whole_file(dirs.secureDir / "k.json", "<missing>"), "new");
  // The rename brings in a new file with its own bits, so the 0644 set above does not carry over.
  EXPECT_EQ(mode_bits(dirs.secureDir / "k.json"), 0600u);
}

TEST_F(SecureStoreTest, ReadsOnlyWhatIsThereAsText) {
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("never"))), R"({"value":null})");
  // The byte 0xFF never occurs in UTF-8, so this file can be read but still gives null.
  write_file(dirs.secureDir / "bad.json", "\xff\xfe");
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("bad"))), R"({"value":null})");
  write_file(dirs.secureDir / "empty.json", "");
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("empty"))), R"({"value":""})");
}

TEST_F(SecureStoreTest, ClearRemovesTheFileAndNeverFails) {
  ASSERT_TRUE(secure_set(env.ctx(), set_params("k", "v")));
  EXPECT_EQ(text_of(secure_clear(env.ctx(), key_params("k"))), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(dirs.secureDir / "k.json"));
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("k"))), R"({"value":null})");
  // The second clear finds no file; the failed unlink is ignored and the reply stays the same.
  EXPECT_EQ(text_of(secure_clear(env.ctx(), key_params("k"))), R"({"ok":true})");
}

// What a helper killed between writing a temporary file and renaming it
// leaves: a whole or partial secret under a name no call ever reads again.
TEST_F(SecureStoreTest, StartUpRemovesLeftoverTemporaryFilesOnly) {
  ASSERT_TRUE(secure_set(env.ctx(), set_params("k", "kept")));
  // These two names have the shape replace_file makes: the prefix, 16 hex digits and ".tmp". The
  // sweep compares only the prefix and the suffix.
  write_file(dirs.secureDir / ".secret-0123456789abcdef.tmp", "a whole secret");
  write_file(dirs.secureDir / ".secret-fedcba9876543210.tmp", "a parti");
  // The suffix matches but the prefix does not, so this file has to survive.
  write_file(dirs.secureDir / "notes.tmp", "not ours");
  // Both prefix and suffix match here, so only being a directory keeps this entry.
  ASSERT_TRUE(fs::create_directory(dirs.secureDir / ".secret-dir.tmp"));
  remove_secret_temporaries(dirs);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dirs.secureDir)) left.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".secret-dir.tmp", "k.json", "notes.tmp"}));
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("k"))), R"({"value":"kept"})");

  fs::remove_all(dirs.secureDir);
  remove_secret_temporaries(dirs);  // no directory: nothing to do
  // The sweep must not create the directory it looks for.
  EXPECT_FALSE(fs::exists(dirs.secureDir));
}

TEST_F(SecureStoreTest, RequiredTextsComeFirst) {
  struct Case {
    RpcOutcome outcome;
    std::string expected;
  };
  // The calls run while this table is built, so all four are over before the first check. A number
  // where text is required counts as missing, as with {"key": 1}.
  const Case cases[] = {
      {secure_get(env.ctx(), JsonValue::object()), "error missing_key"},
      {secure_clear(env.ctx(), object_from_pairs({{"key", 1}})), "error missing_key"},
      {secure_set(env.ctx(), object_from_pairs({{"value", "v"}})), "error missing_key"},
      {secure_set(env.ctx(), object_from_pairs({{"key", "k"}, {"value", 123}})), "error missing_value"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.outcome), c.expected);
  // The last call had a usable key "k" and failed on its value, so this shows that both parameters
  // are checked before anything is written.
  EXPECT_FALSE(fs::exists(dirs.secureDir / "k.json"));
}

TEST_F(SecureStoreTest, AFailedWriteLeavesTheOldSecretWhole) {
  testing::SmallTmpfs disk(dirs.secureDir, 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The old secret goes in before the filler, while the small disk still has room for it.
  ASSERT_TRUE(secure_set(env.ctx(), set_params("k", "old secret")));
  disk.fill(dirs.secureDir / ".filler");

  // The new secret is 102400 bytes and the whole disk 65536, so the write cannot succeed.
  EXPECT_EQ(text_of(secure_set(env.ctx(), set_params("k", std::string(100 * 1024, 'n')))), R"({"ok":false})");
  EXPECT_EQ(text_of(secure_get(env.ctx(), key_params("k"))), R"({"value":"old secret"})");
  std::size_t entries = 0;
  // The comparison adds 1 for a ".tmp" file and 0 for any other; a total of zero shows that the
  // failed write removed its temporary.
  for (const auto& entry : fs::directory_iterator(dirs.secureDir)) entries += entry.path().extension() == ".tmp";
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace brimvale
