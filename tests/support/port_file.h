// The helper's port file (helper.json in its work folder) as tests wait
// for it. Header only: it reads the file with the helper's own reader, so
// only tests that link the helper's code (the integration tests) use it.
//
//   auto entry = brimvale::testing::wait_for_port_file(*helper);  // {pid, port} or nothing
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "main/helper_port_file.h"
#include "support/helper_process.h"

namespace brimvale::testing {

// The entry of work_dir/helper.json once it is there, or nothing after
// `timeout`.
inline std::optional<PortFileEntry> wait_for_port_file(const std::filesystem::path& work_dir,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto entry = read_port_file(work_dir / kPortFileName)) return entry;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::optional<PortFileEntry> wait_for_port_file(const HelperProcess& helper,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return wait_for_port_file(helper.work_dir(), timeout);
}

}  // namespace brimvale::testing
