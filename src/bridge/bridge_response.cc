#include "bridge/bridge_response.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "bridge/prefs_scanner.h"
#include "json/json_text.h"
#include "platform/fd.h"

namespace brimvale {

namespace {

constexpr std::chrono::milliseconds kPollInterval{40};

// Wakes the wait when anything in the preference file's directory is
// created, renamed into place, rewritten or touched. Fusion replaces the
// file whole, so the directory is watched rather than the file. Without
// inotify (or without the directory) the wait simply sleeps.
class DirectoryWaker {
 public:
  explicit DirectoryWaker(const std::filesystem::path& file) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    fd_.reset(fd);
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    constexpr std::uint32_t kEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_ATTRIB;
    if (::inotify_add_watch(fd_.get(), dir.c_str(), kEvents) < 0) fd_.reset();
  }

  // Returns after `limit`, or earlier once an event has arrived.
  void wait(std::chrono::milliseconds limit) {
    if (!fd_) {
      std::this_thread::sleep_for(limit);
      return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready > 0) drain();
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[4096];
    while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
    }
  }

  UniqueFd fd_;
};

enum class Look { NoAnswer, Answer, Bad };

// Examines one saved version of the file for the answer to `id`.
Look examine(const std::filesystem::path& prefs_path, std::string_view id, JsonValue& answer) {
  const auto bytes = read_file_bytes(prefs_path);
  if (!bytes) return Look::NoAnswer;
  const auto block = find_prefs_block(*bytes);
  if (!block) return Look::NoAnswer;
  const auto value = prefs_string_value(*block, "Response");
  if (!value) return Look::NoAnswer;
  const std::size_t colon = value->find(':');
  if (colon == std::string_view::npos || value->substr(0, colon) != id) return Look::NoAnswer;
  const auto text = decode_hex_text(value->substr(colon + 1));
  if (!text) return Look::Bad;
  auto parsed = parse_json(*text);
  if (!parsed) return Look::Bad;
  answer = std::move(*parsed);
  return Look::Answer;
}

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          st.st_dev, st.st_ino, st.st_size};
}

Result<JsonValue> wait_bridge_response(const std::filesystem::path& prefs_path, std::string_view id,
                                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  // The watch is in place before the first look, so no save between the
  // look and the wait goes unnoticed.
  DirectoryWaker waker(prefs_path);
  FileStamp last{};
  for (;;) {
    const FileStamp now_stamp = file_stamp(prefs_path);
    if (now_stamp != last) {
      last = now_stamp;
      JsonValue answer;
      switch (examine(prefs_path, id, answer)) {
        case Look::Answer:
          return answer;
        case Look::Bad:
          return fail("bridge_bad_response");
        case Look::NoAnswer:
          break;
      }
    }
    const auto now = Clock::now();
    if (now > deadline) return fail("bridge_timeout");
    // Wake at the next change, at the latest after one poll interval, and
    // no later than just past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    waker.wait(std::min(kPollInterval, left));
  }
}

}  // namespace brimvale
