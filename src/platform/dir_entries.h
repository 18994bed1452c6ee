// Listing a directory by its open descriptor.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace brimvale {

// The names of the entries of the directory open on `dirfd`, in listing
// order, without "." and "..". Reads through a duplicate of `dirfd`, which
// stays the caller's. Fails with "dir_list_failed".
Result<std::vector<std::string>> dir_entry_names(int dirfd);

}  // namespace brimvale
