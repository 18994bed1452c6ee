// A private scratch home for the tests of the file, settings and secret
// methods: a layout derived from a fixed environment under a fresh
// temporary directory, and the process-wide records those methods reach.
// Header-only: the test executables that include it link the libraries it
// names.
#pragma once

#include <filesystem>

#include "platform/dir_layout.h"
#include "platform/environment.h"
#include "rpc/allowed_sources.h"
#include "rpc/rpc_context.h"
#include "rpc/settings_store.h"
#include "support/outcome_text.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace brimvale::testing {

class FilesTestEnv {
 public:
  FilesTestEnv()
      : dirs_(dir_layout_from_env(fixed_env({{"HOME", (scratch_ / "home").native()},
                                              {"BRIMVALE_RESOLVE_HOME", (scratch_ / "work").native()}}))) {
    ctx_.port = 47999;
    ctx_.dirs = &dirs_;
    ctx_.sources = &sources_;
    ctx_.settings = &settings_;
  }
  FilesTestEnv(const FilesTestEnv&) = delete;
  FilesTestEnv& operator=(const FilesTestEnv&) = delete;

  const std::filesystem::path& base() const { return scratch_.path(); }
  const DirLayout& dirs() const { return dirs_; }
  AllowedSources& sources() { return sources_; }
  RpcContext& ctx() { return ctx_; }

 private:
  TempDir scratch_;
  DirLayout dirs_;
  AllowedSources sources_;
  SettingsStore settings_;
  RpcContext ctx_;
};

}  // namespace brimvale::testing
