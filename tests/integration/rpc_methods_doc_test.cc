// docs/rpc.md against the methods the helper answers. The method rows are
// found in the sources as `{"area.action", handler}` literals, wherever
// the rows are kept, and every name is then called through the real
// binary, so the comparison holds however the table is put together.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/helper_process.h"
#include "support/json_of.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path kSource = BRIMVALE_SOURCE_DIR;

bool is_resolve(const std::string& name) { return name.starts_with("resolve."); }

// The names of the "### `area.action`" headings.
Names documented_names() {
  const std::string doc = read_whole_file(kSource / "docs" / "rpc.md");
  static const std::regex heading(R"((^|\n)### `([a-z]+\.[A-Za-z]*)`)");
  Names names;
  for (std::sregex_iterator it(doc.begin(), doc.end(), heading), end; it != end; ++it) {
    names.insert((*it)[2]);
  }
  return names;
}

// Every `{"area.action", ...` row literal in the helper's own sources
// (tests left out).
Names method_rows_in_sources() {
  static const std::regex row(R"re(\{\s*"([a-z]+\.[a-z][A-Za-z]*)"\s*,)re");
  Names names;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
    const fs::path& p = entry.path();
    const std::string file = p.filename().native();
    if (!entry.is_regular_file() || file.ends_with("_test.cc")) continue;
    if (p.extension() != ".cc" && p.extension() != ".h") continue;
    const std::string text = read_whole_file(p);
    for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

Names without_resolve(const Names& names) {
  Names out;
  for (const std::string& n : names) {
    if (!is_resolve(n)) out.insert(n);
  }
  return out;
}

TEST(RpcMethodsDoc, DocumentsExactlyTheMethodRowsOfTheSources) {
  const Names documented = documented_names();
  const Names rows = method_rows_in_sources();
  ASSERT_FALSE(rows.empty()) << "no method rows found under " << (kSource / "src");
  EXPECT_EQ(without_resolve(documented), without_resolve(rows))
      << "docs/rpc.md and the method rows of src/ name different methods";
  // The Resolve methods are routed by their prefix, and documented as a
  // group with the two the helper treats specially.
  EXPECT_TRUE(documented.contains("resolve.ping"));
  EXPECT_TRUE(documented.contains("resolve.context"));
}

TEST(RpcMethodsDoc, EveryNameIsAnsweredByTheHelperAndNoNearMiss) {
  Names names = documented_names();
  names.merge(method_rows_in_sources());
  ASSERT_FALSE(names.empty());
  auto helper = HelperProcess::start();
  ASSERT_NE(helper, nullptr);
  const std::string unknown = rpc_err("unknown_method");
  for (const std::string& name : names) {
    EXPECT_NE(helper->rpc(name, "{}"), unknown) << name;
    if (!is_resolve(name)) {
      // A name the helper does not know must not be answered: a check that
      // lets everything through would pass the line above.
      EXPECT_EQ(helper->rpc(name + "s", "{}"), unknown) << name << "s";
    }
  }
}

}  // namespace
}  // namespace brimvale::testing
