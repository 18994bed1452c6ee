/*
 * Waits for an answer by comparing file stamps in a loop and reading the file only when its stamp
 * has changed. Each turn looks first, then checks the deadline and the peer, and then sleeps in
 * PrefsWatcher until an inotify event names the file or a short limit passes. Events only shorten
 * the sleep: the stamp decides whether to read, so a lost event costs some delay but no answer.
 * The watcher carries its directory watch from one call to the next, which is why the caller may
 * pass in a long-lived one.
 */
#include "bridge/bridge_response.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "bridge/prefs_scanner.h"
#include "json/json_text.h"
#include "platform/fd.h"

namespace brimvale {

namespace {

constexpr std::chrono::milliseconds kPollInterval{40};
constexpr std::chrono::milliseconds kPeerCheckInterval{250};

// NoAnswer keeps the wait going; Bad ends it, because the id matched and the text behind it cannot
// be decoded.
enum class Look { NoAnswer, Answer, Bad };

// Examines one saved version of the file for the answer to `id`.
Look examine(const std::filesystem::path& prefs_path, std::string_view id, JsonValue& answer) {
  const auto bytes = read_prefs_file(prefs_path);
  if (!bytes) return Look::NoAnswer;
  const auto block = find_prefs_block(*bytes);
  if (!block) return Look::NoAnswer;
  const auto value = prefs_string_value(*block, "Response");
  if (!value) return Look::NoAnswer;
  const std::size_t colon = value->find(':');
  // The whole part before the colon has to equal the id: while waiting for "abc", a value starting
  // "ab:" or "abcd:" is passed over.
  if (colon == std::string_view::npos || value->substr(0, colon) != id) return Look::NoAnswer;
  const auto text = decode_hex_text(value->substr(colon + 1));
  if (!text) return Look::Bad;
  auto parsed = parse_json(*text);
  if (!parsed) return Look::Bad;
  answer = std::move(*parsed);
  return Look::Answer;
}

}  // namespace

// Non-blocking, because drain() reads until nothing is queued and its last read would otherwise
// hang.
PrefsWatcher::PrefsWatcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void PrefsWatcher::watch(const std::filesystem::path& file) {
  if (!fd_) return;
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  // Set before the early return below, since a new file in the same directory changes the name but
  // not the watch.
  name_ = file.filename().string();
  if (watch_ >= 0 && dir == dir_) return;
  // Removing a watch queues an IN_IGNORED event for the old descriptor; drain() compares
  // descriptors, so that late event does not cancel the new watch.
  if (watch_ >= 0) ::inotify_rm_watch(fd_.get(), watch_);
  constexpr std::uint32_t kEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_ATTRIB;
  watch_ = ::inotify_add_watch(fd_.get(), dir.c_str(), kEvents);
  dir_ = watch_ >= 0 ? dir : std::filesystem::path();
}

void PrefsWatcher::wait(std::chrono::milliseconds limit) {
  if (!fd_ || watch_ < 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  for (;;) {
    // Rounded up: with 0.4 ms left this polls for 1 ms, where truncation would give 0 and return
    // before the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (drain() || watch_ < 0) return;
  }
}

bool PrefsWatcher::drain() {
  alignas(inotify_event) char buffer[4096];
  bool relevant = false;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n <= 0) return relevant;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      // The kernel dropped events, and one of them may have been about the file. An overflow event
      // carries no name, so the comparison below would not catch it.
      if ((event.mask & IN_Q_OVERFLOW) != 0) relevant = true;
      // The directory went away: watch it afresh on the next wait.
      if ((event.mask & IN_IGNORED) != 0 && event.wd == watch_) {
        watch_ = -1;
        dir_.clear();
        relevant = true;
      }
      // The length includes zero padding, so the name is measured up to its first zero byte;
      // comparing the padded length would miss the match.
      if (event.len > 0 && std::string_view(name, ::strnlen(name, event.len)) == name_) relevant = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          st.st_dev, st.st_ino, st.st_size};
}

Result<JsonValue> wait_bridge_response(const std::filesystem::path& prefs_path, std::string_view id,
                                       std::chrono::milliseconds timeout) {
  PrefsWatcher watcher;
  return wait_bridge_response(prefs_path, id, timeout, watcher);
}

Result<JsonValue> wait_bridge_response(const std::filesystem::path& prefs_path, std::string_view id,
                                       std::chrono::milliseconds timeout, PrefsWatcher& watcher,
                                       const std::function<bool()>& peer_gone) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  auto next_peer_check = Clock::now() + kPeerCheckInterval;
  // The watch is in place before the first look, so no save between the
  // look and the wait goes unnoticed.
  watcher.watch(prefs_path);
  // Equal to the stamp of a missing file, so an existing file is examined on the first turn and a
  // missing one is not opened.
  FileStamp last{};
  for (;;) {
    // Taken before the file is read: a save in between makes the next stamp differ and costs one
    // more look, while a stamp taken afterwards could hide that save.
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
    // Checked after the look, so an answer already in the file wins even with a zero timeout.
    if (now > deadline) return fail(ErrorKind::TimedOut, "bridge_timeout");
    if (peer_gone && now >= next_peer_check) {
      if (peer_gone()) return fail("bridge_offline");
      next_peer_check = now + kPeerCheckInterval;
    }
    // Wake at the next change, at the latest after one poll interval, and
    // no later than just past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    watcher.watch(prefs_path);  // again, in case the directory appeared or was replaced
    // With 10.4 ms left, the remainder is cut to 10 and raised to 11, so the next turn takes a
    // last look and then finds the deadline passed.
    watcher.wait(std::min(kPollInterval, left));
  }
}

}  // namespace brimvale
