// A private scratch home for the tests of the file, settings and secret
// methods: the records those methods reach (see RpcRecords). Header-only:
// the test executables that include it link the libraries it names.
#pragma once

#include <filesystem>

#include "support/outcome_text.h"
#include "support/rpc_records.h"
#include "support/small_tmpfs.h"

namespace brimvale::testing {

class FilesTestEnv : public RpcRecords {
 public:
  FilesTestEnv() : RpcRecords(47999) {}

  const std::filesystem::path& base() const { return scratch().path(); }
};

}  // namespace brimvale::testing
